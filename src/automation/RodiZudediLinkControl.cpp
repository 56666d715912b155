// The link-control members of RodiZudedi: dialling, hanging up, and the long members that
// connect, fetch, deliver and ask the server, each pumping events until it returns.
#include "automation/RodiZudedi.h"

#include "automation/Sheduler.h"
#include "link/FileStreams.h"
#include "link/LinkMode.h"
#include "link/PortEvents.h"
#include "link/StationHooks.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "platform/RunTimeError.h"
#include "platform/SerialControl.h"
#include "link/CallStatistics.h"
#include "protocol/ClientExchange.h"
#include "protocol/LineLayer.h"
#include "protocol/ServerSession.h"
#include "store/Connection.h"
#include "store/Status.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/clsLog.h"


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
    try {
        PortEvents& port = m_st.portEvents();
        if (!m_st.serial().portOpen())
            port.setEnabled(true);
        if (m_st.serial().portOpen()) {
            m_st.link.LinkMode = StatusTypes::Client;
            m_st.lineLayer().Send(QStringLiteral("ATD") + m_st.CurrentCommProps.Dialling + Phone
                                  + QStringLiteral("\r\n"));
        }
        port.RefreshTerminalButtons();
        port.SetTrayIcon(0);
    } catch (const RunTimeError& e) {
        try {
            OptionalMsgBox(QStringLiteral("CallPhone: (%1) %2").arg(e.number()).arg(e.description()), QString(),
                           StatusTypes::Error, 0, e.description());
        } catch (...) {
        }
    } catch (...) {
    }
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
    } catch (...) {
    }
}

bool RodiZudedi::CheckConnection(bool SndFlag, bool RcvFlag, bool ClBkFlag, bool ExitFlag)
{
    if (!m_global)
        return global().CheckConnection(SndFlag, RcvFlag, ClBkFlag, ExitFlag);

    SerialControl& serial = m_st.serial();
    TimerService& timers = m_st.timers();
    const bool wasOpen = serial.portOpen();
    m_stopRequested = false;
    bool result = false;
    try {
        const std::shared_ptr<User> user = m_st.userData().currentUserPeek();
        if (user) {
            if (!serial.portOpen())
                m_st.portEvents().setEnabled(true);
            result = true;
            if (!serial.cdHolding()) {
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
            while (result && !m_st.proto.LoggedOn) {
                timers.pump();
                if (!linkUp() || m_stopRequested)
                    result = false;
            }
        }
    } catch (...) {
        result = false;
    }
    m_stopRequested = false;
    if (!result) {
        try {
            m_st.portEvents().setEnabled(wasOpen);
        } catch (...) {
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
    inProgress = true;
    const bool savedAuto = m_st.proto.AutoExchange;
    bool result = false;
    try {
        result = request();
    } catch (const RunTimeError& e) {
        result = false;
        try {
            OptionalMsgBox(failureText.arg(e.number()).arg(e.description()), QString(), StatusTypes::Error, 0,
                           QString());
        } catch (...) {
        }
    } catch (...) {
        result = false;
    }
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
        // One request, driven from here: the exchange stops after it instead of going on.
        m_st.LinkSession->ExchangeStep = StatusTypes::Unknown;
        m_st.LinkSession->ReceiveProgress = ReceiveProgress::Requested;
        m_st.lineLayer().SendIfAutoExchange(QStringLiteral("GETALLFILES\r"));
        result = true;
        if (returnAfterSend) {
            for (;;) {
                m_st.timers().pump();
                if (!linkUp() || m_stopRequested || !m_st.LinkSession) {
                    result = false;
                    break;
                }
                if (m_st.LinkSession->ReceiveProgress == ReceiveProgress::Idle)
                    break;
            }
        }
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
    if (!HoldsEntry(list))
        return false;

    bool result = false;
    if (CheckConnection(true, false, false, false) && m_st.LinkSession) {
        m_st.LinkSession->ExchangeStep = StatusTypes::Unknown;
        result = m_st.clientExchange().GiveFile(false);
        if (!result)
            m_st.lineLayer().SetCommandMode(QString(), true, StatusTypes::CommandMode);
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
    try {
        m_st.hooks().shutdown();
    } catch (const RunTimeError& e) {
        try {
            OptionalMsgBox(QStringLiteral("Terminate: (%1) %2").arg(e.number()).arg(e.description()), QString(),
                           StatusTypes::Error, 0, e.description());
        } catch (...) {
        }
    } catch (...) {
    }
}

}  // namespace nelk
