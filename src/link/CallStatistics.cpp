#include "link/CallStatistics.h"

#include "link/Extension.h"
#include "link/FrameEngine.h"
#include "link/Station.h"
#include "store/Connection.h"
#include "store/Reporter.h"
#include "store/Status.h"
#include "store/User.h"
#include "store/UserData.h"

#include <algorithm>

namespace nelk {

namespace {

// Milliseconds as seconds with three decimals: the rate is computed from the same figure, so
// bytes / seconds of a line gives its rate.
QString secondsText(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 3);
}

qint64 perSecond(qint64 bytes, qint64 ms)
{
    return ms > 0 ? (bytes * 1000 + ms / 2) / ms : 0;
}

QString endText(CallEnd how)
{
    switch (how) {
    case CallEnd::End:
        return QStringLiteral("END");
    case CallEnd::Refused:
        return QStringLiteral("REFUSED");
    case CallEnd::TimeLimit:
        return QStringLiteral("TIME LIMIT");
    case CallEnd::HangUp:
        return QStringLiteral("HANG-UP");
    case CallEnd::CarrierLost:
        break;
    }
    return QStringLiteral("CARRIER LOST");
}

QString endTextRu(CallEnd how)
{
    switch (how) {
    case CallEnd::End:
        return QStringLiteral("завершён командой END");
    case CallEnd::Refused:
        return QStringLiteral("отказ во входе");
    case CallEnd::TimeLimit:
        return QStringLiteral("превышено время ожидания");
    case CallEnd::HangUp:
        return QStringLiteral("разъединение этой стороной");
    case CallEnd::CarrierLost:
        break;
    }
    return QStringLiteral("потеря несущей");
}

// A name or a cause as one field of the texts: no separator inside, and a name typed by a
// caller who never logged on cut to a sane length.
QString field(const QString& text)
{
    constexpr qsizetype kShown = 64;
    QString shown = text.left(kShown).simplified();
    shown.replace(QLatin1Char('|'), QLatin1Char('?'));
    if (text.size() > kShown)
        shown += QStringLiteral("...");
    return shown;
}

QString minutesText(qint64 seconds)
{
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

qint64 CallStatistics::now() const
{
    return m_st.timers().elapsedMs();
}

// Taken when the call begins and kept to its end: the session folders of a second call within
// the same second get another name at the logon, but the call's events stay one group.
QString CallStatistics::sessionName() const
{
    if (m_call.open)
        return m_call.session;
    return m_st.LinkSession ? m_st.LinkSession->IDConn() : QString();
}

qint64 CallStatistics::reached() const
{
    if (!m_file.sending)
        return m_file.position;
    return std::max(m_file.offset, m_file.position - m_st.frameEngine().bytesInFlight());
}

void CallStatistics::callStarted()
{
    if (!m_st.LinkSession)
        return;
    m_call = Call{};
    m_file = File{};
    m_call.open = true;
    m_call.session = m_st.LinkSession->IDConn();
    m_call.answered = m_st.LinkSession->SessionMode != StatusTypes::Client;
    m_call.startMs = now();
}

void CallStatistics::ensureCall()
{
    if (!m_call.open && m_st.LinkSession)
        callStarted();
}

// The user the call works for: on the answering side only once he has logged on (the user
// of an earlier call may still be current before that).
void CallStatistics::noteUser()
{
    if (!m_call.open)
        return;
    if (m_call.answered && !m_st.proto.LoggedOn)
        return;
    if (const std::shared_ptr<User>& user = m_st.userData().currentUserPeek())
        m_call.user = field(user->UserName());
}

void CallStatistics::callEnding(CallEnd how)
{
    if (!m_call.open || m_call.endSet)
        return;
    m_call.endSet = true;
    m_call.end = how;
}

void CallStatistics::callClosing()
{
    if (!m_call.open)
        return;
    noteUser();
    if (m_call.user.isEmpty() && m_call.answered)
        m_call.user = field(m_st.proto.EnteredUserName);
    // A server that hangs up on our password has refused us, whatever it said first; a caller
    // who goes after a wrong password (a NELK caller gives up at the first) was refused.
    if (!m_call.endSet && !m_call.answered && m_st.proto.PasswordSent && !m_st.proto.LoggedOn)
        callEnding(CallEnd::Refused);
    if (!m_call.endSet && m_call.answered && m_st.proto.LogonRefusals > 0 && !m_st.proto.LoggedOn)
        callEnding(CallEnd::Refused);
}

QString CallStatistics::endingText() const
{
    return endText(m_call.endSet ? m_call.end : CallEnd::CarrierLost);
}

void CallStatistics::callEnded()
{
    if (!m_call.open)
        return;
    fileFailed(endingText());
    const Call c = m_call;
    const CallEnd how = c.endSet ? c.end : CallEnd::CarrierLost;
    const qint64 ms = std::max<qint64>(0, now() - c.startMs);
    const QString en =
        QStringLiteral("CALL SUMMARY: USER=%1|CALL=%2|SENT=%3|SENT BYTES=%4|RECEIVED=%5|RECEIVED BYTES=%6"
                       "|FAILED=%7|SECONDS=%8|ENDED=%9")
            .arg(c.user, c.answered ? QStringLiteral("IN") : QStringLiteral("OUT"))
            .arg(c.sent)
            .arg(c.sentBytes)
            .arg(c.received)
            .arg(c.receivedBytes)
            .arg(c.failed)
            .arg(secondsText(ms), endText(how));
    const QString ru =
        QStringLiteral("Итог сеанса: пользователь %1, %2; передано файлов %3 (%4 байт), принято %5 (%6 байт), "
                       "не прошло %7; %8 с; %9")
            .arg(c.user, c.answered ? QStringLiteral("входящий вызов") : QStringLiteral("исходящий вызов"))
            .arg(c.sent)
            .arg(c.sentBytes)
            .arg(c.received)
            .arg(c.receivedBytes)
            .arg(c.failed)
            .arg(secondsText(ms), endTextRu(how));
    // The summary still carries the call's name; the next event is no longer the call's.
    try {
        m_st.reporter().RaiseEventChangeStatus(StatusTypes::Statistics, CallSummary, en, ru);
    } catch (...) {
        m_call = Call{};
        throw;
    }
    m_call = Call{};
}

void CallStatistics::offeredWithoutCrc()
{
    if (!m_file.active || !m_file.sending)
        return;
    m_file.crc = false;
    m_file.resume = false;
}

void CallStatistics::fileOffered(bool sending, const QString& name, qint64 size)
{
    ensureCall();
    fileFailed(QStringLiteral("INTERRUPTED"));
    const Ext::Agreement ext = Ext::ofCall(m_st);
    m_file = File{};
    m_file.active = true;
    m_file.sending = sending;
    m_file.name = field(name);
    m_file.size = size;
    m_file.startMs = now();
    m_file.lastProgressMs = m_file.startMs;
    m_file.crc = sending ? ext.has(Ext::Crc32) : m_st.Transfer.HasCrc;
    m_file.resume = ext.has(Ext::Resume) && m_file.crc;
    noteUser();
    Q_EMIT transferChanged();
}

void CallStatistics::fileResumed(qint64 offset)
{
    if (!m_file.active)
        return;
    m_file.offset = std::clamp<qint64>(offset, 0, std::max<qint64>(m_file.size, 0));
    m_file.position = std::max(m_file.position, m_file.offset);
}

void CallStatistics::fileProgress(qint64 position)
{
    if (!m_file.active)
        return;
    m_file.position = std::max(position, m_file.offset);
    const qint64 t = now();
    if (t - m_file.lastProgressMs < ProgressIntervalMs)
        return;
    m_file.lastProgressMs = t;
    Q_EMIT progressed();
}

void CallStatistics::fileCrossed()
{
    if (!m_file.active)
        return;
    m_file.position = std::max(m_file.size, m_file.offset);
    finishFile(true, QString());
}

void CallStatistics::fileFailed(const QString& cause)
{
    if (!m_file.active)
        return;
    finishFile(false, cause);
}

void CallStatistics::finishFile(bool crossed, const QString& cause)
{
    if (!crossed)
        m_file.position = reached();
    const File f = m_file;
    m_file = File{};
    noteUser();
    const qint64 ms = std::max<qint64>(1, now() - f.startMs);
    const qint64 bytes = std::max<qint64>(0, f.position - f.offset);
    if (m_call.open) {
        if (!crossed)
            ++m_call.failed;
        else if (f.sending) {
            ++m_call.sent;
            m_call.sentBytes += bytes;
        } else {
            ++m_call.received;
            m_call.receivedBytes += bytes;
        }
    }
    const bool crcFailed = !crossed && cause.contains(Ext::CrcMismatch);
    QString what;
    QString whatRu;
    if (crossed) {
        what = f.sending ? QStringLiteral("FILE SENT: ") : QStringLiteral("FILE RECEIVED: ");
        whatRu = f.sending ? QStringLiteral("Файл передан: ") : QStringLiteral("Файл принят: ");
    } else {
        what = f.sending ? QStringLiteral("FILE NOT SENT: ") : QStringLiteral("FILE NOT RECEIVED: ");
        whatRu = f.sending ? QStringLiteral("Файл не передан: ") : QStringLiteral("Файл не принят: ");
    }
    QString en = what
                 + QStringLiteral("%1|USER=%2|BYTES=%3|SECONDS=%4|BPS=%5")
                       .arg(f.name, m_call.user)
                       .arg(bytes)
                       .arg(secondsText(ms))
                       .arg(perSecond(bytes, ms));
    QString ru = whatRu
                 + QStringLiteral("%1, пользователь %2, %3 байт за %4 с, %5 байт/с")
                       .arg(f.name, m_call.user)
                       .arg(bytes)
                       .arg(secondsText(ms))
                       .arg(perSecond(bytes, ms));
    if (f.crc && (crossed || crcFailed)) {
        en += crossed ? QStringLiteral("|CRC=OK") : QStringLiteral("|CRC=MISMATCH");
        ru += crossed ? QStringLiteral(", CRC совпадает") : QStringLiteral(", CRC не совпадает");
    }
    if (f.resume) {
        en += QStringLiteral("|RESUMED=%1").arg(f.offset);
        if (f.offset > 0)
            ru += QStringLiteral(", продолжен с байта %1").arg(f.offset);
    }
    if (!crossed) {
        en += QStringLiteral("|CAUSE=") + cause.simplified().replace(QLatin1Char('|'), QLatin1Char('?'));
        ru += QStringLiteral(", причина: ") + cause.simplified();
    }
    Q_EMIT transferChanged();
    m_st.reporter().RaiseEventChangeStatus(StatusTypes::Statistics, crossed ? FileCrossed : FileFailed, en, ru);
}

CallStatistics::Progress CallStatistics::progress() const
{
    Progress p;
    if (!m_file.active)
        return p;
    p.active = true;
    p.sending = m_file.sending;
    p.name = m_file.name;
    p.position = reached();
    p.size = m_file.size;
    const qint64 ms = now() - m_file.startMs;
    p.seconds = double(ms) / 1000.0;
    p.bytesPerSecond = perSecond(std::max<qint64>(0, p.position - m_file.offset), ms);
    if (p.bytesPerSecond > 0)
        p.secondsLeft = (std::max<qint64>(0, m_file.size - p.position) + p.bytesPerSecond - 1) / p.bytesPerSecond;
    return p;
}

QString CallStatistics::rateText(const Progress& p)
{
    if (!p.active || p.bytesPerSecond <= 0)
        return {};
    return QStringLiteral("%1 байт/с, осталось %2").arg(p.bytesPerSecond).arg(minutesText(p.secondsLeft));
}

}  // namespace nelk
