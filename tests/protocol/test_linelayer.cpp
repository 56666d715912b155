#include "automation/RodiZudedi.h"
#include "automation/Sheduler.h"
#include "automation/Task.h"
#include "automation/Tasks.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "protocol/Dialer.h"
#include "protocol/LineLayer.h"
#include "protocol/ServerCall.h"
#include "store/Connection.h"
#include "store/Status.h"
#include "support/TestStation.h"

#include <QTest>

using namespace nelk;
using namespace nelk::test;

namespace {

// A station in a call: carrier up, a session in the given status, this side answering.
struct Call {
    // Defaults to an answering station at the command prompt. Tests that need the state before a
    // connection reset LinkSession afterwards, and the client tests pass another mode, which goes
    // to both the link and the session so that the two agree.
    explicit Call(qint16 status = StatusTypes::CommandMode, qint32 mode = StatusTypes::Server)
    {
        // Events reported by the station end up in t.messenger.events, which failureAnswers
        // searches.
        st().rodi().setExtCourel(&t.messenger);
        t.serial->setPortOpen(true);
        t.serial->setCarrier(true, false);
        st().link.LinkMode = mode;
        st().LinkSession = std::make_shared<Connection>(st());
        st().LinkSession->Status = status;
        st().LinkSession->SessionMode = mode;
    }
    Station& st() { return *t.station; }
    QByteArray written() { return t.serial->takeWritten(); }

    TestStation t;
};

// Cuts until the cutter returns no value, leaving the uncut remainder in the caller's buffer. The
// loop tests whether a line was returned, not whether it has text, so a blank line is collected
// and does not stop it.
QStringList cutAll(QString& buffer, bool server)
{
    QStringList lines;
    while (std::optional<QString> line = server ? LineLayer::CutCommandLine(buffer) : LineLayer::CutReturnLine(buffer))
        lines << *line;
    return lines;
}

}  // namespace

