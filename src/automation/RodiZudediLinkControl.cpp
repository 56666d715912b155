// The link-control members of RodiZudedi: dialling, hanging up, and the long members that
// connect, fetch, deliver and ask the server, each pumping events until it returns.
#include "automation/RodiZudedi.h"

#include "automation/Sheduler.h"
#include "link/CallStatistics.h"
#include "link/FileStreams.h"
#include "link/LinkMode.h"
#include "link/PortEvents.h"
#include "link/Station.h"
#include "link/StationHooks.h"
#include "link/clsTimer.h"
#include "platform/CodePage.h"
#include "platform/EntryGuard.h"
#include "platform/RunTimeError.h"
#include "platform/SerialControl.h"
#include "protocol/ClientExchange.h"
#include "protocol/LineLayer.h"
#include "protocol/ServerSession.h"
#include "store/Connection.h"
#include "store/Status.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/clsLog.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace nelk {

namespace {

RunTimeError NoCurrentUser()
{
    return RunTimeError(91, QStringLiteral("No current user"));
}

// Turns one exchange flag of the current user on for the length of a request and puts it back
// afterwards, on the user who is current then.
class FlagForRequest {
public:
    FlagForRequest(Station& st, User& user, bool User::*flag) : m_st(st), m_flag(flag), m_saved(user.*flag)
    {
        user.*flag = true;
    }
    ~FlagForRequest()
    {
        if (const std::shared_ptr<User> u = m_st.userData().currentUserPeek())
            (*u).*m_flag = m_saved;
    }
    FlagForRequest(const FlagForRequest&) = delete;
    FlagForRequest& operator=(const FlagForRequest&) = delete;

private:
    Station& m_st;
    bool User::*m_flag;
    bool m_saved;
};

}  // namespace

// The first long member to run owns the line until it returns; the ones it calls itself
// (CheckConnection inside ReceiveFiles) run under its claim.
class RodiZudedi::LineClaim {
public:
    LineClaim(RodiZudedi& global, const char* member) : m_global(global)
    {
        if (m_global.m_lineOwner.isEmpty()) {
            m_global.m_lineOwner = QString::fromLatin1(member);
            m_owns = true;
        }
    }
    ~LineClaim()
    {
        if (m_owns)
            m_global.m_lineOwner.clear();
    }
    LineClaim(const LineClaim&) = delete;
    LineClaim& operator=(const LineClaim&) = delete;

private:
    RodiZudedi& m_global;
    bool m_owns = false;
};

QString RodiZudedi::lineOwner() const
{
    return global().m_lineOwner;
}

RunTimeError RodiZudedi::lineBusy(const QString& owner)
{
    return RunTimeError(10, QStringLiteral("The line is in use: %1 is running (StopPort ends it)").arg(owner));
}

bool RodiZudedi::requestUnderWay() const
{
    const std::shared_ptr<Connection>& session = m_st.LinkSession;
    if (!session)
        return false;
    switch (session->Status) {
    case StatusTypes::Send:
    case StatusTypes::WaitConfirmationSend:
    case StatusTypes::Receive:
    case StatusTypes::Data:
    case StatusTypes::DataMode:
        return true;
    default:
        break;
    }
    return session->ExchangeStep == StatusTypes::Receive || session->ExchangeStep == StatusTypes::Send
           || session->ExtensionAsked || session->ReceiveProgress == ReceiveProgress::Requested
           || m_st.Transfer.FileNumber != 0;
}

bool RodiZudedi::waitForQuietLine()
{
    while (requestUnderWay()) {
        m_st.timers().pump();
        if (!linkUp() || m_stopRequested || !m_st.LinkSession)
            return false;
    }
    return true;
}

void RodiZudedi::requestFailed(const QString& en, const QString& ru)
{
    try {
        RaiseEventChangeStatus(StatusTypes::Error, 0, en, ru);
    } catch (...) {
        // The report itself failed: nothing is left to tell it with.
    }
}

