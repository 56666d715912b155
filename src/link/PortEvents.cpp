#include "link/PortEvents.h"

#include "link/CallStatistics.h"
#include "link/FileStreams.h"
#include "link/LinkMode.h"
#include "link/OfferCrc.h"
#include "link/PortSettings.h"
#include "link/Station.h"
#include "link/StationHooks.h"
#include "link/clsTimer.h"
#include "platform/RunTimeError.h"
#include "store/Connection.h"
#include "store/Reporter.h"
#include "store/User.h"
#include "store/UserData.h"

#include <algorithm>
#include <iterator>

namespace nelk {

namespace {

// Texts of the line-error events (status type Error, number 0).
struct LineError {
    int code;
    const char16_t* en;
    const char16_t* ru;
};

// Searched by code in errorEvent; a code without a row here is reported with the texts of
// kUnknownEvent.
constexpr LineError kLineErrors[] = {
    {SerialControl::ErBreak, u"Break Received", u"Получен сигнал Break"},
    {SerialControl::ErCDTO, u"Carrier Detect Timeout", u"Не обнаружена несущая"},
    {SerialControl::ErCTSTO, u"CTS Timeout", u"Тайм-аут по сигналу CTS"},
    {SerialControl::ErDCB, u"Error retrieving DCB", u"Неизвестная ошибка Device Control Block (DCB) порта"},
    {SerialControl::ErDSRTO, u"DSR Timeout", u"Тайм-аут по сигналу DSR"},
    {SerialControl::ErFrame, u"Framing Error", u"Ошибка кадра (Framing Error)"},
    {SerialControl::ErOverrun, u"Overrun Error", u"Переполнение порта"},
    {SerialControl::ErRxOver, u"Receive Buffer Overflow", u"Переполнение буфера приема"},
    {SerialControl::ErRxParity, u"Parity Error", u"Ошибка четности"},
    {SerialControl::ErTxFull, u"Transmit Buffer Full", u"Переполнение буфера передачи"},
};
constexpr LineError kUnknownEvent = {0, u"Unknown error or event", u"Неизвестная ошибка или событие"};

// Longer than a phone line's ring cycle: a silence longer than this between two rings, or
// than twice the interval of the call's rings so far, means the caller gave up, and the next
// ring is another call's first.
constexpr qint64 kRingsOfOneCallMs = 8000;

// These four values read the same in RGB and BGR order. Before adding a colour without that
// symmetry, check which order setColors expects.
constexpr quint32 kGreen = 0x008000;
constexpr quint32 kWhite = 0xFFFFFF;
constexpr quint32 kGrey = 0xC0C0C0;
constexpr quint32 kBlack = 0x000000;

// The tray tip holds 64 characters with the terminating NUL.
constexpr int kTipLength = 63;

// The tip holds kTipLength characters. A transfer's percentage, rate and time left stand at the
// end of its text; when it is too long, the file's name gives way to them.
QString trayTip(const QString& text)
{
    if (text.size() <= kTipLength)
        return text;
    const qsizetype at = text.lastIndexOf(QStringLiteral(": "));
    const QString tail = at > 0 ? text.mid(at) : QString();
    if (tail.isEmpty() || tail.size() > kTipLength - 12 || !tail.contains(QLatin1Char('%')))
        return text.left(kTipLength);
    return text.left(kTipLength - tail.size() - 1) + QChar(0x2026) + tail;
}

// The Terminal keeps about a screenful of history: past the limit the oldest block goes.
constexpr qsizetype kTerminalLimit = 16000;
constexpr qsizetype kTerminalDrop = 4096;

}  // namespace

// Writes into the station's LinkState, which must therefore be constructed before this object.
// BannerText stays as built here, while TooltipText is later replaced by the Terminal caption and
// set back to the banner.
PortEvents::PortEvents(Station& station) : m_st(station)
{
    m_st.link.BannerText = BuildBannerText();
    m_st.link.TooltipText = m_st.link.BannerText;
}

QString PortEvents::BuildBannerText()
{
    return QStringLiteral("Lindorel v %1.%2.%3")
        .arg(NELK_VERSION_MAJOR)
        .arg(NELK_VERSION_MINOR)
        .arg(NELK_VERSION_PATCH);
}

// The port event only starts timers and resets state: reading the line is the timers' work.
void PortEvents::OnComm()
{
    LinkState& link = m_st.link;
    // An event raised under a message box of another keeps the outer one's mark.
    const bool outer = link.InOnComm;
    link.InOnComm = true;
    try {
        SerialControl& port = m_st.serial();
        const int code = port.commEvent();
        switch (code) {
        case SerialControl::EvSend:
        case SerialControl::EvCTS:
        case SerialControl::EvDSR:
        case SerialControl::EvEOF:
            break;
        case SerialControl::EvReceive:
            if (m_st.LinkSession && !m_st.linkMode().inDataMode())
                link.TooltipText = BuildBannerText();
            m_st.linkMode().bytesArrived();
            break;
        case SerialControl::EvCD:
            if (port.cdHolding()) {
                // A second carrier while the last call still holds its session: that call
                // ended unseen (its drop and this carrier came together), and its end comes
                // first. The first carrier of a call may come after its session started.
                if (link.CarrierSeen && callStillHeld())
                    carrierLost();
                link.CarrierSeen = true;
                link.HungUp = false;
                link.RingCount = 0;  // the call is answered
            } else if (!link.HungUp || m_st.LinkSession) {
                carrierLost();
            }
            break;
        case SerialControl::EvRing:
            link.RingEventSeen = true;
            ringCounted();
            break;
        case SerialControl::ErBreak:
            link.BreakReceived = true;
            errorEvent(code);
            break;
        default:
            errorEvent(code);
            break;
        }
        SetTrayIcon(code == SerialControl::EvRing ? RingImage : IdleImage);
    } catch (const RunTimeError& e) {
        reportCommFailure(e.number(), e.description());
    } catch (const std::exception& e) {
        reportCommFailure(0, QString::fromLocal8Bit(e.what()));
    }
    link.InOnComm = outer;
}

void PortEvents::errorEvent(int code)
{
    const LineError* found = std::find_if(std::begin(kLineErrors), std::end(kLineErrors),
                                          [code](const LineError& e) { return e.code == code; });
    const LineError& texts = found != std::end(kLineErrors) ? *found : kUnknownEvent;
    m_st.dialogs().beep();
    m_st.reporter().RaiseEventChangeStatus(StatusTypes::Error, 0, QString::fromUtf16(texts.en),
                                           QString::fromUtf16(texts.ru));
}

void PortEvents::reportCommFailure(int number, const QString& description)
{
    try {
        m_st.reporter().OptionalMsgBox(QStringLiteral("Ошибка MSComm (%1)%2").arg(number).arg(description), QString(),
                                       StatusTypes::Error, qint16(number), description);
    } catch (...) {
        // The report itself failed: nothing is left to tell it with.
    }
}

// Every step runs even when one before it failed (each failure is reported): a call that is
// gone must not leave timers, a session or a logon behind.
void PortEvents::carrierLost()
{
    auto step = [this](auto&& action) {
        try {
            action();
        } catch (const RunTimeError& e) {
            reportCommFailure(e.number(), e.description());
        } catch (const std::exception& e) {
            reportCommFailure(0, QString::fromLocal8Bit(e.what()));
        }
    };
    LinkState& link = m_st.link;
    ProtocolState& proto = m_st.proto;

    // An offer whose CRC is still being read is not made on a call that has gone.
    step([this] { m_st.offerCrc().cancel(); });
    // Files of a series acknowledged before the line went are this session's; left in the list
    // they would be moved into the next call's session, perhaps another user's.
    step([this, &proto] {
        if (m_st.LinkSession && HoldsEntry(proto.SentList))
            m_st.LinkSession->TakeAwaySended(proto.SentList);
    });
    proto.SentList = QStringList{QString()};
    proto.SentSeen.clear();
    step([this] { m_st.hooks().removeEmptySessionFolders(); });
    link.LinkMode = StatusTypes::Wait;
    step([this] { m_st.statistics().callClosing(); });
    step([this] { m_st.fileStreams().ReportUncrossed(m_st.statistics().endingText()); });
    step([this] { m_st.fileStreams().CloseTransferFile(); });
    m_st.Transfer = TransferState{};

    m_st.linkMode().endCall();
    proto.InputBuffer.clear();
    proto.CurrentFolder.clear();
    m_st.LinkSession.reset();
    link.RingCount = 0;
    link.CarrierSeen = false;
    proto.EnteredUserName.clear();
    proto.EnteredPassword.clear();
    proto.LoggedOn = false;
    proto.PasswordSent = false;
    proto.NotLoggedOnMs = 0;

    step([this] {
        m_st.reporter().RaiseEventChangeStatus(StatusTypes::Disconnect, SerialControl::EvCD,
                                               QStringLiteral("Disconnect"), QStringLiteral("Связь потеряна"));
    });
    step([this] { m_st.statistics().callEnded(); });
    step([this, &link] {
        link.TooltipText = BuildBannerText();
        RefreshTerminalButtons();
    });
    step([this] { releaseRunningTask(); });
    step([this] {
        if (User* user = currentUser()) {
            user->SendFlag = true;
            user->ReceiveFlag = true;
            user->ExitFlag = true;
        }
    });
    step([this] { saveAndReloadTasks(); });
    m_st.TickTimer().start(m_st.TickInterval);
}

void PortEvents::ringCounted()
{
    LinkState& link = m_st.link;
    if (callStillHeld())
        carrierLost();
    link.LinkMode = StatusTypes::Server;
    // The rings of a caller who gave up before the answer must not bring the next caller's
    // answer forward: the modem answers him after its own count, and an ATA sent at the same
    // moment would reach him as data.
    const qint64 now = m_st.timers().elapsedMs();
    const qint64 gap = now - link.LastRingAtMs;
    const qint64 longest =
        link.RingCount > 1 ? std::min(2 * link.RingIntervalMs, kRingsOfOneCallMs) : kRingsOfOneCallMs;
    if (link.RingCount > 0 && gap > longest)
        link.RingCount = 0;
    link.RingIntervalMs = link.RingCount > 0 ? gap : 0;
    link.LastRingAtMs = now;
    ++link.RingCount;
    // Each ring restarts the tick, so the answer comes about a second after the ring that was
    // one too many; rings closer together than the tick must not put off an answer that is
    // already due.
    if (!m_st.TickTimer().isRunning() || link.RingCount <= m_st.CurrentCommProps.CountInDial + 1)
        m_st.TickTimer().start(m_st.TickInterval);
}

void PortEvents::RingTextHeard()
{
    // A port that reports rings itself has counted this one already.
    if (m_st.link.RingEventSeen)
        return;
    ringCounted();
    SetTrayIcon(RingImage);
}

// A session, a logon under way or a logged-on exchange: what only the end of a call may clear.
bool PortEvents::callStillHeld() const
{
    return m_st.LinkSession || m_st.proto.LoggedOn;
}

// The modem's own report of the drop comes later and finds HungUp set and no session, so it is
// skipped. Without the mark the teardown would run twice and count a second failed attempt against
// the task.
void PortEvents::EndCallAfterHangUp()
{
    carrierLost();
    m_st.link.HungUp = true;
}

void PortEvents::OnTickTimer()
{
    LinkState& link = m_st.link;
    if (link.BreakReceived) {
        // Not under a message box of the port event: the next tick after it closes.
        if (link.InOnComm)
            return;
        link.BreakReceived = false;
        PortSettings& settings = m_st.portSettings();
        if (settings.ReadCommProps(m_st.CurrentCommProps, true) && settings.ApplyCommProps(m_st.CurrentCommProps))
            RefreshTrayMenu();
        return;
    }
    // The modem answers by itself after CountInDial rings; this answers one ring later if it
    // has not. The count goes first, so a port that refuses the write is not asked every second.
    if (!link.InOnComm && link.RingCount > m_st.CurrentCommProps.CountInDial) {
        link.RingCount = 0;
        m_st.serial().output(QByteArrayLiteral("ATA\r"));
        return;
    }
    m_st.hooks().shedulerTick();
}

// There is no separate flag: the program counts as enabled exactly while the port is open.
bool PortEvents::Enabled() const
{
    return m_st.serial().portOpen();
}

void PortEvents::setEnabled(bool on)
{
    m_portWanted = on;
    SerialControl& port = m_st.serial();
    try {
        if (port.portOpen() != on)
            port.setPortOpen(on);
        RefreshTrayMenu();
        return;
    } catch (const RunTimeError& e) {
        const QString message =
            e.number() == Err::PortAlreadyOpen
                ? QStringLiteral("Ошибка открытия порта: порт открыт другим приложением")
                : QStringLiteral("Ошибка открытия порта: (%1) %2").arg(e.number()).arg(e.description());
        try {
            m_st.reporter().OptionalMsgBox(message, QString(), StatusTypes::Error, 0, QString());
        } catch (...) {
            // The report itself failed: nothing is left to tell it with.
        }
    } catch (const std::exception& e) {
        try {
            m_st.reporter().OptionalMsgBox(
                QStringLiteral("Ошибка открытия порта: (0) %1").arg(QString::fromLocal8Bit(e.what())), QString(),
                StatusTypes::Error, 0, QString());
        } catch (...) {
            // The report itself failed: nothing is left to tell it with.
        }
    }
    try {
        if (port.portOpen())
            port.setPortOpen(false);
        RefreshTrayMenu();
    } catch (...) {
        // Closing after a failure that was reported; a port that will not close stays as it is.
    }
}

void PortEvents::SetTrayIcon(qint16 index)
{
    TrayView& tray = m_st.tray();
    TerminalView& term = m_st.terminal();
    SerialControl& port = m_st.serial();
    qint16 image = index;
    if (index == 0) {
        if (!Enabled()) {
            image = DisabledImage;
        } else {
            tray.setToolTip(trayTip(m_st.link.TooltipText));
            if (port.cdHolding()) {
                if (term.isVisible())
                    term.setColors(kGreen, kWhite);
                const bool transfer = currentUser() && m_st.FrameTimer().isRunning();
                tray.setIcon(transfer ? TransferImage : CarrierImage);
                return;
            }
            if (term.isVisible())
                term.setColors(kGrey, kBlack);
            image = IdleImage;
        }
        if (image == IdleImage && shedulerArmed())
            image = ArmedImage;
    }
    tray.setIcon(image);
}

// The caption names the action a click would take, so an open port offers to stop. With the port
// closed the file selection is emptied too, and CurrentFile becomes -1 so that it does not index
// into the cleared list.
void PortEvents::RefreshTrayMenu()
{
    if (Enabled()) {
        m_st.tray().setMenuCaption(QStringLiteral("mEnabledDisabled"), QStringLiteral("Остановить"));
    } else {
        m_st.tray().setMenuCaption(QStringLiteral("mEnabledDisabled"), QStringLiteral("Активизировать"));
        m_st.fileSelection.Files.clear();
        m_st.fileSelection.CurrentFile = -1;
    }
    SetTrayIcon(0);
}

void PortEvents::RemoveTrayIcon()
{
    m_st.tray().remove();
}

void PortEvents::RefreshTerminalCaption()
{
    TerminalView& term = m_st.terminal();
    LinkState& link = m_st.link;
    if (!m_st.serial().cdHolding()) {
        term.setCaption(QStringLiteral("Терминал"));
        link.TooltipText = link.BannerText;
        return;
    }
    QString text;
    switch (link.LinkMode) {
    case StatusTypes::Client:
        text = QStringLiteral("Терминал (клиент)");
        break;
    case StatusTypes::Server:
        text = QStringLiteral("Терминал (сервер)");
        break;
    case StatusTypes::Wait:
        text = QStringLiteral("Терминал");
        break;
    default:
        text = QStringLiteral("Терминал (%1)").arg(link.LinkMode);
        break;
    }
    if (m_st.LinkSession && m_st.LinkSession->Status == StatusTypes::DataMode) {
        const TransferState& transfer = m_st.Transfer;
        QString what;
        if (transfer.Direction == 2)
            what = QStringLiteral(" - прием");
        else if (transfer.Direction == 1)
            what = QStringLiteral(" - передача");
        if (!what.isEmpty() && !transfer.FileName.isEmpty()) {
            what += QStringLiteral(" файла ") + transfer.FileName;
            if (transfer.Percent != 0)
                what += QStringLiteral(": %1%").arg(transfer.Percent);
            if (const QString rate = CallStatistics::rateText(m_st.statistics().progress()); !rate.isEmpty())
                what += QStringLiteral(", ") + rate;
        }
        text += what;
    }
    if (term.isVisible())
        term.setCaption(text);
    link.TooltipText = text;
}

void PortEvents::RefreshTerminalButtons()
{
    const bool idle = m_st.link.LinkMode == StatusTypes::Wait || !m_st.serial().portOpen();
    const QString callCaption = idle ? QStringLiteral("Звонить") : QStringLiteral("Отключить");
    TerminalView& term = m_st.terminal();
    if (term.isVisible()) {
        auto update = [&term](const char* name, auto change) {
            TerminalView::Control c = term.control(QLatin1String(name));
            change(c);
            term.setControl(QLatin1String(name), c);
        };
        if (const User* user = currentUser()) {
            const bool autoExchange = m_st.proto.AutoExchange;
            const bool send = user->SendFlag;
            const bool receive = user->ReceiveFlag;
            update("Check1", [&](TerminalView::Control& c) { c.checked = autoExchange ? 1 : 0; });
            update("Check2", [&](TerminalView::Control& c) { c.checked = send ? 1 : 0; });
            update("Check3", [&](TerminalView::Control& c) { c.checked = receive ? 1 : 0; });
            update("Command3", [&](TerminalView::Control& c) { c.caption = callCaption; });
            // Hidden while nobody was current; a current user brings it back.
            update("Command1", [](TerminalView::Control& c) { c.visible = true; });
            // The client's buttons: not for a call this side answered, and not during a transfer.
            const bool shown = m_st.link.LinkMode != StatusTypes::Server;
            const bool usable = !m_st.FrameTimer().isRunning();
            for (const char* name : {"Command2", "Command4", "Command5", "Command6", "Picture2"})
                update(name, [&](TerminalView::Control& c) {
                    c.visible = shown;
                    c.enabled = usable;
                });
        } else {
            update("Command1", [](TerminalView::Control& c) { c.visible = false; });
            update("Picture2", [](TerminalView::Control& c) { c.visible = false; });
        }
        RefreshTerminalCaption();
    }
    UsersWindowView& users = m_st.usersWindow();
    if (users.isVisible()) {
        TerminalView::Control c = users.control(QStringLiteral("Command1"));
        c.caption = callCaption;
        users.setControl(QStringLiteral("Command1"), c);
    }
}

void PortEvents::TerminalEcho(const QString& received)
{
    // Text that arrives while the window is hidden is dropped, not kept for later.
    TerminalView& term = m_st.terminal();
    if (!term.isVisible())
        return;
    try {
        QString shown = term.text();
        // Tested before the new text is added: 16001 characters shrink to 11905, and 16000 stay as
        // they are.
        if (shown.size() > kTerminalLimit)
            shown.remove(0, kTerminalDrop);
        QString text = received;
        // A BS erases the character before it; leading ones erase what is already shown,
        // one shown character each.
        qsizetype erase = 0;
        // "ab", BS, "c" becomes "ac" within the new text. In "a", BS, BS, "b" the first BS removes
        // the "a", the second then stands in front and is counted in erase, so one shown character
        // goes and "b" is added.
        for (qsizetype at = text.indexOf(QChar(8)); at >= 0; at = text.indexOf(QChar(8))) {
            if (at == 0) {
                ++erase;
                text.remove(0, 1);
            } else {
                text.remove(at - 1, 2);
            }
        }
        shown.chop(std::min(erase, shown.size()));
        // LF goes before CR is expanded, so CR LF and a lone CR both give one line break. In the
        // reverse order the LF just added would be removed again.
        text.remove(QChar(10));
        text.replace(QChar(13), QStringLiteral("\r\n"));
        // ACK, SI and DLE are control bytes of the link with nothing to show as text.
        text.remove(QChar(6));
        text.remove(QChar(15));
        text.remove(QChar(16));
        term.setText(shown + text);
    } catch (const RunTimeError& e) {
        term.setText(term.text() + QStringLiteral("ERROR: (%1) %2").arg(e.number()).arg(e.description()));
    } catch (const std::exception& e) {
        term.setText(term.text() + QStringLiteral("ERROR: (0) %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

// The frequent checks look at the current user without the settings-file side effect of the
// automation getter; no user database yet means no current user.
User* PortEvents::currentUser()
{
    // The result is a plain pointer that may be null and does not own the user: test it, use it at
    // once and do not store it.
    return m_st.hasUserData() ? m_st.userData().currentUserPeek().get() : nullptr;
}

bool PortEvents::shedulerArmed()
{
    return m_st.hooks().tasksScheduled();
}

void PortEvents::releaseRunningTask()
{
    // A lost carrier counts as a failed attempt of the task's call.
    m_st.hooks().taskCallFailed();
}

void PortEvents::saveAndReloadTasks()
{
    m_st.hooks().saveAndReloadTasks();
}

}  // namespace nelk
