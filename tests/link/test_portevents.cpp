#include "automation/RodiZudedi.h"
#include "automation/Sheduler.h"
#include "automation/Task.h"
#include "automation/Tasks.h"
#include "link/FileStreams.h"
#include "link/PortEvents.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "store/Connection.h"
#include "store/User.h"
#include "store/UserData.h"
#include "support/TestStation.h"

#include <QRegularExpression>
#include <QtTest>

#include <functional>

using namespace nelk;
using namespace nelk::test;

namespace {

// A messenger that runs something while it is being called, the way a modal message box
// keeps the timers running under the port event.
class ReentrantMessenger final : public Messenger {
public:
    // The event is stored before the callback runs, so an event raised from inside the callback is
    // listed after the one that caused it.
    void raisePassEvent(qint16& type, qint16& number, QString& en, QString& ru) override
    {
        events.push_back({type, number, en, ru});
        if (during) {
            const std::function<void()> run = during;  // it may replace itself
            run();
        }
    }
    std::vector<RecordingMessenger::Event> events;
    std::function<void()> during;
};

// A station with its messenger connected and events switched on. The order of the references
// matters: st has to come before events, which is fetched through it, and they can be bound only
// because the TestStation base is built first.
struct Fixture : TestStation {
    Fixture()
    {
        st.rodi().setExtCourel(&messenger);
        st.rodi().setEnabledEvents(true);
    }
    Station& st = *station;
    FakeSerialControl& port = *serial;
    PortEvents& events = st.portEvents();

    // Puts a session into the given status directly, with no dialling or login. LinkSession shares
    // the ownership, so a caller may ignore the returned pointer.
    std::shared_ptr<Connection> openSession(qint16 status)
    {
        auto session = std::make_shared<Connection>(st);
        session->Status = status;
        st.LinkSession = session;
        return session;
    }
    std::shared_ptr<User> makeCurrentUser()
    {
        auto user = std::make_shared<User>(st);
        st.userData().setCurrentUser(user);
        return user;
    }
    // Status events seen by the messenger, as "type/number/en/ru".
    QStringList seen() const
    {
        QStringList out;
        for (const auto& e : messenger.events)
            out << QStringLiteral("%1/%2/%3/%4").arg(e.type).arg(e.number).arg(e.descrEn, e.descrRu);
        return out;
    }
};

}  // namespace

class TestPortEvents : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void banner();
    void ringsAnsweredOneLaterThanTheModem();
    void ringsOfACallerWhoGaveUpDoNotCount_data();
    void ringsOfACallerWhoGaveUpDoNotCount();
    void ringsCloserThanTheTickDoNotPutOffTheAnswer_data();
    void ringsCloserThanTheTickDoNotPutOffTheAnswer();
    void ringTextCountsOnALineWithoutRingSignal_data();
    void ringTextCountsOnALineWithoutRingSignal();
    void noAnswerWhileInsideThePortEvent();
    void carrierLossResetsTheLink();
    void carrierLossDuringAReceiveDropsTheFile();
    void carrierLossReleasesTheRunningTask();
    void carrierLossGoesOnWhenAStepFails();
    void carrierUpChangesNothing();
    void newCallWhileASessionIsUpEndsThatCallFirst_data();
    void newCallWhileASessionIsUpEndsThatCallFirst();
    void dataReceivedStartsTheMatchingTimer_data();
    void dataReceivedStartsTheMatchingTimer();
    void portEventCodes_data();
    void portEventCodes();
    void failureInsideThePortEventIsReported();
    void breakWaitsForThePortEventToEnd();
    void enabledOpensAndCloses();
    void enabledRefusedByThePort_data();
    void enabledRefusedByThePort();
    void trayIconFollowsTheLink_data();
    void trayIconFollowsTheLink();
    void trayIconShowsAnArmedScheduler();
    void trayTipIsCut();
    void trayMenuEmptiesTheSelectionWhenDisabled();
    void terminalCaption_data();
    void terminalCaption();
    void terminalButtonsWithoutUser();
    void terminalButtonsForTheCurrentUser_data();
    void terminalButtonsForTheCurrentUser();
    void terminalEcho_data();
    void terminalEcho();
    void terminalEchoKeepsHistoryBounded();
};

void TestPortEvents::banner()
{
    Fixture f;
    const QString banner = PortEvents::BuildBannerText();
    // The anchors make the whole banner fit the pattern, so text after the third number would fail
    // too.
    QVERIFY(QRegularExpression(QStringLiteral("^Lindorel v \\d+\\.\\d+\\.\\d+$")).match(banner).hasMatch());
    QCOMPARE(f.st.link.BannerText, banner);
    QCOMPARE(f.st.link.TooltipText, banner);
}

// An answer needs more rings than CountInDial. With a limit of 3, the third ring brings RingCount
// to 3 and is not enough; the fourth gets its ATA one second later.
void TestPortEvents::ringsAnsweredOneLaterThanTheModem()
{
    Fixture f;
    f.st.CurrentCommProps.CountInDial = 3;
    f.port.setPortOpen(true);
    for (int ring = 1; ring <= 3; ++ring) {
        f.port.raise(SerialControl::EvRing);
        QCOMPARE(f.tray->icon(), int(PortEvents::RingImage));
        QVERIFY(f.st.TickTimer().isRunning());
        // Three seconds leave room for three ticks of one second, yet RingCount may grow by only
        // one, because it counts rings and not ticks.
        f.clock->advance(3000);
        QCOMPARE(f.st.link.RingCount, qint16(ring));
        // Too few rings and nothing scheduled: the tick stops itself until the next ring.
        QVERIFY(!f.st.TickTimer().isRunning());
    }
    QVERIFY(f.port.takeWritten().isEmpty());
    // The mode is Server as soon as it has rung, before anything is written to answer the call.
    QCOMPARE(f.st.link.LinkMode, qint32(StatusTypes::Server));

    f.port.raise(SerialControl::EvRing);
    f.clock->advance(999);
    QVERIFY(f.port.takeWritten().isEmpty());
    f.clock->advance(1);
    QCOMPARE(f.port.takeWritten(), QByteArray("ATA\r"));
    QCOMPARE(f.st.link.RingCount, qint16(0));
    // The answer cleared RingCount, so more time without a ring must not send a second ATA.
    f.clock->advance(5000);
    QVERIFY(f.port.takeWritten().isEmpty());
}