// Every file the server offered is in the session's InBox folder whole (or was already, from
// an earlier call whose last acknowledgement the server missed), or it said that nothing waits.
bool RodiZudedi::fetchStored(const Connection& session)
{
    if (session.Offers.isEmpty()) {
        if (!session.NothingWaiting)
            requestFailed(QStringLiteral("ReceiveFiles: the server neither offered files nor said that none wait"),
                          QStringLiteral("Прием файлов: сервер не предложил файлов и не сообщил об их отсутствии"));
        return session.NothingWaiting;
    }
    const QDir inbox(session.sessionFolder(QStringLiteral("InBox")));
    const QFileInfoList present = inbox.entryInfoList(QDir::Files | QDir::Hidden);
    for (const auto& [name, size] : session.Offers) {
        const bool stored =
            session.StoredBefore.contains(name, Qt::CaseInsensitive)
            || std::any_of(present.begin(), present.end(), [&](const QFileInfo& f) {
                   return f.fileName().compare(name, Qt::CaseInsensitive) == 0 && (size < 0 || f.size() == size);
               });
        if (!stored) {
            requestFailed(QStringLiteral("ReceiveFiles: %1 was offered and not stored").arg(name),
                          QStringLiteral("Прием файлов: файл %1 предложен, но не получен").arg(name));
            return false;
        }
    }
    return true;
}

nelk::Sheduler& RodiZudedi::Sheduler()
{
    return m_st.sheduler();
}

void RodiZudedi::setSheduler(std::unique_ptr<nelk::Sheduler> sheduler)
{
    if (sheduler)
        m_st.setSheduler(std::move(sheduler));
}

qint32 RodiZudedi::ClMsgTargetHWND() const
{
    return global().m_clMsgTargetHWND;
}

void RodiZudedi::setClMsgTargetHWND(qint32 handle)
{
    global().m_clMsgTargetHWND = handle;
}

nelk::UserData& RodiZudedi::UserData()
{
    return m_st.userData();
}

bool RodiZudedi::StopRequested() const
{
    return global().m_stopRequested;
}

bool RodiZudedi::SendInProgress() const
{
    return global().m_sendInProgress;
}

bool RodiZudedi::ReceiveInProgress() const
{
    return global().m_receiveInProgress;
}

bool RodiZudedi::linkUp() const
{
    SerialControl& serial = m_st.serial();
    return serial.portOpen() && serial.cdHolding();
}

void RodiZudedi::CallPhone(const QString& Phone)
{
    guardEntry(
        [&] {
            PortEvents& port = m_st.portEvents();
            if (!m_st.serial().portOpen())
                port.setEnabled(true);
            if (m_st.serial().portOpen()) {
                // What the modem said before this dial (the last call's NO CARRIER, still
                // unread) is not its answer to it.
                if (!m_st.LinkSession && !m_st.serial().cdHolding() && m_st.serial().inBufferCount() > 0)
                    m_st.portEvents().TerminalEcho(m_st.codePage().decode(m_st.serial().input()));
                m_st.link.LinkMode = StatusTypes::Client;
                m_st.lineLayer().Send(QStringLiteral("ATD") + m_st.CurrentCommProps.Dialling + Phone
                                      + QStringLiteral("\r\n"));
            }
            port.RefreshTerminalButtons();
            port.SetTrayIcon(0);
        },
        [this](int number, const QString& description) {
            OptionalMsgBox(QStringLiteral("CallPhone: (%1) %2").arg(number).arg(description), QString(),
                           StatusTypes::Error, 0, description);
        });
}

void RodiZudedi::StopPort()
{
    // Any failure skips what is left; the link state is reset as far as it got.
    try {
        global().m_stopRequested = true;
        // Unless the call's own end was the reason, this side hung up.
        m_st.statistics().callEnding(CallEnd::HangUp);
        RaiseEventChangeStatus(0, 0, QStringLiteral("STOP PORT"), QStringLiteral("Остановка связи"));
        m_st.link.TooltipText = PortEvents::BuildBannerText();
        SerialControl& serial = m_st.serial();
        // A call is up (a dial that failed never had one): its end is the carrier loss.
        const bool inCall = m_st.LinkSession || serial.cdHolding();
        if (serial.portOpen()) {
            m_st.lineLayer().Send(QStringLiteral("END\r"));
            m_st.lineLayer().Send(QStringLiteral("ATH\r"));
        }
        m_st.linkMode().endCall();
        serial.setDtrEnable(false);
        serial.setDtrEnable(true);
        if (serial.portOpen()) {
            serial.setPortOpen(false);
            serial.setPortOpen(true);
        }
        // The reopened port has dropped the modem's report of the carrier drop: the steps
        // that report would have run (session, current folder, tasks, user flags) run here.
        if (inCall)
            m_st.portEvents().EndCallAfterHangUp();
        m_st.link.LinkMode = StatusTypes::Wait;
        m_st.proto.EnteredUserName.clear();
        m_st.proto.EnteredPassword.clear();
        m_st.proto.LoggedOn = false;
        m_st.TickTimer().start(m_st.TickInterval);
        m_st.portEvents().RefreshTerminalButtons();
        m_st.portEvents().RefreshTerminalCaption();
        // No port event tells of this hang-up: the icon and the Terminal's colours follow here.
        m_st.portEvents().SetTrayIcon(0);
    } catch (...) {
        // Only the icon: the hang-up itself is done.
    }
}