class TestLineLayer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void serverSplitting_data()
    {
        QTest::addColumn<QString>("buffer");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("left");
        QTest::newRow("incomplete line stays") << "DAT" << QStringList{} << "DAT";
        QTest::newRow("CR LF is one line end") << "DATE\r\nCURDIR\r" << QStringList{"DATE", "CURDIR"} << "";
        QTest::newRow("LF CR is one line end") << "DATE\n\rCURDIR\n" << QStringList{"DATE", "CURDIR"} << "";
        QTest::newRow("CR CR LF: second CR eaten") << "A\r\r\nB" << QStringList{"A"} << "B";
        QTest::newRow("LF LF counts once") << "A\n\nB\r" << QStringList{"A", "B"} << "";
        QTest::newRow("a second line end pair is a blank line") << "A\r\n\r\nB\r" << QStringList{"A", "", "B"} << "";
        QTest::newRow("backspace corrects") << "DIX\bR\r" << QStringList{"DIR"} << "";
        QTest::newRow("leading backspace alone") << "\bEND\r" << QStringList{"END"} << "";
        QTest::newRow("ESC first is STOP") << "\x1b"
                                              "ABC\r"
                                           << QStringList{"STOP", "ABC"} << "";
        QTest::newRow("ESC ends a line") << "AB\x1b"
                                            "C"
                                         << QStringList{"AB"} << "C";
        QTest::newRow("text after the last end stays") << "A\rB" << QStringList{"A"} << "B";
    }
    void serverSplitting()
    {
        QFETCH(QString, buffer);
        QFETCH(QStringList, lines);
        QFETCH(QString, left);
        QCOMPARE(cutAll(buffer, true), lines);
        QCOMPARE(buffer, left);
    }

    void clientSplitting_data()
    {
        QTest::addColumn<QString>("buffer");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("left");
        QTest::newRow("prompt after banner") << "Lindorel v 1.0.0\r\nUSER:" << QStringList{"USER"} << "";
        QTest::newRow("no terminator: untouched")
            << "Lindorel v 1.0.0\r\nUSE" << QStringList{} << "Lindorel v 1.0.0\r\nUSE";
        QTest::newRow("offer behind the echo")
            << "GETALLFILES\r\r\nFILE=A.TXT|SIZE=3:" << QStringList{"FILE=A.TXT|SIZE=3"} << "";
        QTest::newRow("masked echo and prompt") << "******\rCOMMAND:" << QStringList{"COMMAND"} << "";
        QTest::newRow("each DLE a line") << "\x10\x10" << QStringList{"\x10", "\x10"} << "";
        QTest::newRow("ESC first is STOP") << "\x1b" << QStringList{"STOP"} << "";
        QTest::newRow("only the text after the last break") << "A:\r\nB" << QStringList{} << "B";
        QTest::newRow("two prompts in a row") << "OK\r\nCOMMAND:USER:" << QStringList{"COMMAND", "USER"} << "";
    }
    void clientSplitting()
    {
        QFETCH(QString, buffer);
        QFETCH(QStringList, lines);
        QFETCH(QString, left);
        QCOMPARE(cutAll(buffer, false), lines);
        QCOMPARE(buffer, left);
    }

    // The count starts at -1. In the first row "3" stands on a line of its own before the prompt,
    // so it is taken. In the second, "12" runs straight into the colon with no line end, and the
    // result is -2 instead of 12. Either way the buffer is emptied.
    void fileCountAnswer_data()
    {
        QTest::addColumn<QString>("buffer");
        QTest::addColumn<int>("count");
        QTest::newRow("echo, count, prompt") << "FILES /CNT\r3\r\nCOMMAND:" << 3;
        QTest::newRow("count not complete yet") << "FILES /CNT\r12:" << -2;
    }
    void fileCountAnswer()
    {
        QFETCH(QString, buffer);
        QFETCH(int, count);
        Call c(StatusTypes::CommandMode, StatusTypes::Client);
        c.st().proto.RemoteFileCount = -1;
        c.st().proto.InputBuffer = buffer;
        c.st().lineLayer().ParseReturnString();
        QCOMPARE(c.st().proto.RemoteFileCount, count);
        QVERIFY(c.st().proto.InputBuffer.isEmpty());
    }

    void echo_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QByteArray>("chunk");
        QTest::addColumn<bool>("masked");
        QTest::addColumn<QByteArray>("echo");
        QTest::addColumn<QString>("after");
        QTest::newRow("name echoed") << "" << QByteArray("ivan\r") << false << QByteArray("ivan\r") << "ivan\r";
        QTest::newRow("password masked, CR kept")
            << "" << QByteArray("s3cr\r") << true << QByteArray("****\r") << "s3cr\r";
        QTest::newRow("correction echoed") << "" << QByteArray("ab\bc") << false << QByteArray("ab\bc") << "ac";
        QTest::newRow("correction while masked") << "" << QByteArray("ab\bc") << true << QByteArray("**\b*") << "ac";
        QTest::newRow("BS over earlier chunk") << "ab" << QByteArray("\b") << false << QByteArray("\b") << "a";
        QTest::newRow("lone BS on empty line") << "" << QByteArray("\b") << false << QByteArray() << "";
        QTest::newRow("ESC not echoed") << "" << QByteArray("x\x1b") << false << QByteArray("x") << "x\x1b";
    }
    void echo()
    {
        QFETCH(QString, before);
        QFETCH(QByteArray, chunk);
        QFETCH(bool, masked);
        QFETCH(QByteArray, echo);
        QFETCH(QString, after);
        Call c(masked ? StatusTypes::LogOnUserPsswrd : StatusTypes::LogOnUserName);
        c.st().proto.InputBuffer = before + QString::fromLatin1(chunk);
        c.st().lineLayer().BackBuffer(chunk, masked);
        QCOMPARE(c.written(), echo);
        QCOMPARE(c.st().proto.InputBuffer, after);
    }

    void commandModeResetsTheLink_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("crlfFirst");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("server prompt") << "" << true << int(StatusTypes::Server) << QByteArray("\r\nCOMMAND:");
        QTest::newRow("server after logon") << "" << false << int(StatusTypes::Server) << QByteArray("COMMAND:");
        QTest::newRow("server error line")
            << "WAIT_TIMEOUT" << true << int(StatusTypes::Server) << QByteArray("\r\nERROR: WAIT_TIMEOUT\r\nCOMMAND:");
        QTest::newRow("client writes no prompt")
            << "CONFIRM_TIMEOUT" << true << int(StatusTypes::Client) << QByteArray("\r\nERROR: CONFIRM_TIMEOUT");
    }
    void commandModeResetsTheLink()
    {
        QFETCH(QString, error);
        QFETCH(bool, crlfFirst);
        QFETCH(int, mode);
        QFETCH(QByteArray, written);
        Call c(StatusTypes::DataMode, mode);
        c.st().proto.InputBuffer = QStringLiteral("left over");
        c.st().proto.MoreFiles = 2;
        c.st().proto.RemoteFileCount = -1;
        c.st().link.RingCount = 3;
        c.st().Transfer.Direction = 1;
        c.st().Transfer.FilePath = QStringLiteral("/x");
        c.st().FrameTimer().start(100);
        c.st().lineLayer().SetCommandMode(error, crlfFirst, StatusTypes::CommandMode);
        QCOMPARE(c.written(), written);
        QCOMPARE(c.st().LinkSession->Status, qint16(StatusTypes::CommandMode));
        QVERIFY(c.st().proto.InputBuffer.isEmpty());
        QVERIFY(!c.st().FrameTimer().isRunning());
        QVERIFY(c.st().LineTimer().isRunning());
        QCOMPARE(c.st().Transfer.Direction, 0);
        QVERIFY(c.st().Transfer.FilePath.isEmpty());
        QCOMPARE(int(c.st().proto.MoreFiles), 0);
        QCOMPARE(c.st().proto.RemoteFileCount, 0);
        QCOMPARE(int(c.st().link.RingCount), 0);
    }

    void unansweredOfferTimesOutAfterTenSeconds()
    {
        Call c(StatusTypes::WaitConfirmationSend);
        c.st().LineTimer().start(100);
        // After 10000 ms, a hundred ticks, the limit is reached but not exceeded, so nothing is
        // written; the next 100 ms tick ends the wait.
        c.t.clock->advance(10000);
        QCOMPARE(c.written(), QByteArray());
        c.t.clock->advance(100);
        QCOMPARE(c.written(), QByteArray("\r\nERROR: WAIT_TIMEOUT\r\nCOMMAND:"));
        QCOMPARE(c.st().LinkSession->Status, qint16(StatusTypes::CommandMode));
    }

    void answerRestartsTheOfferWait()
    {
        Call c(StatusTypes::WaitConfirmationSend);
        c.st().LineTimer().start(100);
        c.t.clock->advance(9000);
        c.t.serial->feed("X", false);  // an incomplete answer still counts as an answer
        // This tick, at 9100 ms, picks up the "X" and starts the wait afresh. A further 9900 ms
        // stays within the limit although 19000 ms have passed in all; 200 ms more makes 10100
        // since the answer and the timeout comes.
        c.t.clock->advance(100);
        c.t.clock->advance(9900);
        QCOMPARE(c.written(), QByteArray());
        c.t.clock->advance(200);
        QVERIFY(c.written().contains("WAIT_TIMEOUT"));
    }

    // Before a session a failure answer ends this station's own dial, or the call whose CONNECT
    // came with it; on the answering side it is otherwise the modem's word on the last call,
    // whose end the carrier drop took, and must not turn away a caller ringing meanwhile.
    void failureAnswers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("state");  // "dialling", "answering" (no session) or "session"
        QTest::addColumn<bool>("hangsUp");
        QTest::newRow("busy while dialling") << "ATDT555\r\r\nBUSY\r\n"
                                             << "dialling" << true;
        QTest::newRow("no dialtone") << "NO DIALTONE"
                                     << "dialling" << true;
        QTest::newRow("delayed") << "\r\nDELAYED\r\n"
                                 << "dialling" << true;
        QTest::newRow("no carrier while dialling") << "\r\nNO CARRIER\r\n"
                                                   << "dialling" << true;
        QTest::newRow("word inside a chunk before the session") << "XXBUSYXX"
                                                                << "dialling" << true;
        QTest::newRow("ring is no failure") << "\r\nRING\r\n"
                                            << "answering" << false;
        QTest::newRow("an earlier call's no carrier, then a new call")
            << "\r\nNO CARRIER\r\n\r\nRING\r\n\r\nCONNECT 9600\r\n"
            << "answering" << false;
        QTest::newRow("an earlier call's no carrier as a caller rings") << "\r\nNO CARRIER\r\n\r\nRING\r\n"
                                                                        << "answering" << false;
        QTest::newRow("an earlier call's no carrier alone") << "\r\nNO CARRIER\r\n"
                                                            << "answering" << false;
        QTest::newRow("no carrier right after the connect, dialled") << "\r\nCONNECT 9600\r\n\r\nNO CARRIER\r\n"
                                                                     << "dialling" << true;
        QTest::newRow("no carrier right after the connect, answered") << "\r\nCONNECT 9600\r\n\r\nNO CARRIER\r\n"
                                                                      << "answering" << true;
        QTest::newRow("no carrier on its own line in a session") << "\r\nNO CARRIER\r\n"
                                                                 << "session" << true;
        QTest::newRow("file name with the word in a session") << "GETFILE BUSY.TXT\r"
                                                              << "session" << false;
        QTest::newRow("command ending in the word in a session") << "DIR NO CARRIER2\r"
                                                                 << "session" << false;
    }
    void failureAnswers()
    {
        QFETCH(QString, text);
        QFETCH(QString, state);
        QFETCH(bool, hangsUp);
        const bool session = state == QLatin1String("session");
        Call c(StatusTypes::CommandMode,
               state == QLatin1String("dialling") ? StatusTypes::Client : StatusTypes::Server);
        if (!session)
            c.st().LinkSession.reset();
        c.st().LineTimer().start(100);
        QCOMPARE(c.st().dialer().CheckErrorBeforeCD(text.toLatin1()), hangsUp);
        const QByteArray out = c.written();
        QCOMPARE(out.contains("END\rATH\r"), hangsUp);
        QCOMPARE(c.st().LinkSession == nullptr, hangsUp || !session);
        bool eventSeen = false;
        for (const auto& e : c.t.messenger.events)
            if (e.type == StatusTypes::Ring && e.descrEn == QStringLiteral("ERROR RING: ") + text
                && e.descrRu == QStringLiteral("Ошибка: ") + text)
                eventSeen = true;
        QCOMPARE(eventSeen, hangsUp);
        if (hangsUp)
            QVERIFY(!c.st().LineTimer().isRunning());
    }

    // A command line is answered when its end arrives; a line still being typed is collected
    // by the 100 ms tick as before.
    void completeLineIsReadWhenItArrives_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<bool>("tickBetween");
        QTest::addColumn<QByteArray>("answerStart");
        QTest::newRow("CR ends it") << QByteArray("CURD") << QByteArray("IR\r") << false << QByteArray("CURDIR\r");
        QTest::newRow("LF ends it") << QByteArray("CURD") << QByteArray("IR\n") << false << QByteArray("CURDIR\n");
        QTest::newRow("ESC is STOP") << QByteArray("CURD") << QByteArray("\x1b") << false
                                     << QByteArray("CURD\r\nCOMMAND:");
        QTest::newRow("a tick between") << QByteArray("CURD") << QByteArray("IR\r") << true << QByteArray("IR\r");
    }
    void completeLineIsReadWhenItArrives()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(bool, tickBetween);
        QFETCH(QByteArray, answerStart);
        ServerCall c;
        c.logon();
        c.t.serial->feed(first);  // with the data event
        QCOMPARE(c.out(), QByteArray());
        if (tickBetween) {
            c.t.clock->advance(c.st().LineTimerInterval);
            QCOMPARE(c.out(), first);  // the tick echoes the partial line
        }
        c.t.serial->feed(second);
        const QByteArray answer = c.out();
        QVERIFY2(answer.startsWith(answerStart) && answer.endsWith("COMMAND:"), answer.constData());
        c.t.clock->advance(c.st().LineTimerInterval);
        QCOMPARE(c.out(), QByteArray());
    }

    void failureAnswerSendsTheRunningTaskBack_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("tries");
        QTest::newRow("busy counts as a try") << "BUSY" << 2;
        QTest::newRow("delayed does not") << "DELAYED" << 1;
    }
    void failureAnswerSendsTheRunningTaskBack()
    {
        QFETCH(QString, answer);
        QFETCH(int, tries);
        Call c(StatusTypes::CommandMode, StatusTypes::Client);  // the task's dial is out
        c.st().LinkSession.reset();
        Tasks& tasks = c.st().sheduler().tasks();
        tasks.Add(c.t.clock->now(), int(TaskTypes::Ring), QStringLiteral("ivan"));
        std::shared_ptr<Task> task = tasks.shared(tasks.Count());
        task->setStatus(RunTypes::Running);
        task->setCountTry(2);
        c.st().sheduler().setCurrentTask(task);
        QVERIFY(c.st().dialer().CheckErrorBeforeCD(("\r\n" + answer + "\r\n").toLatin1()));
        QCOMPARE(task->Status(), RunTypes::Wait);
        QCOMPARE(int(task->CountTry()), tries);
    }

    // Silence brings a single CR at 20 s and nothing more up to 60 s. The check at 70 s is the
    // first past the limit: it writes the timeout line, hangs up and ends the session.
    void silentPeerIsNudgedThenDropped()
    {
        Call c;
        c.st().InactivityTimer().start(Station::InactivityTimerInterval);
        c.t.clock->advance(10000);
        QCOMPARE(c.written(), QByteArray());
        c.t.clock->advance(10000);
        QCOMPARE(c.written(), QByteArray("\r"));
        c.t.clock->advance(40000);  // 60 s: the limit is reached, not yet passed
        QCOMPARE(c.written(), QByteArray());
        QVERIFY(c.st().LinkSession);
        c.t.clock->advance(10000);
        const QByteArray out = c.written();
        QVERIFY(out.startsWith("INACTIVITY_TIMEOUT\r"));
        QVERIFY(out.contains("END\rATH\r"));
        QVERIFY(!c.st().LinkSession);
    }

    // Once logged on, line ends and the prompt (what answers the watchdog's own CR) are no sign
    // of life: two idle stations would keep each other's call up for ever.
    void receivedChunkRestartsTheWatchdog_data()
    {
        QTest::addColumn<QByteArray>("chunk");
        QTest::addColumn<bool>("restarts");
        QTest::newRow("a command") << QByteArray("FILES /CNT\r") << true;
        QTest::newRow("a line end") << QByteArray("\r") << false;
        QTest::newRow("CR LF") << QByteArray("\r\n") << false;
        QTest::newRow("the prompt after the echo") << QByteArray("\r\rCOMMAND:") << false;
    }

    void receivedChunkRestartsTheWatchdog()
    {
        QFETCH(QByteArray, chunk);
        QFETCH(bool, restarts);
        Call c;
        // Logged on: a call that never logs on ends at its own limit, traffic or not.
        c.st().proto.LoggedOn = true;
        c.st().InactivityTimer().start(Station::InactivityTimerInterval);
        c.t.clock->advance(50000);
        c.t.serial->feed(chunk, false);
        c.st().lineLayer().OnLineTimer();
        QCOMPARE(c.st().proto.InactivityCounter, restarts ? 0 : 50000);
        c.written();
        c.t.clock->advance(20000);
        const QByteArray out = c.written();
        if (restarts)
            QVERIFY2(out.endsWith("\r") && !out.contains("INACTIVITY_TIMEOUT"), out.constData());
        else
            QVERIFY2(out.contains("INACTIVITY_TIMEOUT\r") && !c.st().LinkSession, out.constData());
    }

    // With the data event missed and the line timer idle, the byte would lie unread. The
    // watchdog's check finds it and starts the line timer, which then collects it.
    void watchdogPicksUpMissedData()
    {
        Call c;
        c.t.serial->feed("x", false);
        c.st().InactivityTimer().start(Station::InactivityTimerInterval);
        c.t.clock->advance(10000);
        QVERIFY(c.st().LineTimer().isRunning());
    }
};

// The test needs an event loop but no windows. The moc output is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestLineLayer)
#include "test_linelayer.moc"