// A caller who hangs up while it rings (a port probe does) leaves rings behind; after a silence
// longer than a ring cycle they are not counted with the next caller's, who is answered after
// his own rings, one later than the modem.
void TestPortEvents::ringsOfACallerWhoGaveUpDoNotCount_data()
{
    QTest::addColumn<int>("silenceMs");          // from the last ring to the next
    QTest::addColumn<int>("answeredAfterRing");  // counted from that next one
    QTest::addColumn<int>("ringEveryMs");        // of the caller who gave up
    QTest::newRow("one ring, the next 8 s later") << 8000 << 3 << 0;
    QTest::newRow("one ring, another caller 9 s later") << 9000 << 4 << 0;
    QTest::newRow("rings 1 s apart, the next 2 s later") << 2000 << 2 << 1000;
    QTest::newRow("rings 1 s apart, another caller 3 s later") << 3000 << 4 << 1000;
    QTest::newRow("rings 6 s apart, the next 6 s later") << 6000 << 2 << 6000;
    QTest::newRow("rings 6 s apart, another caller a minute later") << 60000 << 4 << 6000;
}

void TestPortEvents::ringsOfACallerWhoGaveUpDoNotCount()
{
    QFETCH(int, silenceMs);
    QFETCH(int, answeredAfterRing);
    QFETCH(int, ringEveryMs);
    Fixture f;
    f.st.CurrentCommProps.CountInDial = 3;
    f.port.setPortOpen(true);
    f.port.raise(SerialControl::EvRing);
    if (ringEveryMs > 0) {
        f.clock->advance(ringEveryMs);
        f.port.raise(SerialControl::EvRing);
    }
    f.clock->advance(silenceMs);
    QVERIFY(f.port.takeWritten().isEmpty());
    for (int ring = 1; ring <= 4; ++ring) {
        f.port.raise(SerialControl::EvRing);
        f.clock->advance(1000);
        const QByteArray written = f.port.takeWritten();
        if (!written.isEmpty()) {
            QCOMPARE(written, QByteArray("ATA\r"));
            QCOMPARE(ring, answeredAfterRing);
            return;
        }
    }
    QFAIL("never answered");
}

// Each ring restarts the tick, but rings that come faster than it (a short ring interval)
// never let it fire: the call was never answered. The answer comes one tick after the ring
// that was one too many, however often the rings come after it.
void TestPortEvents::ringsCloserThanTheTickDoNotPutOffTheAnswer_data()
{
    QTest::addColumn<int>("countInDial");
    QTest::addColumn<int>("ringEveryMs");
    QTest::newRow("CountInDial 0, a ring every 200 ms") << 0 << 200;
    QTest::newRow("CountInDial 0, a ring every 600 ms") << 0 << 600;
    QTest::newRow("CountInDial 2, a ring every 300 ms") << 2 << 300;
    QTest::newRow("CountInDial 1, a ring every 1000 ms") << 1 << 1000;
}

void TestPortEvents::ringsCloserThanTheTickDoNotPutOffTheAnswer()
{
    QFETCH(int, countInDial);
    QFETCH(int, ringEveryMs);
    Fixture f;
    f.st.CurrentCommProps.CountInDial = qint16(countInDial);
    f.port.setPortOpen(true);
    const int due = countInDial * ringEveryMs + f.st.TickInterval;
    for (int t = 0; t < due; ++t) {
        if (t % ringEveryMs == 0)
            f.port.raise(SerialControl::EvRing);
        if (t + 1 == due)
            break;
        f.clock->advance(1);
        QVERIFY2(f.port.takeWritten().isEmpty(), qPrintable(QStringLiteral("answered at %1 ms").arg(t + 1)));
    }
    f.clock->advance(1);
    QCOMPARE(f.port.takeWritten(), QByteArray("ATA\r"));
}

// A tty whose carrier is always on (a cable or modem without the ring indicator) reports no
// ring event: the modem's "RING" line is the ring, and with CountInDial 0 (or no key) the
// call is answered about a second after the first one. A port that does report rings counts
// each once, its text notwithstanding.
void TestPortEvents::ringTextCountsOnALineWithoutRingSignal_data()
{
    QTest::addColumn<int>("countInDial");
    QTest::addColumn<bool>("ringEvents");
    QTest::addColumn<int>("answeredAtMs");  // -1: not within three seconds
    QTest::newRow("text only, CountInDial 0") << 0 << false << 1100;
    QTest::newRow("text only, CountInDial 1") << 1 << false << -1;
    QTest::newRow("event and text, CountInDial 1") << 1 << true << -1;
    QTest::newRow("event and text, CountInDial 0") << 0 << true << 1000;
}

void TestPortEvents::ringTextCountsOnALineWithoutRingSignal()
{
    QFETCH(int, countInDial);
    QFETCH(bool, ringEvents);
    QFETCH(int, answeredAtMs);
    Fixture f;
    f.st.CurrentCommProps.CountInDial = qint16(countInDial);
    f.port.setPortOpen(true);
    f.port.setCarrier(true, false);
    if (ringEvents)
        f.port.raise(SerialControl::EvRing);
    f.port.feed("\r\nRING\r\n");
    for (int t = 1; t <= 3000; ++t) {
        f.clock->advance(1);
        const QByteArray written = f.port.takeWritten();
        if (written.isEmpty())
            continue;
        QCOMPARE(written, QByteArray("ATA\r"));
        QCOMPARE(t, answeredAtMs);
        return;
    }
    QCOMPARE(-1, answeredAtMs);
}