bool RodiZudedi::CheckConnection(bool SndFlag, bool RcvFlag, bool ClBkFlag, bool ExitFlag)
{
    if (!m_global)
        return global().CheckConnection(SndFlag, RcvFlag, ClBkFlag, ExitFlag);

    const LineClaim claim(*this, "CheckConnection");
    SerialControl& serial = m_st.serial();
    TimerService& timers = m_st.timers();
    const bool wasOpen = serial.portOpen();
    m_stopRequested = false;
    m_st.proto.CallBackTaken = false;
    bool result = false;
    std::shared_ptr<User> rang;
    try {
        const std::shared_ptr<User> user = m_st.userData().currentUserPeek();
        if (user) {
            if (!serial.portOpen())
                m_st.portEvents().setEnabled(true);
            result = true;
            if (!serial.cdHolding()) {
                rang = user;
                user->Ring(SndFlag, RcvFlag, ClBkFlag, ExitFlag);
                for (;;) {
                    timers.pump();
                    if (!serial.portOpen() || m_stopRequested) {
                        result = false;
                        break;
                    }
                    if (serial.cdHolding())
                        break;
                }
            }
            // A call-back asked for ends the wait when the server hangs up on it: the user
            // is then connected by the server's call.
            while (result && !m_st.proto.LoggedOn && !m_st.proto.CallBackTaken) {
                timers.pump();
                if (m_st.proto.CallBackTaken)
                    break;
                if (!linkUp() || m_stopRequested)
                    result = false;
            }
        }
    } catch (...) {
        result = false;
    }
    m_stopRequested = false;
    if (!result) {
        // The flags were this call's: a call that never came up leaves the user's defaults.
        if (rang && !linkUp()) {
            rang->SendFlag = true;
            rang->ReceiveFlag = true;
            rang->CallBackFlag = false;
            rang->ExitFlag = true;
        }
        try {
            m_st.portEvents().setEnabled(wasOpen);
        } catch (...) {
            // setEnabled reports its own failure; the port stays as far as it could be put back.
        }
    }
    return result;
}

bool RodiZudedi::ReceiveFiles(bool ReturnAfterSend)
{
    if (!m_global)
        return global().ReceiveFiles(ReturnAfterSend);
    return runRequest(m_receiveInProgress, QStringLiteral("Ошибка приема файлов: (%1) %2"), ReturnAfterSend,
                      [&] { return receiveFilesOn(ReturnAfterSend); });
}

// One ReceiveFiles or SendFiles request at a time: its failure is reported with the given text,
// and the exchange and AutoExchange are handed back when it returns.
bool RodiZudedi::runRequest(bool& inProgress, const QString& failureText, bool returnAfterSend,
                            const std::function<bool()>& request)
{
    if (inProgress)
        return false;
    const LineClaim claim(*this, &inProgress == &m_sendInProgress ? "SendFiles" : "ReceiveFiles");
    inProgress = true;
    const bool savedAuto = m_st.proto.AutoExchange;
    bool result = false;
    guardEntry([&] { result = request(); },
               [&](int number, const QString& description) {
                   OptionalMsgBox(failureText.arg(number).arg(description), QString(), StatusTypes::Error, 0,
                                  QString());
               });
    finishRequest(!returnAfterSend && result);
    m_st.proto.AutoExchange = savedAuto;
    inProgress = false;
    return result;
}

void RodiZudedi::finishRequest(bool stillRunning)
{
    // A finished request hands the session back to the automatic steps. One that goes on
    // after the return (no wait) keeps it driven by the request, or the steps would start a
    // round of their own when it ends: a second fetch, or the whole OutBox after a chosen file.
    if (m_st.LinkSession && !stillRunning)
        m_st.LinkSession->ExchangeStep = 0;
    m_stopRequested = false;
}

