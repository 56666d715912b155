#include "protocol/Dialer.h"

#include "automation/RodiZudedi.h"
#include "automation/Sheduler.h"
#include "automation/Task.h"
#include "link/CallStatistics.h"
#include "link/PortEvents.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "platform/CodePage.h"
#include "platform/RunTimeError.h"
#include "protocol/LineLayer.h"
#include "store/Status.h"

#include <QRegularExpression>
#include <QStringList>

namespace nelk {

namespace {
// Once a CR goes out to a silent peer (a server in command mode answers it with a prompt).
constexpr int kNudgeAt = 20000;
}  // namespace

const QStringList& Dialer::FailureAnswers()
{
    static const QStringList answers{QStringLiteral("NO CARRIER"), QStringLiteral("NO DIALTONE"),
                                     QStringLiteral("DELAYED"), QStringLiteral("BUSY")};
    return answers;
}

QString Dialer::FindFailureAnswer(const QString& text, bool sessionUp)
{
    if (!sessionUp) {
        // A failure answer before a CONNECT in the same chunk ended an earlier call (its
        // NO CARRIER was still unread when a caller rang again at once); the new call stands.
        const qsizetype connect = text.lastIndexOf(QLatin1String("CONNECT "));
        const QString heard = connect < 0 ? text : text.mid(connect);
        for (const QString& answer : FailureAnswers())
            if (heard.contains(answer))
                return answer;
        return {};
    }
    static const QRegularExpression lineEnds(QStringLiteral("[\r\n]"));
    const QStringList lines = text.split(lineEnds);
    for (const QString& line : lines) {
        const QString trimmed = line.trimmed();
        for (const QString& answer : FailureAnswers())
            if (trimmed == answer)
                return answer;
    }
    return {};
}

bool Dialer::CheckErrorBeforeCD(const QByteArray& received)
{
    try {
        const QString text = m_st.codePage().decode(received);
        // Without a call, a failure answer ends a dial of this station's own, or the call whose
        // CONNECT came with it. Otherwise it is the modem's word on a call whose end the carrier
        // drop has already taken, and hanging up on it would turn away a caller ringing by now.
        if (!m_st.LinkSession && m_st.link.LinkMode != StatusTypes::Client && !text.contains(Line::Connect))
            return false;
        const QString answer = FindFailureAnswer(text, m_st.LinkSession != nullptr);
        if (answer.isEmpty())
            return false;
        ReturnCallTaskToWait(text.contains(QLatin1String("DELAYED")));
        m_st.rodi().RaiseEventChangeStatus(StatusTypes::Ring, 0, QStringLiteral("ERROR RING: ") + text,
                                           QStringLiteral("Ошибка: ") + text);
        LineLayer& line = m_st.lineLayer();
        line.TerminalPrint(text);
        m_st.rodi().StopPort();
        m_st.LineTimer().stop();
        if (m_st.serial().portOpen() && m_st.serial().inBufferCount() > 0)
            line.TerminalPrint(m_st.codePage().decode(m_st.serial().input()));
        m_st.portEvents().RefreshTerminalCaption();
        return true;
    } catch (const RunTimeError& e) {
        if (e.number() == Err::OutOfMemory) {
            m_st.LineTimer().stop();
            return true;
        }
        try {
            m_st.rodi().OptionalMsgBox(
                QStringLiteral("CheckErrorBeforeCD_err: (%1) %2").arg(e.number()).arg(e.description()), QString(),
                StatusTypes::Error, 0, QString());
        } catch (...) {
            // The report itself failed: nothing is left to tell it with.
        }
        return true;
    } catch (const std::exception& e) {
        try {
            m_st.rodi().OptionalMsgBox(
                QStringLiteral("CheckErrorBeforeCD_err: (0) %1").arg(QString::fromLocal8Bit(e.what())), QString(),
                StatusTypes::Error, 0, QString());
        } catch (...) {
            // The report itself failed: nothing is left to tell it with.
        }
        return true;
    }
}

void Dialer::ReturnCallTaskToWait(bool delayed)
{
    // The scheduler tries the task again when it is next due; a DELAYED answer (the modem's
    // own blacklist) does not use up one of its tries.
    m_st.sheduler().TaskCallFailed(!delayed);
}

void Dialer::OnInactivityTimer()
{
    try {
        SerialControl& port = m_st.serial();
        const bool idle = !m_st.LineTimer().isRunning() && !m_st.FrameTimer().isRunning();
        if (port.cdHolding()) {
            if (port.inBufferCount() > 0 && idle)
                m_st.LineTimer().start(m_st.LineTimerInterval);
            // A call that is not logged on within the inactivity limit ends, however busy its
            // line: two stations that each wait for the other's prompt answer each other's CR,
            // and so does a peer that only ever sends line ends.
            qint32& unlogged = m_st.proto.NotLoggedOnMs;
            if (m_st.LinkSession && !m_st.proto.LoggedOn)
                unlogged += Station::InactivityTimerInterval;
            else
                unlogged = 0;
            qint32& count = m_st.proto.InactivityCounter;
            if (count < Station::InactivityLimit && unlogged <= Station::InactivityLimit) {
                count += Station::InactivityTimerInterval;
                if (count == kNudgeAt)
                    m_st.lineLayer().Send(Line::Cr);
            } else {
                const QString notice = QStringLiteral("INACTIVITY_TIMEOUT");
                m_st.lineLayer().Send(notice + Line::Cr);
                m_st.lineLayer().TerminalPrint(notice);
                count = 0;
                unlogged = 0;
                m_st.statistics().callEnding(CallEnd::TimeLimit);
                m_st.rodi().StopPort();
            }
        } else if (port.portOpen()) {
            if (port.inBufferCount() > 0 && idle)
                m_st.LineTimer().start(m_st.LineTimerInterval);
        }
    } catch (...) {
        // A watchdog that fails once is not trusted again in this run.
        m_st.InactivityTimer().stop();
    }
}

}  // namespace nelk