// Calls the tick handler directly instead of waiting for the timer. Five rings are over the limit
// of 1, so InOnComm alone holds the answer back, and the second call shows that the held tick did
// not use up the count.
void TestPortEvents::noAnswerWhileInsideThePortEvent()
{
    Fixture f;
    f.st.CurrentCommProps.CountInDial = 1;
    f.st.link.RingCount = 5;
    f.st.link.InOnComm = true;
    f.events.OnTickTimer();
    QVERIFY(f.port.takeWritten().isEmpty());
    f.st.link.InOnComm = false;
    f.events.OnTickTimer();
    QCOMPARE(f.port.takeWritten(), QByteArray("ATA\r"));
}

// The values to be reset are first set to something else, so that no check can pass on a default.
void TestPortEvents::carrierLossResetsTheLink()
{
    Fixture f;
    f.port.setPortOpen(true);
    f.port.setCarrier(true, false);
    f.openSession(StatusTypes::DataMode);
    f.st.link.LinkMode = StatusTypes::Server;
    f.st.link.TooltipText = QStringLiteral("Терминал (сервер)");
    f.st.LineTimer().start(100);
    f.st.FrameTimer().start(100);
    f.st.proto.InputBuffer = QStringLiteral("half a line");
    f.st.proto.CurrentFolder = QStringLiteral("sub");
    f.st.proto.EnteredUserName = QStringLiteral("IVAN");
    f.st.proto.EnteredPassword = QStringLiteral("secret");
    f.st.proto.LoggedOn = true;
    f.st.proto.PasswordSent = true;

    const auto user = f.makeCurrentUser();
    user->SendFlag = false;
    user->ReceiveFlag = false;
    user->ExitFlag = false;

    f.port.setCarrier(false);

    // The three flags of the user go to true, while the login marks in proto go to false; they
    // were preset to the opposite for that reason.
    QVERIFY(user->SendFlag && user->ReceiveFlag && user->ExitFlag);
    QVERIFY(!f.st.LineTimer().isRunning());
    QVERIFY(!f.st.FrameTimer().isRunning());
    QVERIFY(f.st.TickTimer().isRunning());
    QVERIFY(!f.st.LinkSession);
    QCOMPARE(f.st.link.LinkMode, qint32(StatusTypes::Wait));
    QVERIFY(f.st.proto.InputBuffer.isEmpty());
    QVERIFY(f.st.proto.CurrentFolder.isEmpty());
    QVERIFY(f.st.proto.EnteredUserName.isEmpty());
    QVERIFY(f.st.proto.EnteredPassword.isEmpty());
    QVERIFY(!f.st.proto.LoggedOn);
    QVERIFY(!f.st.proto.PasswordSent);
    // Comparing the whole list also makes sure the loss is reported once and not from several
    // steps.
    QCOMPARE(f.seen(), QStringList{QStringLiteral("10/5/Disconnect/Связь потеряна")});
    QCOMPARE(f.st.link.TooltipText, f.st.link.BannerText);
    // The port itself is still open after the loss, hence the idle icon and not the disabled one.
    QCOMPARE(f.tray->icon(), int(PortEvents::IdleImage));
    QVERIFY(!f.st.link.InOnComm);
}

void TestPortEvents::carrierLossDuringAReceiveDropsTheFile()
{
    Fixture f;
    f.port.setPortOpen(true);
    f.port.setCarrier(true, false);
    f.openSession(StatusTypes::DataMode);
    const QString target = f.path(QStringLiteral("A.TXT"));
    f.st.Transfer.Direction = TransferState::Receiving;
    f.st.Transfer.FilePath = target;
    f.st.Transfer.FileSize = 600;
    QString error;
    QVERIFY2(f.st.fileStreams().OpenStream(error), qPrintable(error));
    // The number has to be nonzero here, otherwise the 0 checked after the loss would not prove
    // that the stream was closed.
    QVERIFY(f.st.Transfer.FileNumber != 0);
    f.st.FrameTimer().start(100);

    f.port.setCarrier(false);

    QCOMPARE(f.st.Transfer.FileNumber, qint16(0));
    QVERIFY(!QFile::exists(target));
    // Searches for names that merely contain A.TXT, hidden ones included, so a partly received
    // file left under a longer name would be found as well.
    QVERIFY(QDir(f.dir.path()).entryList({QStringLiteral("*A.TXT*")}, QDir::Files | QDir::Hidden).isEmpty());
    QVERIFY(!f.st.FrameTimer().isRunning());
    QVERIFY(!f.st.LineTimer().isRunning());
    QVERIFY(!f.st.LinkSession);
}

void TestPortEvents::carrierLossReleasesTheRunningTask()
{
    Fixture f;
    Tasks& tasks = f.st.sheduler().tasks();
    tasks.Add(f.clock->now(), int(TaskTypes::Ring), QStringLiteral("IVAN"), QStringLiteral("call"));
    // Tasks are numbered from 1. Holding the shared pointer keeps this object alive when the list
    // is loaded again, so its status can still be read below, while tasks.at(1) gives the entry
    // now in the list.
    const std::shared_ptr<Task> task = tasks.shared(1);
    task->setStatus(RunTypes::Running);
    task->setCountTry(3);
    f.st.sheduler().setCurrentTask(task);
    f.port.setPortOpen(true);
    f.port.setCarrier(true, false);

    f.port.setCarrier(false);

    QCOMPARE(task->Status(), RunTypes::Wait);
    // Saved and loaded again; the task whose call it was keeps its count of tries and waits
    // for its next one.
    QVERIFY(f.readFile(QStringLiteral("TASKS.ini")).contains("Parameter=IVAN"));
    QCOMPARE(tasks.Count(), 1);
    QCOMPARE(tasks.at(1).CountTry(), quint8(3));
    // The clock has not moved since the task was added, so a later time here is a pause set by the
    // loss itself.
    QVERIFY(tasks.at(1).RetryAfter() > f.clock->now());
}