// A request that waited has moved its files: its exchange is complete, and says so after them.
void RodiZudedi::requestComplete()
{
    RaiseEventChangeStatus(StatusTypes::Complete, 0, QStringLiteral("COMPLETE"), QStringLiteral("Операции завершены"));
}

bool RodiZudedi::receiveFilesOn(bool returnAfterSend)
{
    SerialControl& serial = m_st.serial();
    const bool wasOpen = serial.portOpen();
    const bool hadCarrier = wasOpen && serial.cdHolding();
    m_stopRequested = false;

    const std::shared_ptr<User> user = m_st.userData().currentUserPeek();
    if (!user)
        throw NoCurrentUser();
    m_st.proto.AutoExchange = true;
    const FlagForRequest flag(m_st, *user, &User::ReceiveFlag);

    bool result = false;
    if (CheckConnection(false, true, false, false) && m_st.LinkSession) {
        // A round of the exchange that the call started by itself goes first; this request
        // must not cross it.
        if (!waitForQuietLine()) {
            requestFailed(QStringLiteral("ReceiveFiles: the call ended before the request was sent"),
                          QStringLiteral("Прием файлов: связь прервалась до запроса"));
        } else {
            // One request, driven from here: the exchange stops after it instead of going on.
            const std::shared_ptr<Connection> session = m_st.LinkSession;
            session->ExchangeStep = StatusTypes::Unknown;
            session->ReceiveProgress = ReceiveProgress::Requested;
            session->Offers.clear();
            session->StoredBefore.clear();
            session->NothingWaiting = false;
            m_st.lineLayer().SendIfAutoExchange(QStringLiteral("GETALLFILES\r"));
            result = true;
            if (returnAfterSend) {
                for (;;) {
                    m_st.timers().pump();
                    if (!linkUp() || m_stopRequested || !m_st.LinkSession) {
                        result = false;
                        requestFailed(m_stopRequested ? QStringLiteral("ReceiveFiles: stopped by StopPort")
                                                      : QStringLiteral("ReceiveFiles: the call ended during the fetch"),
                                      m_stopRequested ? QStringLiteral("Прием файлов: остановлен")
                                                      : QStringLiteral("Прием файлов: связь прервалась"));
                        break;
                    }
                    if (m_st.LinkSession->ReceiveProgress == ReceiveProgress::Idle) {
                        result = fetchStored(*m_st.LinkSession);
                        break;
                    }
                }
            }
        }
    } else {
        requestFailed(QStringLiteral("ReceiveFiles: no connection to the current user"),
                      QStringLiteral("Прием файлов: нет связи с текущим пользователем"));
    }
    if (returnAfterSend && result)
        requestComplete();
    // Without waiting, the fetch goes on after the return: only a finished wait may hang up.
    if (returnAfterSend) {
        m_st.portEvents().setEnabled(wasOpen);
        if (linkUp() && !hadCarrier) {
            m_st.statistics().callEnding(CallEnd::End);
            StopPort();
        }
    }
    m_st.portEvents().RefreshTerminalButtons();
    return result;
}

bool RodiZudedi::SendFiles(const QVariant& strFilesPathsArray, bool ReturnAfterSend)
{
    if (!m_global)
        return global().SendFiles(strFilesPathsArray, ReturnAfterSend);
    return runRequest(m_sendInProgress, QStringLiteral("Ошибка отправки файлов: (%1) %2"), ReturnAfterSend,
                      [&] { return sendFilesOn(strFilesPathsArray, ReturnAfterSend); });
}

