#include "protocol/ServerSession.h"

#include "automation/RodiZudedi.h"
#include "automation/Sheduler.h"
#include "automation/Task.h"
#include "automation/Tasks.h"
#include "link/CallStatistics.h"
#include "link/PortEvents.h"
#include "link/SettingsFile.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "platform/RunTimeError.h"
#include "platform/TlsLine.h"
#include "protocol/LineIntake.h"
#include "protocol/LineLayer.h"
#include "store/Connection.h"
#include "store/Sessions.h"
#include "store/Status.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"

#include <QDir>
#include <QFileInfo>

namespace nelk {

namespace {

// A logon dialogue allows this many passwords; as many failures in a row lock a name out.
constexpr quint8 kPasswordsPerLogon = 3;
constexpr int kFailuresBeforeLockout = 3;
// END and EXIT wait at most this long for their "OK" to leave the port.
constexpr qint64 kDrainLimitMs = 10000;
// Defaults of [Security] LogonFailDelay (before every password's answer) and LogonLockout, in seconds.
constexpr int kFailDelayDefault = 3;
constexpr int kLockoutDefault = 30;

// A name as the events and the log carry it: cut to a sane length.
QString shownName(const QString& name)
{
    constexpr qsizetype kShown = 64;
    QString shown = name.left(kShown);
    shown.replace(LineIntake::Overlong, QLatin1Char('?'));
    // Tests the full name, not the cut copy: 70 characters show as the first 64 plus "...", while
    // exactly 64 show without dots.
    if (name.size() > kShown)
        shown += QStringLiteral("...");
    return shown;
}

}  // namespace

bool ServerSession::hasCurrentUser()
{
    return m_st.userData().currentUserPeek() != nullptr;
}

bool ServerSession::isAdministrator()
{
    const std::shared_ptr<User>& user = m_st.userData().currentUserPeek();
    if (!user)
        return false;
    const QString setting =
        m_st.settings().ReadSetting(QStringLiteral("NELK"), QStringLiteral("Security"), QStringLiteral("AdminUsers"));
    if (setting.trimmed().isEmpty())
        return true;
    const QString name = user->UserName().trimmed();
    for (const QString& admin : setting.split(QLatin1Char(',')))
        if (admin.trimmed() == name)
            return true;
    return false;
}

bool ServerSession::OnCD()
{
    try {
        auto session = std::make_shared<Connection>(m_st);
        session->SetIDConn(m_st.timers().now());
        m_st.LinkSession = session;
        qint32& mode = m_st.link.LinkMode;
        if (mode != StatusTypes::Server && mode != StatusTypes::Client)
            mode = StatusTypes::Server;
        session->SessionMode = mode;
        session->Status = StatusTypes::Connect;
        m_st.statistics().callStarted();
        // Raised once the call exists, so that it carries the call's name.
        m_st.rodi().RaiseEventChangeStatus(StatusTypes::Connect, 4, QStringLiteral("Connect"),
                                           QStringLiteral("Установлена связь"));
        m_st.proto.InputBuffer.clear();
        m_st.proto.LogonHeld = false;
        m_st.proto.LogonRefusals = 0;
        if (mode == StatusTypes::Server)
            Logon(QString());
        else if (!m_st.terminal().isVisible())
            m_st.proto.AutoExchange = true;
        m_st.TickTimer().stop();
        if (const auto& user = m_st.userData().currentUserPeek())
            user->CallBackPhone.clear();
        m_st.LineTimer().start(m_st.LineTimerInterval);
        m_st.portEvents().RefreshTerminalButtons();
        return true;
    } catch (const RunTimeError& e) {
        m_st.lineLayer().TerminalPrint(
            QStringLiteral("OnCD_err: (%1) %2").arg(e.number()).arg(e.description().toUpper()));
        return false;
    } catch (const std::exception& e) {
        m_st.lineLayer().TerminalPrint(
            QStringLiteral("OnCD_err: (0) %1").arg(QString::fromLocal8Bit(e.what()).toUpper()));
        return false;
    }
}

bool ServerSession::Logon(const QString& line)
{
    if (!m_st.LinkSession)
        return true;
    Connection& session = *m_st.LinkSession;
    ProtocolState& proto = m_st.proto;
    LineLayer& out = m_st.lineLayer();
    RodiZudedi& rodi = m_st.rodi();

    switch (session.Status) {
    case StatusTypes::Connect:
        proto.EnteredUserName.clear();
        proto.EnteredPassword.clear();
        if (session.SessionMode != StatusTypes::Server)
            return true;
        session.Status = StatusTypes::LogOnUserName;
        proto.LogonAttempts = 0;
        out.Send(m_st.link.TooltipText + Line::CrLf);
        out.Send(Line::UserPrompt);
        return true;
    case StatusTypes::LogOnUserName:
        // Empty lines are no logon lines: however a caller's line ends are spelt or cut by
        // pauses (CR LF CR, a CR and its LF in two reads), they never shift a password into
        // the place of a name, where it would be echoed and logged.
        if (line.trimmed().isEmpty())
            return true;
        proto.EnteredUserName = line;
        rodi.RaiseEventChangeStatus(StatusTypes::LogOn, 1, QStringLiteral("USERNAME: ") + shownName(line),
                                    QStringLiteral("Аудентификация, имя: ") + shownName(line));
        out.Send(Line::PasswordPrompt);
        session.Status = StatusTypes::LogOnUserPsswrd;
        return true;
    case StatusTypes::LogOnUserPsswrd: {
        const QString name = proto.EnteredUserName;
        // Only the password of a user who has none may be an empty line (rule above).
        if (line.trimmed().isEmpty() && !logsOn(name, line))
            return true;
        ++proto.LogonAttempts;
        proto.EnteredPassword = line;
        // Never the password itself: one star per character it had.
        const QString stars(std::min<qsizetype>(line.size(), 64), QLatin1Char('*'));
        rodi.RaiseEventChangeStatus(StatusTypes::LogOn, 2, QStringLiteral("PASSWORD: ") + stars,
                                    QStringLiteral("Аудентификация, пароль: ") + stars);
        const bool locked = lockedOut(name);
        std::shared_ptr<User> user = locked ? nullptr : FindLogonUser(name, proto.EnteredPassword);
        proto.EnteredPassword.clear();
        // A pinned user without his certificate is answered like a wrong password (and counted
        // so): the caller learns nothing of which of the two failed; the event says it.
        if (user && !certificateMatches(*user)) {
            reportCertificate(*user);
            user.reset();
        }
        if (user)
            m_failures.remove(failureKey(name));
        else if (!locked)
            countFailure(name);
        const bool last = !user && proto.LogonAttempts >= kPasswordsPerLogon;
        if (last)
            proto.LogonAttempts = 0;
        // Lines typed behind it wait for the answer; their echo already follows it.
        session.Status = user ? StatusTypes::CommandMode : StatusTypes::LogOnUserName;
        // Right or wrong, locked out or not, the answer comes after the same delay: how long
        // it takes tells a caller nothing, and hanging up early saves him nothing either (the
        // failure is counted already).
        const int delay = securitySeconds(QStringLiteral("LogonFailDelay"), kFailDelayDefault);
        if (delay <= 0)
            return answerPassword(user, name, last);
        proto.LogonHeld = true;
        std::weak_ptr<Connection> call = m_st.LinkSession;
        m_st.timers().startSingleShot(delay * 1000, [this, call, user, name, last] {
            try {
                if (!m_st.LinkSession || m_st.LinkSession != call.lock())
                    return;  // the call ended meanwhile
                m_st.proto.LogonHeld = false;
                // The logon's return to command mode empties the buffer; what the caller typed
                // behind the password is his first command all the same.
                const QString typedAhead = m_st.proto.InputBuffer;
                if (!answerPassword(user, name, last)) {
                    m_st.rodi().StopPort();
                    return;
                }
                if (user && m_st.LinkSession == call.lock())
                    m_st.proto.InputBuffer = typedAhead + m_st.proto.InputBuffer;
                m_st.lineLayer().ParseCommandsString();
            } catch (...) {
                // Reported where it failed; nothing leaves a timer.
            }
        });
        return true;
    }
    default:
        return true;
    }
}

bool ServerSession::answerPassword(const std::shared_ptr<User>& user, const QString& name, bool last)
{
    RodiZudedi& rodi = m_st.rodi();
    LineLayer& out = m_st.lineLayer();
    m_st.userData().setCurrentUser(user);
    if (user) {
        rodi.RaiseEventChangeStatus(StatusTypes::LogOn, 3, QStringLiteral("LOGON COMPLETE ") + name,
                                    QStringLiteral("Удачная аудентификация ") + name);
        m_st.LineTimer().start(m_st.LineTimerInterval);
        std::shared_ptr<Sessions> sessions = user->Sessions(false);
        sessions->setCurrentConnection(sessions->AddConnection(m_st.LinkSession, QString()));
        m_st.proto.LoggedOn = true;
        keepCurrentFolderWithin(*user);
        out.SetCommandMode(QString(), false, StatusTypes::CommandMode);
        return true;
    }
    if (m_st.proto.LogonRefusals < 255)
        ++m_st.proto.LogonRefusals;
    if (last) {
        m_st.statistics().callEnding(CallEnd::Refused);
        rodi.RaiseEventChangeStatus(StatusTypes::Error, 0, QStringLiteral("LOGON ERROR ") + shownName(name),
                                    QStringLiteral("Неудачная аудентификация ") + shownName(name));
        out.Send(QStringLiteral("ПНХ") + Line::CrLf);
        return false;
    }
    out.Send(Line::UserPrompt);
    return true;
}

// The current folder outlives a LOGOFF; a user confined to his own folders does not inherit
// one outside them from an administrator before him.
void ServerSession::keepCurrentFolderWithin(const User& user)
{
    QString& current = m_st.proto.CurrentFolder;
    if (current.isEmpty() || isAdministrator())
        return;
    const QString own = QFileInfo(user.UserFolderFullPath()).canonicalFilePath();
    const QString folder = QFileInfo(current).canonicalFilePath();
    if (own.isEmpty() || (folder != own && !folder.startsWith(own + QLatin1Char('/'))))
        current.clear();
}

bool ServerSession::logsOn(const QString& userName, const QString& password)
{
    if (lockedOut(userName))
        return false;
    const std::shared_ptr<User> user = FindLogonUser(userName, password);
    return user && certificateMatches(*user);
}

bool ServerSession::certificateMatches(const User& user) const
{
    const QString pin = user.CertificatePin();
    if (pin.isEmpty())
        return true;
    const QByteArray pinned = parseFingerprint(pin);
    return !pinned.isEmpty() && parseFingerprint(m_st.serial().peerCertificate()) == pinned;
}

void ServerSession::reportCertificate(const User& user)
{
    const QString shown = m_st.serial().peerCertificate();
    const QString seen = shown.isEmpty() ? QStringLiteral("(NONE)") : shown;
    const QString name = shownName(user.UserName());
    const QString pin = user.CertificatePin();
    m_st.rodi().RaiseEventChangeStatus(
        StatusTypes::Error, 0,
        QStringLiteral("LOGON REFUSED %1: CLIENT CERTIFICATE %2 IS NOT THE PINNED %3").arg(name, seen, pin),
        QStringLiteral("Вход отклонён %1: сертификат клиента %2 не совпадает с закреплённым %3").arg(name, seen, pin));
}

int ServerSession::securitySeconds(const QString& key, int fallback)
{
    bool ok = false;
    const int seconds =
        m_st.settings().ReadSetting(QStringLiteral("NELK"), QStringLiteral("Security"), key).trimmed().toInt(&ok);
    return ok && seconds >= 0 ? std::min(seconds, 24 * 3600) : fallback;
}

// Failures are counted per user name, across calls and hang-ups; the third in a row locks that
// name out for [Security] LogonLockout seconds: every password for it is then answered as a
// wrong one, and other names log on as usual. A right password clears the count. The record
// keeps a bounded number of names, dropping first those not locked out, then the oldest.
QString ServerSession::failureKey(const QString& userName)
{
    return userName.trimmed().left(LineIntake::LogonCap);
}

void ServerSession::countFailure(const QString& userName)
{
    constexpr qsizetype kNamesKept = 1024;
    const qint64 now = m_st.timers().elapsedMs();
    const QString key = failureKey(userName);
    if (!m_failures.contains(key) && m_failures.size() >= kNamesKept) {
        auto drop = m_failures.end();
        for (auto it = m_failures.begin(); it != m_failures.end(); ++it) {
            const bool itLocked = it->lockedUntilMs > now;
            if (drop == m_failures.end() || (!itLocked && drop->lockedUntilMs > now)
                || (itLocked == (drop->lockedUntilMs > now) && it->lastMs < drop->lastMs))
                drop = it;
        }
        m_failures.erase(drop);
    }
    NameFailures& record = m_failures[key];
    record.lastMs = now;
    if (++record.failures < kFailuresBeforeLockout)
        return;
    record.failures = 0;
    const int seconds = securitySeconds(QStringLiteral("LogonLockout"), kLockoutDefault);
    if (seconds <= 0)
        return;
    record.lockedUntilMs = now + qint64(seconds) * 1000;
    m_st.rodi().RaiseEventChangeStatus(
        StatusTypes::Error, 0, QStringLiteral("LOGON LOCKOUT: %1 REFUSED FOR %2 S").arg(shownName(key)).arg(seconds),
        QStringLiteral("Вход пользователя %1 заблокирован на %2 с").arg(shownName(key)).arg(seconds));
}

bool ServerSession::lockedOut(const QString& userName) const
{
    const auto it = m_failures.constFind(failureKey(userName));
    return it != m_failures.cend() && m_st.timers().elapsedMs() < it->lockedUntilMs;
}

std::shared_ptr<User> ServerSession::FindLogonUser(const QString& userName, const QString& password)
{
    const QString name = userName.trimmed();
    for (const std::shared_ptr<User>& user : m_st.userData().Users()->list()) {
        if (user->UserName() != name)
            continue;
        // Only the first user of that name is tried.
        if (user->UserPassword() == password.trimmed())
            return user;
        return {};
    }
    return {};
}

void ServerSession::LogOff()
{
    // The session's folders of the user who leaves: a second logon registers the session with
    // another user, and the end of the call tidies only that one's.
    RemoveEmptySessionFolders();
    // The next logon on the same call gets its full three passwords again.
    m_st.proto.LogonAttempts = 0;
    m_st.userData().setCurrentUser({});
    m_st.lineLayer().setSessionStatus(StatusTypes::LogOnUserName);
    m_st.lineLayer().Send(Line::UserPrompt);
}

void ServerSession::EndCall()
{
    m_st.statistics().callEnding(CallEnd::End);
    m_st.lineLayer().Send(Line::Ok + Line::CrLf);
    SerialControl& port = m_st.serial();
    // Pumps the event loop (timers and port events keep running) until the answer is out.
    m_st.timers().pumpUntil([&port] { return port.outBufferCount() == 0; }, kDrainLimitMs);
    RemoveEmptySessionFolders();
    m_st.rodi().StopPort();
}

void ServerSession::Disable()
{
    m_st.statistics().callEnding(CallEnd::End);
    m_st.lineLayer().Send(Line::Ok + Line::CrLf);
    m_st.rodi().StopPort();
    m_st.portEvents().setEnabled(false);
    m_st.portEvents().SetTrayIcon(0);
}

void ServerSession::CallBack(const QString& argument)
{
    LineLayer& out = m_st.lineLayer();
    try {
        const std::shared_ptr<User>& current = m_st.userData().currentUserPeek();
        std::shared_ptr<User> user;
        bool withoutSending = false;
        QString arg = argument;
        const auto cutNoSend = [&arg, &withoutSending] {
            const qsizetype at = arg.toUpper().indexOf(QLatin1String(" /NS"));
            if (at >= 0) {
                arg = arg.left(at).trimmed();
                withoutSending = true;
            }
        };
        if (arg.isEmpty()) {
            user = current;
        } else if (arg.toUpper() == QLatin1String("/NS")) {
            user = current;
            withoutSending = true;
        } else if (arg.toUpper().contains(QLatin1String("PHONE="))) {
            cutNoSend();
            user = current;
            if (user)
                user->CallBackPhone = arg.mid(6).trimmed();
        } else {
            cutNoSend();
            user = m_st.userData().Users()->GetUserFromName(arg);
        }
        if (!user) {
            out.Send(QStringLiteral("BAD_USERNAME>") + arg + Line::Cr);
            out.SetCommandMode(QString(), true, StatusTypes::CommandMode);
            return;
        }
        out.Send(Line::Ok + Line::Cr);
        m_st.statistics().callEnding(CallEnd::End);
        m_st.rodi().StopPort();
        AddCallBackTask(user->UserName() + (withoutSending ? QStringLiteral(" /NS") : QString()));
        m_st.TickTimer().start(m_st.TickInterval);
    } catch (const RunTimeError& e) {
        out.SetCommandMode(QStringLiteral("CallBack: (%1) %2").arg(e.number()).arg(e.description()), true,
                           StatusTypes::CommandMode);
    }
}

void ServerSession::RemoveEmptySessionFolders()
{
    try {
        if (!m_st.LinkSession)
            return;
        const QString id = m_st.LinkSession->IDConn();
        // With an empty id the paths below would name InBox and Sent themselves, and an empty one
        // would be removed.
        if (id.isEmpty())
            return;
        // The session's folders belong to the user it was registered with; after a LOGOFF
        // that may not be the current one.
        QList<User*> users;
        if (User* owner = m_st.LinkSession->user())
            users << owner;
        // The current user is added only if different from the owner, so the same folders are not
        // visited twice.
        if (User* current = m_st.userData().currentUserPeek().get(); current && !users.contains(current))
            users << current;
        for (User* user : users) {
            const QString base = user->UserFolderFullPath();
            for (const char* box : {"InBox", "Sent"}) {
                const QString folder = base + QLatin1Char('/') + QLatin1String(box) + QLatin1Char('/') + id;
                QDir dir(folder);
                // Hidden and system entries count as content, so a folder holding just one such
                // file stays. The dot entries are left out, since they would make every folder
                // look filled.
                if (dir.exists() && dir.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
                    QDir().rmdir(folder);
            }
        }
    } catch (...) {
        // Nothing to report: at worst an empty folder stays.
    }
}

// The parameter is the user name, followed by " /NS" when nothing is to be sent, as in "anna /NS".
void ServerSession::AddCallBackTask(const QString& parameter)
{
    m_st.sheduler().tasks().Add(m_st.timers().now(), int(TaskTypes::Ring), parameter, QStringLiteral("CALLBACK"));
}

}  // namespace nelk