// One step of the clean-up fails because the messenger does. The error has to end up in a message,
// and the steps that drop the session, stop the line timer and start the tick still have to run.
void TestPortEvents::carrierLossGoesOnWhenAStepFails()
{
    Fixture f;
    // The fixture switched events on; this test needs the other setting, with messages on, so that
    // the failure shows up among the recorded dialogs.
    f.st.rodi().setEnabledEvents(false);
    f.st.rodi().setEnabledMessages(true);
    f.messenger.fail = true;
    f.port.setPortOpen(true);
    f.port.setCarrier(true, false);
    f.openSession(StatusTypes::CommandMode);
    f.st.LineTimer().start(100);

    f.port.setCarrier(false);

    QCOMPARE(f.dialogs->messageTexts(),
             QStringList{QStringLiteral("Ошибка MSComm (438)Object doesn't support this property or method")});
    QVERIFY(!f.st.LinkSession);
    QVERIFY(!f.st.LineTimer().isRunning());
    QVERIFY(f.st.TickTimer().isRunning());
    // The mark has to be cleared even after a failure, since the tick does not answer a call while
    // it is set.
    QVERIFY(!f.st.link.InOnComm);
}

// The event comes for both directions of the carrier line. When it rises, the session and the line
// timer have to be left alone, and only the icon changes.
void TestPortEvents::carrierUpChangesNothing()
{
    Fixture f;
    f.port.setPortOpen(true);
    f.openSession(StatusTypes::Connect);
    f.st.LineTimer().start(100);
    f.port.setCarrier(true);
    QVERIFY(f.st.LinkSession);
    QVERIFY(f.st.LineTimer().isRunning());
    QVERIFY(f.seen().isEmpty());
    QCOMPARE(f.tray->icon(), int(PortEvents::CarrierImage));
}

// The modem reported the last call's end and the next call together, both read after the new
// carrier was up (a second carrier, or a ring, with the session still up): that call's end is
// taken first, so the next caller never meets its session, logon or exchange.
void TestPortEvents::newCallWhileASessionIsUpEndsThatCallFirst_data()
{
    QTest::addColumn<int>("event");
    QTest::addColumn<qint16>("status");
    QTest::newRow("second carrier, logged on") << int(SerialControl::EvCD) << qint16(StatusTypes::CommandMode);
    QTest::newRow("second carrier, in the logon") << int(SerialControl::EvCD) << qint16(StatusTypes::LogOnUserPsswrd);
    QTest::newRow("ring, logged on") << int(SerialControl::EvRing) << qint16(StatusTypes::CommandMode);
    QTest::newRow("ring, in the logon") << int(SerialControl::EvRing) << qint16(StatusTypes::LogOnUserName);
    QTest::newRow("ring, client exchange") << int(SerialControl::EvRing) << qint16(StatusTypes::WaitConfirmationSend);
}

void TestPortEvents::newCallWhileASessionIsUpEndsThatCallFirst()
{
    QFETCH(int, event);
    QFETCH(qint16, status);
    Fixture f;
    f.port.setPortOpen(true);
    f.port.setCarrier(true);  // the first call's carrier
    f.openSession(status);
    f.st.proto.LoggedOn = status == StatusTypes::CommandMode;
    f.st.proto.EnteredUserName = QStringLiteral("IVAN");
    f.st.proto.InputBuffer = QStringLiteral("LIST");
    f.st.LineTimer().start(100);
    if (event == SerialControl::EvCD)
        f.port.raise(SerialControl::EvCD);  // read with the next call's carrier up
    else
        f.port.raise(SerialControl::EvRing);
    QVERIFY(!f.st.LinkSession);
    QVERIFY(!f.st.proto.LoggedOn);
    QVERIFY(f.st.proto.EnteredUserName.isEmpty());
    QVERIFY(f.st.proto.InputBuffer.isEmpty());
    QVERIFY(!f.st.LineTimer().isRunning());
    QCOMPARE(f.seen(), QStringList{QStringLiteral("10/5/Disconnect/Связь потеряна")});
    // The new call goes on as any call does.
    if (event == SerialControl::EvRing)
        QCOMPARE(f.st.link.RingCount, qint16(1));
}

// The session decides which timer reads the input: the frame timer in DataMode, otherwise the line
// timer, also when there is no session yet. Only command lines put the tip back to the banner.
void TestPortEvents::dataReceivedStartsTheMatchingTimer_data()
{
    QTest::addColumn<int>("sessionStatus");  // -1: no session
    QTest::addColumn<bool>("lineTimer");
    QTest::addColumn<bool>("bannerTip");

    QTest::newRow("no session: modem answers") << -1 << true << false;
    QTest::newRow("frames") << int(StatusTypes::DataMode) << false << false;
    QTest::newRow("command lines") << int(StatusTypes::CommandMode) << true << true;
}

void TestPortEvents::dataReceivedStartsTheMatchingTimer()
{
    QFETCH(int, sessionStatus);
    QFETCH(bool, lineTimer);
    QFETCH(bool, bannerTip);
    Fixture f;
    f.port.setPortOpen(true);
    if (sessionStatus >= 0)
        f.openSession(qint16(sessionStatus));
    // Any text other than the banner will do; it makes a reset of the tip visible.
    f.st.link.TooltipText = QStringLiteral("Терминал (сервер)");
    f.port.feed("x");
    QCOMPARE(f.st.LineTimer().isRunning(), lineTimer);
    // Exactly one of the two timers may run, as both would read from the same input buffer.
    QCOMPARE(f.st.FrameTimer().isRunning(), !lineTimer);
    QCOMPARE(f.st.link.TooltipText == f.st.link.BannerText, bannerTip);
    QCOMPARE(f.port.inBufferCount(), 1);  // the event never reads the line itself
}

