// The link-control members on a scripted port: what they write, what they reset, and how
// their waits end.
#include "automation/RodiZudedi.h"
#include "automation/Sheduler.h"
#include "automation/Task.h"
#include "automation/Tasks.h"
#include "link/SettingsFile.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "protocol/ClientExchange.h"
#include "protocol/Dialer.h"
#include "protocol/LineLayer.h"
#include "station/Startup.h"
#include "store/Connection.h"
#include "store/Status.h"
#include "store/User.h"
#include "store/UserData.h"
#include "support/TestStation.h"

#include <QTest>

using namespace nelk;
using namespace nelk::test;

namespace {

// Tests the link-control members of RodiZudedi on a scripted serial port and a test clock, without
// a modem. Port sets up a station with one current user whose number is 100, and connectCall()
// puts it by hand into the state of a call that is up. A member that waits does not return before
// its wait ends, so a test first schedules with after() what is to happen in the meantime and then
// makes the call. What was sent is read through written(), and the state left behind is read from
// the station itself.
struct Port {
    TestStation ts;
    // Shorthand for the station that ts owns; it has to stay below ts, which must be built first.
    Station& st = *ts.station;

    // The messenger records the events the station raises. The user is made current because the
    // members that dial take the number from him: 100 shows up later as ATD100.
    Port()
    {
        st.rodi().setExtCourel(&ts.messenger);
        st.userData().Add(1, QStringLiteral("alpha"), QStringLiteral("secret"), QString(), QStringLiteral("100"));
        st.userData().AssignCurrentUser(1, QString(), true);
    }
    // Carrier, client mode and a session in command mode together make the call count as up.
    // LoggedOn is left alone: a test that needs the logon sets it, and one that waits for it
    // schedules it.
    void connectCall()
    {
        ts.serial->setPortOpen(true);
        ts.serial->setCarrier(true, false);
        st.link.LinkMode = StatusTypes::Client;
        auto session = std::make_shared<Connection>(st);
        session->SetIDConn(ts.clock->now());
        session->SessionMode = StatusTypes::Client;
        session->Status = StatusTypes::CommandMode;
        st.LinkSession = session;
    }
    QByteArray written() { return ts.serial->takeWritten(); }
    // Runs fn once the wait in progress has pumped for ms.
    void after(int ms, std::function<void()> fn) { ts.clock->startSingleShot(ms, std::move(fn)); }
};

}  // namespace