bool RodiZudedi::sendFilesOn(const QVariant& paths, bool returnAfterSend)
{
    SerialControl& serial = m_st.serial();
    const bool wasOpen = serial.portOpen();
    const bool hadCarrier = wasOpen && serial.cdHolding();
    m_stopRequested = false;

    const std::shared_ptr<User> user = m_st.userData().currentUserPeek();
    if (!user)
        throw NoCurrentUser();
    m_st.proto.AutoExchange = true;
    const FlagForRequest flag(m_st, *user, &User::SendFlag);

    QStringList& list = m_st.proto.GiveList;
    if (!paths.isValid() || paths.isNull()) {
        list.clear();
        if (user->FilesToSend(&list, true) <= 0)
            list = QStringList{QString()};
    } else if (paths.typeId() == QMetaType::QStringList || paths.typeId() == QMetaType::QVariantList) {
        list = paths.toStringList();
    } else {
        list = QStringList{paths.toString()};
    }
    if (!HoldsEntry(list)) {
        requestFailed(QStringLiteral("SendFiles: nothing to send"),
                      QStringLiteral("Передача файлов: нечего передавать"));
        return false;
    }
    for (const QString& path : list) {
        if (!path.isEmpty() && !QFileInfo(path).isFile()) {
            requestFailed(QStringLiteral("SendFiles: %1 is not a file").arg(path),
                          QStringLiteral("Передача файлов: файл %1 не найден").arg(path));
            list = QStringList{QString()};
            return false;
        }
    }

    bool result = false;
    if (CheckConnection(true, false, false, false) && m_st.LinkSession && waitForQuietLine()) {
        m_st.LinkSession->ExchangeStep = StatusTypes::Unknown;
        result = m_st.clientExchange().GiveFile(false);
        if (!result)
            m_st.lineLayer().SetCommandMode(QString(), true, StatusTypes::CommandMode);
    } else {
        requestFailed(QStringLiteral("SendFiles: no connection to the current user"),
                      QStringLiteral("Передача файлов: нет связи с текущим пользователем"));
    }

    if (returnAfterSend && result) {
        // The delivery is over when the frame engine reports the series delivered
        // (SendProgress Delivered), or when the session is back in command mode without that: the
        // announcement was refused or timed out, or a transfer failed.
        bool delivered = false;
        for (;;) {
            m_st.timers().pump();
            const std::shared_ptr<Connection> session = m_st.LinkSession;
            if (!linkUp() || !session || m_stopRequested) {
                result = false;
                break;
            }
            if (session->SendProgress == SendProgress::Delivered) {
                delivered = true;
                break;
            }
            if (session->Status == StatusTypes::CommandMode) {
                result = false;
                break;
            }
        }
        if (delivered) {
            result = !HoldsEntry(list);
            list = QStringList{QString()};
        }
        if (!result)
            requestFailed(QStringLiteral("SendFiles: not every file was delivered"),
                          QStringLiteral("Передача файлов: переданы не все файлы"));
    }
    if (returnAfterSend && result)
        requestComplete();
    if (returnAfterSend) {
        m_st.portEvents().setEnabled(wasOpen);
        if (linkUp() && !hadCarrier) {
            m_st.statistics().callEnding(CallEnd::End);
            StopPort();
        }
    }
    m_st.portEvents().RefreshTerminalButtons();
    return result;
}

qint32 RodiZudedi::CheckServersOutbox()
{
    if (!m_global)
        return global().CheckServersOutbox();
    const LineClaim claim(*this, "CheckServersOutbox");
    m_stopRequested = false;
    m_st.proto.RemoteFileCount = -1;
    m_st.clientExchange().resetRemoteCount();
    qint32 result = 0;
    try {
        if (!m_st.serial().portOpen())
            throw RunTimeError(8018, QStringLiteral("Operation valid only when the port is open"));
        m_st.lineLayer().Send(QStringLiteral("FILES /CNT\r"));
        for (;;) {
            m_st.timers().pump();
            if (!linkUp() || m_stopRequested) {
                result = -2;
                break;
            }
            if (m_st.proto.RemoteFileCount != -1) {
                // A time-out returns the line to command mode, which zeroes the count: that
                // is no answer, not an empty OutBox.
                result = m_st.clientExchange().remoteCountAnswered() ? m_st.proto.RemoteFileCount : -2;
                break;
            }
        }
    } catch (...) {
        result = 0;
    }
    m_st.proto.RemoteFileCount = 0;
    m_stopRequested = false;
    return result;
}

void RodiZudedi::Terminate()
{
    if (!m_global) {
        global().Terminate();
        return;
    }
    // The settings, the task list, the user database, the tray icon, the timers and the
    // delayed end: the same road as the tray menu's "Выход" and SIGTERM.
    guardEntry([this] { m_st.hooks().shutdown(); },
               [this](int number, const QString& description) {
                   OptionalMsgBox(QStringLiteral("Terminate: (%1) %2").arg(number).arg(description), QString(),
                                  StatusTypes::Error, 0, description);
               });
}

}  // namespace nelk