void TestPortEvents::portEventCodes_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("en");  // empty: no event, no beep
    QTest::addColumn<QString>("ru");

    QTest::newRow("1 send buffer low") << 1 << QString() << QString();
    QTest::newRow("3 CTS") << 3 << QString() << QString();
    QTest::newRow("4 DSR") << 4 << QString() << QString();
    QTest::newRow("7 EOF") << 7 << QString() << QString();
    QTest::newRow("1001") << 1001 << "Break Received"
                          << "Получен сигнал Break";
    QTest::newRow("1002") << 1002 << "CTS Timeout"
                          << "Тайм-аут по сигналу CTS";
    QTest::newRow("1003") << 1003 << "DSR Timeout"
                          << "Тайм-аут по сигналу DSR";
    QTest::newRow("1004") << 1004 << "Framing Error"
                          << "Ошибка кадра (Framing Error)";
    QTest::newRow("1005 unknown") << 1005 << "Unknown error or event"
                                  << "Неизвестная ошибка или событие";
    QTest::newRow("1006") << 1006 << "Overrun Error"
                          << "Переполнение порта";
    QTest::newRow("1007") << 1007 << "Carrier Detect Timeout"
                          << "Не обнаружена несущая";
    QTest::newRow("1008") << 1008 << "Receive Buffer Overflow"
                          << "Переполнение буфера приема";
    QTest::newRow("1009") << 1009 << "Parity Error"
                          << "Ошибка четности";
    QTest::newRow("1010") << 1010 << "Transmit Buffer Full"
                          << "Переполнение буфера передачи";
    QTest::newRow("1011") << 1011 << "Error retrieving DCB"
                          << "Неизвестная ошибка Device Control Block (DCB) порта";
    QTest::newRow("0 unknown") << 0 << "Unknown error or event"
                               << "Неизвестная ошибка или событие";
    QTest::newRow("8 unknown") << 8 << "Unknown error or event"
                               << "Неизвестная ошибка или событие";
}

void TestPortEvents::portEventCodes()
{
    QFETCH(int, code);
    QFETCH(QString, en);
    QFETCH(QString, ru);
    Fixture f;
    f.port.setPortOpen(true);
    f.port.raise(code);
    if (en.isEmpty()) {
        QCOMPARE(f.dialogs->beeps, 0);
        QVERIFY(f.seen().isEmpty());
    } else {
        QCOMPARE(f.dialogs->beeps, 1);
        QCOMPARE(f.seen(), QStringList{QStringLiteral("11/0/%1/%2").arg(en, ru)});
    }
    // A break is only marked here. The check on the tick timer below shows that the event does not
    // start it, so the mark waits until something else does.
    QCOMPARE(f.st.link.BreakReceived, code == 1001);
    QVERIFY(!f.st.LineTimer().isRunning());
    QVERIFY(!f.st.TickTimer().isRunning());
    QCOMPARE(f.tray->icon(), int(PortEvents::IdleImage));
}

// The failure happens while the event is being reported. It must not leave the handler: it becomes
// a message and the last status, and InOnComm is cleared again.
void TestPortEvents::failureInsideThePortEventIsReported()
{
    Fixture f;
    f.st.rodi().setEnabledEvents(false);
    f.st.rodi().setEnabledMessages(true);
    f.messenger.fail = true;
    f.port.setPortOpen(true);
    f.port.raise(SerialControl::ErFrame);
    QCOMPARE(f.dialogs->messageTexts(),
             QStringList{QStringLiteral("Ошибка MSComm (438)Object doesn't support this property or method")});
    QCOMPARE(f.st.rodi().LastStatus().Number, qint16(438));
    QVERIFY(!f.st.link.InOnComm);
}

// After a break the port settings are applied again, but by the tick and not by the event. While a
// port event is still on the stack, the ticks must leave the mark and the port alone.
void TestPortEvents::breakWaitsForThePortEventToEnd()
{
    // Declared before the fixture, so it is destroyed after the station that holds a pointer to
    // it.
    ReentrantMessenger boxed;
    Fixture f;
    f.st.rodi().setExtCourel(&boxed);
    // Written after the station was built. The values return at the end: Settings goes to the
    // port, SpeakerVolLevel=1 becomes ATL1, and CountInDial=2 becomes ATS0=2.
    f.writeFile(QStringLiteral("NELK.ini"),
                "[Properties]\r\nSettings=2400,e,7,1\r\nCommPort=1\r\nCountInDial=2\r\nSpeakerVolLevel=1\r\n");
    f.port.setPortOpen(true);
    // The break event does not start this timer, so the test has to; without it, the checks that
    // nothing is applied would prove nothing.
    f.st.TickTimer().start(1000);
    bool sawInOnComm = false;
    boxed.during = [&] {
        sawInOnComm = f.st.link.InOnComm;
        f.clock->advance(3000);  // three ticks under the "box"
    };
    f.port.raise(SerialControl::ErBreak);
    QVERIFY(sawInOnComm);
    QVERIFY(f.st.link.BreakReceived);
    QVERIFY(f.port.settingsApplied.isEmpty());

    // A second event under the same box: the first one's mark must survive it.
    boxed.during = [&] {
        // Cleared first, otherwise the nested event raised on the next line would run this
        // callback again without end.
        boxed.during = {};
        f.port.raise(SerialControl::ErFrame);
        // This tick falls after the nested event has ended but while the outer one is still
        // running. If the inner event simply cleared InOnComm, the settings would be applied here.
        f.clock->advance(1000);
    };
    f.port.raise(SerialControl::ErBreak);
    QVERIFY(f.st.link.BreakReceived);
    QVERIFY(f.port.settingsApplied.isEmpty());
    QVERIFY(!f.st.link.InOnComm);

    // The first tick outside any port event does the work, and a single entry in settingsApplied
    // shows that two breaks lead to one reset.
    f.clock->advance(1000);
    QVERIFY(!f.st.link.BreakReceived);
    QCOMPARE(f.port.settingsApplied, QStringList{QStringLiteral("2400,e,7,1")});
    QCOMPARE(f.port.takeWritten(), QByteArray("ATL1\rATS0=2\rATS2=128\r"));
    QCOMPARE(f.st.CurrentCommProps.CountInDial, qint16(2));
    QVERIFY(f.port.portOpen());
    QCOMPARE(f.tray->menuCaption(QStringLiteral("mEnabledDisabled")), QStringLiteral("Остановить"));
}