class TestLinkControl : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void callPhoneOpensThePortAndDials_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<int>("openFails");
        QTest::addColumn<QByteArray>("written");
        // The prefix goes between ATD and the number: "T" and 100 give ATDT100, an empty prefix
        // gives ATD100.
        QTest::newRow("tone") << "T" << 0 << QByteArray("ATDT100\r\n");
        QTest::newRow("no prefix") << "" << 0 << QByteArray("ATD100\r\n");
        // Opening the port fails with 8005, and nothing may be written to it then.
        QTest::newRow("port taken") << "T" << 8005 << QByteArray();
    }

    void callPhoneOpensThePortAndDials()
    {
        QFETCH(QString, prefix);
        QFETCH(int, openFails);
        QFETCH(QByteArray, written);
        Port p;
        p.st.CurrentCommProps.Dialling = prefix;
        p.ts.serial->failOpenWith = openFails;
        p.st.rodi().CallPhone(QStringLiteral("100"));
        QCOMPARE(p.written(), written);
        QCOMPARE(p.ts.serial->portOpen(), openFails == 0);
        // The link becomes Client only when the port could be opened; after a failure it is still
        // in Wait, free for another try.
        QCOMPARE(p.st.link.LinkMode, qint32(openFails ? StatusTypes::Wait : StatusTypes::Client));
    }

    // A dial placed while the last call's NO CARRIER is still unread: that word is no answer to
    // the dial, whose own failure still counts.
    void dialAfterACallIgnoresItsNoCarrier()
    {
        Port p;
        p.ts.serial->setPortOpen(true);
        Task* task =
            p.st.sheduler().tasks().Add(p.ts.clock->now().addDays(1), int(TaskTypes::Ring), QStringLiteral("alpha"));
        task->setStatus(RunTypes::Running);
        p.st.sheduler().setCurrentTask(p.st.sheduler().tasks().shared(1));
        p.ts.serial->feed("\r\nNO CARRIER\r\n", false);
        p.st.rodi().CallPhone(QStringLiteral("100"));
        p.st.lineLayer().OnLineTimer();
        QCOMPARE(task->Status(), RunTypes::Running);
        QCOMPARE(p.st.link.LinkMode, qint32(StatusTypes::Client));
        QVERIFY(!p.written().contains("ATH"));
        p.ts.serial->feed("\r\nBUSY\r\n", false);
        p.st.lineLayer().OnLineTimer();
        QCOMPARE(task->Status(), RunTypes::Wait);
        QCOMPARE(p.st.link.LinkMode, qint32(StatusTypes::Wait));
    }

    void stopPortResetsTheLink()
    {
        Port p;
        p.connectCall();
        // Logon, user name and line timer are set to something first, so that the checks below see
        // them being reset.
        p.st.proto.LoggedOn = true;
        p.st.proto.EnteredUserName = QStringLiteral("x");
        p.st.LineTimer().start(100);
        // Read after connectCall(), which opens the port itself and would otherwise be counted
        // too.
        const int opens = p.ts.serial->openCount;
        p.st.rodi().StopPort();
        // The order matters: END goes to the other side while the line is still up, then ATH has
        // the modem hang up.
        QCOMPARE(p.written(), QByteArray("END\rATH\r"));
        // Stays set here because no member is waiting to take it up; compare
        // checkConnectionWaitEndsOnStopPort.
        QVERIFY(p.st.rodi().StopRequested());
        QCOMPARE(p.st.link.LinkMode, qint32(StatusTypes::Wait));
        QVERIFY(!p.st.proto.LoggedOn);
        QVERIFY(p.st.proto.EnteredUserName.isEmpty());
        QVERIFY(!p.st.LinkSession);
        QVERIFY(!p.st.LineTimer().isRunning());
        // The line timer belongs to the call and stops with it, while the tick timer runs on.
        QVERIFY(p.st.TickTimer().isRunning());
        // Closed and opened again: the modem drops the call.
        QCOMPARE(p.ts.serial->openCount, opens + 2);
        QVERIFY(p.ts.serial->portOpen());
    }

    // The hang-up is the end of the call: the carrier-loss steps run once, whether the modem's
    // report of the drop was lost with the reopened port or comes after it.
    void stopPortEndsTheCallOnce()
    {
        Port p;
        p.st.rodi().setEnabledEvents(true);
        p.st.sheduler().tasks().Add(p.ts.clock->now().addDays(1), int(TaskTypes::Message),
                                    QStringLiteral("added in the call"));
        p.connectCall();
        p.st.proto.CurrentFolder = p.ts.dir.path();
        User& user = *p.st.userData().currentUserPeek();
        user.SendFlag = user.ReceiveFlag = user.ExitFlag = false;
        const auto disconnects = [&] {
            return std::count_if(p.ts.messenger.events.begin(), p.ts.messenger.events.end(),
                                 [](const RecordingMessenger::Event& e) { return e.type == StatusTypes::Disconnect; });
        };

        p.st.rodi().StopPort();
        QCOMPARE(disconnects(), 1);
        QVERIFY(p.st.proto.CurrentFolder.isEmpty());
        QVERIFY(user.SendFlag && user.ReceiveFlag && user.ExitFlag);
        QVERIFY(p.ts.readFile(QStringLiteral("TASKS.ini")).contains("Parameter=added in the call"));

        p.ts.serial->setCarrier(false);  // the modem's own report, after the reopen
        QCOMPARE(disconnects(), 1);

        // The next call's carrier loss is its own.
        p.ts.serial->setCarrier(true);
        p.ts.serial->setCarrier(false);
        QCOMPARE(disconnects(), 2);

        // A hang-up with no call up (a dial that failed) ends nothing.
        p.st.rodi().StopPort();
        QCOMPARE(disconnects(), 2);
    }

    // No time limit of its own: the wait ends through the link or through StopPort.
    void checkConnectionWaitEndsOnStopPort()
    {
        Port p;
        // Scheduled first, because CheckConnection comes back only after the stop has ended its
        // wait.
        p.after(5000, [&] { p.st.rodi().StopPort(); });
        QVERIFY(!p.st.rodi().CheckConnection(false, true, false, false));
        // Only the start is compared, as the hang-up may write more after the dial command.
        QVERIFY(p.written().startsWith("ATD100\r\n"));
        QVERIFY(p.ts.clock->elapsedMs() >= 5000);
        // The wait that ended on the request also clears it, so the next member does not stop at
        // once.
        QVERIFY(!p.st.rodi().StopRequested());
        // It opened the port, so it closes it again.
        QVERIFY(!p.ts.serial->portOpen());
    }

    void checkConnectionWithCarrierOnlyWaitsForTheLogon()
    {
        Port p;
        p.connectCall();
        // No user logs on in this test; setting the flag during the wait is all that ends it.
        p.after(300, [&] { p.st.proto.LoggedOn = true; });
        QVERIFY(p.st.rodi().CheckConnection());
        // With the carrier already up nothing is dialled, so the port sees no bytes at all.
        QCOMPARE(p.written(), QByteArray());
        QVERIFY(p.ts.clock->elapsedMs() >= 300);
    }

    void checkConnectionEndsWhenTheCarrierGoes()
    {
        Port p;
        p.connectCall();
        p.after(300, [&] { p.ts.serial->setCarrier(false, false); });
        QVERIFY(!p.st.rodi().CheckConnection());
        // The port was open before the call and stays open, unlike in
        // checkConnectionWaitEndsOnStopPort, where CheckConnection opened it.
        QVERIFY(p.ts.serial->portOpen());
    }

    void withoutCurrentUserNothingIsDialled()
    {
        Port p;
        // Without a current user there is no number to dial, so each member gives up before it
        // touches the port.
        p.st.userData().setCurrentUser(nullptr);
        QVERIFY(!p.st.rodi().CheckConnection());
        QVERIFY(!p.st.rodi().ReceiveFiles());
        QVERIFY(!p.st.rodi().SendFiles(QStringLiteral("/tmp/x")));
        QCOMPARE(p.written(), QByteArray());
        // The text is that of SendFiles, the last of the three members called.
        QVERIFY(p.st.rodi().LastErrMsg().startsWith(QStringLiteral("Ошибка отправки файлов: (91)")));
    }

    // A second call while the first one waits returns False at once and changes nothing.
    void busyMembersRefuseASecondCall()
    {
        Port p;
        p.connectCall();
        p.st.proto.LoggedOn = true;
        // Both start as true, so a nested call that never ran would fail the test instead of
        // looking like a refusal.
        bool second = true;
        bool secondSend = true;
        // Runs inside the wait of the ReceiveFiles below, so the call in it is a second one on the
        // same thread. StopPort must follow, or the outer wait would not end.
        p.after(200, [&] {
            second = p.st.rodi().ReceiveFiles();
            // The refused call has not cleared the flag, which still belongs to the outer one.
            QVERIFY(p.st.rodi().ReceiveInProgress());
            p.st.rodi().StopPort();
        });
        QVERIFY(!p.st.rodi().ReceiveFiles());
        QVERIFY(!second);
        QVERIFY(!p.st.rodi().ReceiveInProgress());

        // StopPort has dropped the session and the logon, so both are set up again for the sending
        // half.
        p.connectCall();
        p.st.proto.LoggedOn = true;
        const QString file = p.ts.path(QStringLiteral("f.bin"));
        p.ts.writeFile(QStringLiteral("f.bin"), "12");
        p.after(200, [&] {
            secondSend = p.st.rodi().SendFiles(file);
            p.st.rodi().StopPort();
        });
        QVERIFY(!p.st.rodi().SendFiles(file));
        QVERIFY(!secondSend);
        QVERIFY(!p.st.rodi().SendInProgress());
    }

    // Nothing was fetched when the call never came up; the port is left as it was found.
    void membersReportAFailedConnection()
    {
        // No connectCall() here: without a carrier both members have to dial first, and the stop
        // comes while they wait for the connection.
        Port p;
        p.ts.writeFile(QStringLiteral("f.bin"), "12");
        p.after(500, [&] { p.st.rodi().StopPort(); });
        QVERIFY(!p.st.rodi().ReceiveFiles());
        QVERIFY(!p.ts.serial->portOpen());
        // Scheduled anew, since the first timer fires once and its stop request was used up by
        // ReceiveFiles.
        p.after(500, [&] { p.st.rodi().StopPort(); });
        QVERIFY(!p.st.rodi().SendFiles(p.ts.path(QStringLiteral("f.bin")), false));
        QVERIFY(p.written().contains("ATD100\r\n"));
    }

    void receiveFilesRestoresWhatItChanged()
    {
        Port p;
        p.connectCall();
        p.st.proto.LoggedOn = true;
        p.st.proto.AutoExchange = false;
        std::shared_ptr<User> user = p.st.userData().currentUserPeek();
        user->ReceiveFlag = false;
        p.after(200, [&] {
            p.st.LinkSession->NothingWaiting = true;
            p.st.LinkSession->ReceiveProgress = ReceiveProgress::Idle;
        });
        QVERIFY(p.st.rodi().ReceiveFiles());
        QCOMPARE(p.written(), QByteArray("GETALLFILES\r"));
        QVERIFY(!p.st.proto.AutoExchange);
        QVERIFY(!user->ReceiveFlag);
        QCOMPARE(int(p.st.LinkSession->ExchangeStep), 0);
        // The connection was there before: it stays.
        QVERIFY(p.st.LinkSession);
    }

    void serversOutboxAnswers_data()
    {
        // The answer column also carries two signals: empty for a server that stays silent, "-"
        // for a lost carrier.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("result");
        QTest::newRow("count") << "3" << 3;
        // All three failures give -2, so the caller cannot tell a bad answer from a lost line, but
        // can tell them from a count.
        QTest::newRow("not a number") << "BAD" << -2;
        QTest::newRow("time-out") << "" << -2;
        QTest::newRow("line dropped") << "-" << -2;
    }

    void serversOutboxAnswers()
    {
        QFETCH(QString, answer);
        QFETCH(int, result);
        Port p;
        p.connectCall();
        // Comes 200 ms into the wait of CheckServersOutbox, where an answer is handed to the
        // exchange as if the server had sent it. An empty answer does nothing here.
        p.after(200, [&] {
            if (answer == QLatin1String("-"))
                p.ts.serial->setCarrier(false, false);
            else if (!answer.isEmpty())
                p.st.clientExchange().TreatReturn(answer);
        });
        // For the silent server, the wait ends when the line layer is put back into command mode
        // with WAIT_TIMEOUT.
        if (answer.isEmpty())
            p.after(10500, [&] { p.st.lineLayer().SetCommandMode(QStringLiteral("WAIT_TIMEOUT")); });
        QCOMPARE(p.st.rodi().CheckServersOutbox(), result);
        QVERIFY(p.written().startsWith("FILES /CNT\r"));
        // The count comes back as the return value; the field it was collected in is 0 again, even
        // after an answer of 3.
        QCOMPARE(p.st.proto.RemoteFileCount, 0);
    }

    void clientInstancesForwardToTheGlobalOne()
    {
        Port p;
        // A second object on the same station, made as one that is not the global one.
        RodiZudedi client(p.st, false);
        client.setClMsgTargetHWND(4711);
        QCOMPARE(p.st.rodi().ClMsgTargetHWND(), 4711);
        QVERIFY(!client.CommInProgress());
        // Compares addresses: the client instance hands out the very objects of the station, not
        // copies.
        QCOMPARE(&client.UserData(), &p.st.userData());
        QCOMPARE(&client.Sheduler(), &p.st.sheduler());
        p.connectCall();
        // Stopping through the client ends the station's session and sets the request on the
        // global object, where a waiting member would look for it.
        client.StopPort();
        QVERIFY(!p.st.LinkSession);
        QVERIFY(p.st.rodi().StopRequested());
    }

    void terminateStoresTheSettingsAndEnds()
    {
        Port p;
        // An empty title is stored as "NELK", as the check on AppTitle shows.
        p.st.rodi().setAppTitle(QString());
        p.st.rodi().setEnabledEvents(true);
        p.st.rodi().Terminate();
        // Terminate marks the shutdown and returns, so the station can still be examined
        // afterwards.
        QVERIFY(p.st.startup().ShutdownPending());
        SettingsFile& ini = p.st.settings();
        QCOMPARE(ini.ReadSetting("NELK", "Messages", "AppTitle"), QStringLiteral("NELK"));
        QCOMPARE(ini.ReadSetting("NELK", "Messages", "EnabledEvents"), QStringLiteral("True"));
        // With the timers stopped, no periodic work starts between this point and the real end.
        QVERIFY(!p.st.TickTimer().isRunning());
        QVERIFY(!p.st.InactivityTimer().isRunning());
    }

    // A failed dial sends the running task back to Wait; DELAYED does not count the try.
    void failureAnswersAndTheRunningTask_data()
    {
        QTest::addColumn<QByteArray>("answer");
        // The count expected after the answer, from a start of 3: a DELAYED takes the try back, 3
        // - 1 = 2, and the others leave it at 3.
        QTest::addColumn<int>("countTry");
        QTest::newRow("BUSY") << QByteArray("\r\nBUSY\r\n") << 3;
        QTest::newRow("NO CARRIER") << QByteArray("\r\nNO CARRIER\r\n") << 3;
        QTest::newRow("NO DIALTONE") << QByteArray("\r\nNO DIALTONE\r\n") << 3;
        QTest::newRow("DELAYED") << QByteArray("\r\nDELAYED\r\n") << 2;
    }

    void failureAnswersAndTheRunningTask()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, countTry);
        Port p;
        p.ts.serial->setPortOpen(true);
        Task* task =
            p.st.sheduler().tasks().Add(p.ts.clock->now().addDays(1), int(TaskTypes::Ring), QStringLiteral("alpha"));
        task->setStatus(RunTypes::Running);
        task->setCountTry(3);
        p.st.sheduler().setCurrentTask(p.st.sheduler().tasks().shared(1));
        p.st.link.LinkMode = StatusTypes::Client;  // the task's dial is out
        p.st.dialer().CheckErrorBeforeCD(answer);
        QCOMPARE(task->Status(), RunTypes::Wait);
        QCOMPARE(int(task->CountTry()), countTry);
    }
};

QTEST_GUILESS_MAIN(TestLinkControl)
#include "test_linkcontrol.moc"
