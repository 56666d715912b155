#include "automation/RodiZudedi.h"

#include "link/CallStatistics.h"
#include "link/PortEvents.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "platform/CodePage.h"
#include "platform/Dialogs.h"
#include "platform/Messenger.h"
#include "platform/RunTimeError.h"
#include "protocol/ServerSession.h"
#include "store/Connection.h"
#include "store/Status.h"
#include "store/clsLog.h"

#include <QVariantList>

namespace nelk {

RodiZudedi::RodiZudedi(Station& station, bool global, QObject* parent)
    : QObject(parent), m_st(station), m_global(global)
{}

RodiZudedi::~RodiZudedi() = default;

RodiZudedi& RodiZudedi::global()
{
    return m_global ? *this : m_st.rodi();
}

const RodiZudedi& RodiZudedi::global() const
{
    return m_global ? *this : m_st.rodi();
}

void RodiZudedi::RaiseEventChangeStatus(qint16 StatusType, qint16 StatusNumber, const QString& StatusDescrEN,
                                        const QString& StatusDescrRU)
{
    RodiZudedi& g = global();
    if (g.m_messenger) {
        qint16 type = StatusType;
        qint16 number = StatusNumber;
        QString en = StatusDescrEN;
        QString ru = StatusDescrRU;
        // A failing messenger throws; the caller's own handling deals with it, and no log line.
        g.m_messenger->raisePassEventInSession(type, number, en, ru, m_st.statistics().sessionName());
    }
    const QVariantList line{StatusType, StatusNumber, StatusDescrEN, StatusDescrRU};
    if (g.logThisEvent(line))
        g.LogFile().WriteString(line);
    Q_EMIT g.statusEvent(StatusType, StatusNumber, StatusDescrEN, StatusDescrRU);
}

// A caller who has not logged on gets a few lines of the log per call, not one per line he
// sends; a call after its logon gets [Log] CallMaxSize bytes of it (1 MiB), so that no caller
// can rotate the history away. The rest are counted, and the count is logged once the call is
// over.
bool RodiZudedi::logThisEvent(const QVariantList& line)
{
    constexpr quint32 kLoggedBeforeLogon = 12;
    ProtocolState& proto = m_st.proto;
    const Connection* call = m_st.LinkSession.get();
    if (!call) {
        logUnloggedCount();
        return true;
    }
    if (call->SessionMode != StatusTypes::Server || proto.LoggedOn) {
        const qint64 bound = LogFile().callMaxSize();
        const qint64 size = clsLog::lineSize(line);
        if (bound > 0 && proto.CallLogBytes + size > bound) {
            ++proto.CallEventsUnlogged;
            return false;
        }
        proto.CallLogBytes += size;
        return true;
    }
    if (proto.LogonEventsLogged < kLoggedBeforeLogon) {
        ++proto.LogonEventsLogged;
        proto.CallLogBytes += clsLog::lineSize(line);
        return true;
    }
    ++proto.LogonEventsUnlogged;
    return false;
}

void RodiZudedi::logUnloggedCount()
{
    ProtocolState& proto = m_st.proto;
    const quint32 unlogged = proto.LogonEventsUnlogged;
    const quint32 past = proto.CallEventsUnlogged;
    proto.LogonEventsLogged = 0;
    proto.LogonEventsUnlogged = 0;
    proto.CallEventsUnlogged = 0;
    proto.CallLogBytes = 0;
    if (unlogged > 0)
        LogFile().WriteString(QVariantList{qint16(StatusTypes::Message), qint16(0),
                                           QStringLiteral("%1 STATUS EVENTS BEFORE LOGON NOT LOGGED").arg(unlogged),
                                           QStringLiteral("Событий до входа в систему не записано: %1").arg(unlogged)});
    if (past > 0)
        LogFile().WriteString(QVariantList{
            qint16(StatusTypes::Message), qint16(0),
            QStringLiteral("%1 STATUS EVENTS OF THE CALL NOT LOGGED: PAST %2 BYTES")
                .arg(past)
                .arg(LogFile().callMaxSize()),
            QStringLiteral("Событий вызова не записано: %1 (сверх %2 байт)").arg(past).arg(LogFile().callMaxSize())});
}

void RodiZudedi::OptionalMsgBox(const QString& Message, const QString& Title, qint16 CSType, qint16 CSNumber,
                                const QString& CSDescrEn)
{
    RodiZudedi& g = global();
    g.m_lastStatus = Status{CSType, CSNumber, CSDescrEn, Message};
    Q_EMIT g.reported(CSType, CSNumber, CSDescrEn, Message);
    if (g.m_enabledEvents) {
        const bool outer = g.m_reporting;
        g.m_reporting = true;
        try {
            g.RaiseEventChangeStatus(CSType, CSNumber, CSDescrEn, Message);
        } catch (...) {
            g.m_reporting = outer;
            throw;
        }
        g.m_reporting = outer;
    }
    if (g.m_enabledMessages) {
        const QString title = Title.isEmpty() ? g.AppTitle() : Title;
        m_st.dialogs().messageBox(Message, Dialogs::SystemModal | Dialogs::Critical, title);
    }
    g.m_lastErrMsg = Message;
}

QString RodiZudedi::LastErrMsg() const
{
    return global().m_lastErrMsg;
}

Status RodiZudedi::LastStatus() const
{
    return global().m_lastStatus;
}

bool RodiZudedi::EnabledMessages() const
{
    return global().m_enabledMessages;
}

void RodiZudedi::setEnabledMessages(bool on)
{
    global().m_enabledMessages = on;
}

bool RodiZudedi::EnabledEvents() const
{
    return global().m_enabledEvents;
}

void RodiZudedi::setEnabledEvents(bool on)
{
    global().m_enabledEvents = on;
}

bool RodiZudedi::Enabled() const
{
    // No global() is needed: the port belongs to the Station, which both kinds of instance share.
    return m_st.portEvents().Enabled();
}

void RodiZudedi::setEnabled(bool on)
{
    m_st.portEvents().setEnabled(on);
}

QString RodiZudedi::AppTitle() const
{
    const QString& t = global().m_appTitle;
    return t.isEmpty() ? QStringLiteral("NELK") : t;
}

void RodiZudedi::setAppTitle(const QString& title)
{
    global().m_appTitle = title;
}

clsLog& RodiZudedi::LogFile()
{
    RodiZudedi& g = global();
    // Created on first use, so a Station that logs nothing has no log object.
    if (!g.m_log)
        g.m_log = std::make_unique<clsLog>(m_st);
    return *g.m_log;
}

void RodiZudedi::setLogFile(std::unique_ptr<clsLog> log)
{
    // The previous log is destroyed here, ending references obtained from LogFile(); passing null
    // makes the next LogFile() call create a new one.
    global().m_log = std::move(log);
}

Messenger* RodiZudedi::ExtCourel() const
{
    return global().m_messenger;
}

void RodiZudedi::setExtCourel(Messenger* messenger)
{
    // Only the pointer is kept, so it must be set to null before the messenger is destroyed; null
    // turns off the messenger step.
    global().m_messenger = messenger;
}

}  // namespace nelk