void TestPortEvents::enabledOpensAndCloses()
{
    Fixture f;
    QVERIFY(!f.st.rodi().Enabled());
    // QObject::setProperty returns true only for a property declared in the class; an unknown name
    // would become a dynamic property and return false. This also checks that Enabled can be
    // reached by name.
    QVERIFY(f.st.rodi().setProperty("Enabled", true));
    QVERIFY(f.port.portOpen());
    QCOMPARE(f.st.rodi().property("Enabled").toBool(), true);
    QCOMPARE(f.tray->menuCaption(QStringLiteral("mEnabledDisabled")), QStringLiteral("Остановить"));
    QCOMPARE(f.tray->icon(), int(PortEvents::IdleImage));

    // Setting the value the port already has leaves the control alone.
    const int opens = f.port.openCount;
    f.st.rodi().setEnabled(true);
    QCOMPARE(f.port.openCount, opens);

    f.st.rodi().setEnabled(false);
    QVERIFY(!f.port.portOpen());
    QCOMPARE(f.tray->menuCaption(QStringLiteral("mEnabledDisabled")), QStringLiteral("Активизировать"));
    QCOMPARE(f.tray->icon(), int(PortEvents::DisabledImage));
    f.st.rodi().setEnabled(false);
    // The counter rises on closing too: closing adds one to the earlier value, and switching off a
    // port that is already closed adds nothing.
    QCOMPARE(f.port.openCount, opens + 1);
    QVERIFY(f.st.rodi().LastErrMsg().isEmpty());
}

// One failure code has a text of its own; the other row shows the general form, with the number
// and the description of the port.
void TestPortEvents::enabledRefusedByThePort_data()
{
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("message");
    QTest::newRow("held by another program") << 8005 << "Ошибка открытия порта: порт открыт другим приложением";
    QTest::newRow("no such device") << 8002 << "Ошибка открытия порта: (8002) Invalid Port Number";
}

void TestPortEvents::enabledRefusedByThePort()
{
    QFETCH(int, failure);
    QFETCH(QString, message);
    Fixture f;
    f.port.failOpenWith = failure;
    f.st.rodi().setEnabled(true);
    QVERIFY(!f.port.portOpen());
    QCOMPARE(f.st.rodi().LastErrMsg(), message);
    // The English part of this event is empty and only the Russian text is filled, which gives the
    // two slashes in a row.
    QCOMPARE(f.seen(), QStringList{QStringLiteral("11/0//") + message});
    QCOMPARE(f.tray->menuCaption(QStringLiteral("mEnabledDisabled")), QStringLiteral("Активизировать"));
    QCOMPARE(f.tray->icon(), int(PortEvents::DisabledImage));
}

void TestPortEvents::trayIconFollowsTheLink_data()
{
    QTest::addColumn<bool>("open");
    QTest::addColumn<bool>("carrier");
    QTest::addColumn<bool>("transfer");
    QTest::addColumn<bool>("user");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("image");
    QTest::addColumn<quint32>("background");  // of a visible Terminal; 0xFFFFFF untouched

    //                                                   open    carrier frames  user    index image  Terminal
    QTest::newRow("disabled") << false << false << false << true << 0 << 4 << quint32(0xFFFFFF);
    QTest::newRow("idle") << true << false << false << false << 0 << 0 << quint32(0xC0C0C0);
    QTest::newRow("carrier") << true << true << false << true << 0 << 2 << quint32(0x008000);
    QTest::newRow("transfer") << true << true << true << true << 0 << 1 << quint32(0x008000);
    QTest::newRow("frames without a current user") << true << true << true << false << 0 << 2 << quint32(0x008000);
    QTest::newRow("ringing") << true << false << false << false << 6 << 6 << quint32(0xFFFFFF);
    QTest::newRow("explicit index on a closed port") << false << false << false << false << 6 << 6 << quint32(0xFFFFFF);
}

void TestPortEvents::trayIconFollowsTheLink()
{
    QFETCH(bool, open);
    QFETCH(bool, carrier);
    QFETCH(bool, transfer);
    QFETCH(bool, user);
    QFETCH(int, index);
    QFETCH(int, image);
    QFETCH(quint32, background);
    Fixture f;
    if (user)
        f.makeCurrentUser();
    f.terminal->visible = true;
    f.port.setPortOpen(open);
    f.port.setCarrier(carrier, false);
    if (transfer)
        f.st.FrameTimer().start(100);
    f.st.link.TooltipText = QStringLiteral("Терминал (сервер)");
    f.events.SetTrayIcon(qint16(index));
    QCOMPARE(f.tray->icon(), image);
    QCOMPARE(f.terminal->background, background);
    // White text goes with the 0x008000 background only; in the other rows the text stays at 0.
    QCOMPARE(f.terminal->foreground, background == 0x008000 ? quint32(0xFFFFFF) : quint32(0));
    // The tip is renewed only with the port open and the icon chosen from the state.
    QCOMPARE(f.tray->toolTip().isEmpty(), !(open && index == 0));
}

// The armed icon needs an open port, no carrier and an enabled scheduler with a task, here one due
// tomorrow. The test changes one or two of these at a time to show what outranks it: the carrier
// and the closed port do, and a disabled scheduler falls back to idle.
void TestPortEvents::trayIconShowsAnArmedScheduler()
{
    Fixture f;
    f.port.setPortOpen(true);
    f.st.sheduler().tasks().Add(f.clock->now().addDays(1), int(TaskTypes::Message), QStringLiteral("hello"));
    f.events.SetTrayIcon(0);
    QCOMPARE(f.tray->icon(), int(PortEvents::ArmedImage));
    f.port.setCarrier(true, false);
    f.events.SetTrayIcon(0);
    QCOMPARE(f.tray->icon(), int(PortEvents::CarrierImage));
    f.port.setCarrier(false, false);
    f.st.sheduler().setEnabled(false);
    f.events.SetTrayIcon(0);
    QCOMPARE(f.tray->icon(), int(PortEvents::IdleImage));
    f.port.setPortOpen(false);
    f.st.sheduler().setEnabled(true);
    f.events.SetTrayIcon(0);
    QCOMPARE(f.tray->icon(), int(PortEvents::DisabledImage));
}

// The limit is 63 characters and not bytes: this letter takes two bytes in UTF-8, so a cut by
// bytes would leave a shorter tip.
void TestPortEvents::trayTipIsCut()
{
    Fixture f;
    f.port.setPortOpen(true);
    f.st.link.TooltipText = QString(70, QChar(u'ж'));
    f.events.SetTrayIcon(0);
    QCOMPARE(f.tray->toolTip(), QString(63, QChar(u'ж')));
}

// Refreshing the menu also changes data. With the port closed it drops the selected files and sets
// CurrentFile to -1, so a selection does not outlive the port being switched off; with the port
// open it is kept.
void TestPortEvents::trayMenuEmptiesTheSelectionWhenDisabled()
{
    Fixture f;
    f.st.fileSelection.Files = QStringList{QStringLiteral("/u/OutBox/A.TXT")};
    f.st.fileSelection.CurrentFile = 0;
    f.port.setPortOpen(true);
    f.events.RefreshTrayMenu();
    QCOMPARE(f.st.fileSelection.Files.size(), 1);
    f.port.setPortOpen(false);
    f.events.RefreshTrayMenu();
    QVERIFY(f.st.fileSelection.Files.isEmpty());
    QCOMPARE(f.st.fileSelection.CurrentFile, -1);
}

void TestPortEvents::terminalCaption_data()
{
    QTest::addColumn<bool>("carrier");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("sessionStatus");  // -1: no session
    QTest::addColumn<int>("direction");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("caption");

    QTest::newRow("no carrier") << false << 1 << -1 << 0 << QString() << 0 << "Терминал";
    QTest::newRow("client") << true << 2 << -1 << 0 << QString() << 0 << "Терминал (клиент)";
    QTest::newRow("server") << true << 1 << int(StatusTypes::CommandMode) << 2 << "A.TXT" << 5 << "Терминал (сервер)";
    QTest::newRow("wait") << true << 0 << -1 << 0 << QString() << 0 << "Терминал";
    QTest::newRow("odd mode") << true << 7 << -1 << 0 << QString() << 0 << "Терминал (7)";
    QTest::newRow("receiving") << true << 1 << int(StatusTypes::DataMode) << 2 << "A.TXT" << 50
                               << "Терминал (сервер) - прием файла A.TXT: 50%";
    QTest::newRow("sending, at 0 %") << true << 2 << int(StatusTypes::DataMode) << 1 << "B.DOC" << 0
                                     << "Терминал (клиент) - передача файла B.DOC";
    QTest::newRow("sending, no name") << true << 2 << int(StatusTypes::DataMode) << 1 << QString() << 40
                                      << "Терминал (клиент) - передача";
    QTest::newRow("no direction") << true << 2 << int(StatusTypes::DataMode) << 0 << "B.DOC" << 40
                                  << "Терминал (клиент)";
}

void TestPortEvents::terminalCaption()
{
    QFETCH(bool, carrier);
    QFETCH(int, mode);
    QFETCH(int, sessionStatus);
    QFETCH(int, direction);
    QFETCH(QString, file);
    QFETCH(int, percent);
    QFETCH(QString, caption);
    Fixture f;
    f.port.setPortOpen(true);
    f.port.setCarrier(carrier, false);
    f.st.link.LinkMode = mode;
    if (sessionStatus >= 0)
        f.openSession(qint16(sessionStatus));
    f.st.Transfer.Direction = direction;
    f.st.Transfer.FileName = file;
    f.st.Transfer.Percent = quint8(percent);

    // A known old text shows whether the first refresh, with the window still hidden, wrote to the
    // caption.
    f.terminal->setCaption(QStringLiteral("old"));
    f.events.RefreshTerminalCaption();
    // Hidden, the Terminal keeps its caption unless the call is gone; the tip follows anyway.
    QCOMPARE(f.terminal->caption(), carrier ? QStringLiteral("old") : caption);
    QCOMPARE(f.st.link.TooltipText, carrier ? caption : f.st.link.BannerText);

    f.terminal->visible = true;
    f.events.RefreshTerminalCaption();
    QCOMPARE(f.terminal->caption(), caption);
}

// Without a current user the Terminal hides Command1 and Picture2 but keeps Command4. Command1
// exists in the users window as well, where it is the call button.
void TestPortEvents::terminalButtonsWithoutUser()
{
    Fixture f;
    // The cast is not checked at run time and holds only as long as TestStation installs the
    // recording window here.
    auto& users = static_cast<RecordingUsersWindowView&>(f.st.usersWindow());
    users.visible = true;
    f.terminal->visible = true;
    f.port.setPortOpen(true);
    f.port.setCarrier(true, false);
    f.st.link.LinkMode = StatusTypes::Client;
    f.events.RefreshTerminalButtons();
    QCOMPARE(users.control(QStringLiteral("Command1")).caption, QStringLiteral("Отключить"));
    QVERIFY(!f.terminal->control(QStringLiteral("Command1")).visible);
    QVERIFY(!f.terminal->control(QStringLiteral("Picture2")).visible);
    QVERIFY(f.terminal->control(QStringLiteral("Command4")).visible);
    QCOMPARE(f.terminal->caption(), QStringLiteral("Терминал (клиент)"));

    f.st.link.LinkMode = StatusTypes::Wait;
    f.events.RefreshTerminalButtons();
    QCOMPARE(users.control(QStringLiteral("Command1")).caption, QStringLiteral("Звонить"));
    // Offering to hang up needs both an open port and a mode other than Wait. Server would be
    // enough by itself, so this step shows that the closed port decides.
    f.st.link.LinkMode = StatusTypes::Server;
    f.port.setPortOpen(false);
    f.events.RefreshTerminalButtons();
    QCOMPARE(users.control(QStringLiteral("Command1")).caption, QStringLiteral("Звонить"));
}

// The client buttons are hidden while the station has answered a call and shown otherwise. A
// running file transfer leaves them visible but disables them.
void TestPortEvents::terminalButtonsForTheCurrentUser_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("frames");
    QTest::addColumn<QString>("call");
    QTest::addColumn<bool>("clientButtons");  // visible
    QTest::addColumn<bool>("usable");

    QTest::newRow("idle") << int(StatusTypes::Wait) << false << "Звонить" << true << true;
    QTest::newRow("dialled out") << int(StatusTypes::Client) << false << "Отключить" << true << true;
    QTest::newRow("dialled out, file running") << int(StatusTypes::Client) << true << "Отключить" << true << false;
    QTest::newRow("answered a call") << int(StatusTypes::Server) << false << "Отключить" << false << true;
}

void TestPortEvents::terminalButtonsForTheCurrentUser()
{
    QFETCH(int, mode);
    QFETCH(bool, frames);
    QFETCH(QString, call);
    QFETCH(bool, clientButtons);
    QFETCH(bool, usable);
    Fixture f;
    const auto user = f.makeCurrentUser();
    // SendFlag is the one false value among the three, and Check2 is the one box expected to be
    // unchecked. If all three were equal, a mix-up between the boxes would go unnoticed.
    user->SendFlag = false;
    user->ReceiveFlag = true;
    f.st.proto.AutoExchange = true;
    f.terminal->visible = true;
    f.port.setPortOpen(true);
    f.st.link.LinkMode = mode;
    if (frames)
        f.st.FrameTimer().start(100);

    f.events.RefreshTerminalButtons();

    QCOMPARE(f.terminal->control(QStringLiteral("Check1")).checked, 1);
    QCOMPARE(f.terminal->control(QStringLiteral("Check2")).checked, 0);
    QCOMPARE(f.terminal->control(QStringLiteral("Check3")).checked, 1);
    QCOMPARE(f.terminal->control(QStringLiteral("Command3")).caption, call);
    // Visible and enabled are set separately: in the row for an answered call these buttons are
    // hidden and yet enabled.
    for (const char* name : {"Command2", "Command4", "Command5", "Command6", "Picture2"}) {
        QCOMPARE(f.terminal->control(QLatin1String(name)).visible, clientButtons);
        QCOMPARE(f.terminal->control(QLatin1String(name)).enabled, usable);
    }
    // This button depends on the user and not on the mode, so it shows in all rows here, unlike in
    // the test without a user.
    QVERIFY(f.terminal->control(QStringLiteral("Command1")).visible);
}

void TestPortEvents::terminalEcho_data()
{
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("received");
    QTest::addColumn<QString>("result");

    QTest::newRow("plain") << "USER:"
                           << "ivan"
                           << "USER:ivan";
    QTest::newRow("BS inside") << ""
                               << "ivn\bvan"
                               << "ivvan";
    QTest::newRow("BS alone erases the last shown") << "ivan"
                                                    << "\b"
                                                    << "iva";
    QTest::newRow("two BS erase two shown") << "ivan"
                                            << "\b\b"
                                            << "iv";
    QTest::newRow("BS space BS") << "ivan"
                                 << "\b \b"
                                 << "iva";
    QTest::newRow("BS on an empty window") << ""
                                           << "\bx"
                                           << "x";
    QTest::newRow("CR LF becomes one line end") << "a"
                                                << "OK\r\nCOMMAND:"
                                                << "aOK\r\nCOMMAND:";
    QTest::newRow("bare LF dropped") << ""
                                     << "a\nb"
                                     << "ab";
    QTest::newRow("bare CR gets its LF") << ""
                                         << "a\rb"
                                         << "a\r\nb";
    QTest::newRow("frame control bytes dropped") << "" << QString::fromLatin1("\x06OK\x0f\x10!") << "OK!";
}

void TestPortEvents::terminalEcho()
{
    QFETCH(QString, shown);
    QFETCH(QString, received);
    QFETCH(QString, result);
    Fixture f;
    f.terminal->setText(shown);
    // The same text is echoed twice. The hidden window must ignore it and must not keep it for
    // later, or the second call would show it double.
    f.events.TerminalEcho(received);
    QCOMPARE(f.terminal->text(), shown);  // hidden: nothing

    f.terminal->visible = true;
    f.events.TerminalEcho(received);
    QCOMPARE(f.terminal->text(), result);
}

// The length is tested before the new text is added. At exactly 16000 nothing is cut and the text
// grows to 16001; the next call then drops the oldest 4096 characters and adds its own, which
// leaves 11906.
void TestPortEvents::terminalEchoKeepsHistoryBounded()
{
    Fixture f;
    f.terminal->visible = true;
    // The part to be cut is made of a and the rest of b, so a cut one character too long or too
    // short shows in the comparison.
    const QString history = QString(4096, QLatin1Char('a')) + QString(11904, QLatin1Char('b'));
    f.terminal->setText(history);
    f.events.TerminalEcho(QStringLiteral("c"));
    QCOMPARE(f.terminal->text(), history + QLatin1Char('c'));  // 16000 characters: not yet

    f.events.TerminalEcho(QStringLiteral("d"));
    QCOMPARE(f.terminal->text(), history.mid(4096) + QStringLiteral("cd"));
}

QTEST_GUILESS_MAIN(TestPortEvents)
#include "test_portevents.moc"
