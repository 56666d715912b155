#include "automation/Sheduler.h"
#include "automation/Task.h"
#include "automation/Tasks.h"
#include "protocol/ServerCall.h"

#include <QTest>

using namespace nelk;
using namespace nelk::test;

class TestServerSession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void logonDialogue()
    {
        ServerCall c;
        c.t.terminal->visible = true;
        c.connect();
        QCOMPARE(c.out(), QByteArray("Lindorel v 1.0.0\r\nUSER:"));
        QVERIFY(c.sawEvent(StatusTypes::Connect, 4, "Connect", QStringLiteral("Установлена связь")));
        c.say("ivan\r");
        QCOMPARE(c.out(), QByteArray("ivan\rPASSWORD:"));
        c.say("secret\r");
        QCOMPARE(c.out(), QByteArray("******\rCOMMAND:"));
        QCOMPARE(c.status(), qint32(StatusTypes::CommandMode));
        QVERIFY(c.st().proto.LoggedOn);
        QVERIFY(c.sawEvent(StatusTypes::LogOn, 1, "USERNAME: ivan"));
        QVERIFY(
            c.sawEvent(StatusTypes::LogOn, 2, "PASSWORD: ******", QStringLiteral("Аудентификация, пароль: ******")));
        QVERIFY(c.sawEvent(StatusTypes::LogOn, 3, "LOGON COMPLETE ivan"));
        for (const auto& e : c.t.messenger.events)
            QVERIFY(!e.descrEn.contains("secret") && !e.descrRu.contains("secret"));
        QVERIFY(!c.t.readFile("comm.log").contains("secret"));
        QVERIFY(!c.t.terminal->text().contains("secret"));
        QVERIFY(c.t.terminal->text().contains("ivan"));
        // Registered: the dated session folders exist.
        QVERIFY(!c.sessionId().isEmpty());
        QVERIFY(QDir(c.userFolder() + "/InBox/" + c.sessionId()).exists());
        QVERIFY(QDir(c.userFolder() + "/Sent/" + c.sessionId()).exists());
    }

    void logonAttempts_data()
    {
        QTest::addColumn<QList<QByteArray>>("lines");  // name, password, name, password, ...
        QTest::addColumn<QByteArray>("lastReply");
        QTest::addColumn<bool>("loggedOn");
        QTest::addColumn<bool>("hungUp");
        QTest::newRow("blanks around name and password")
            << QList<QByteArray>{" ivan ", " secret "} << QByteArray("COMMAND:") << true << false;
        QTest::newRow("name in another case")
            << QList<QByteArray>{"IVAN", "secret"} << QByteArray("USER:") << false << false;
        QTest::newRow("another user's password")
            << QList<QByteArray>{"ivan", "pw2"} << QByteArray("USER:") << false << false;
        QTest::newRow("right at the third attempt")
            << QList<QByteArray>{"ivan", "a", "ivan", "b", "ivan", "secret"} << QByteArray("COMMAND:") << true << false;
        QTest::newRow("third wrong password") << QList<QByteArray>{"ivan", "a", "x", "b", "petr", "c"}
                                              << QByteArray("\xcf\xcd\xd5\r\nEND\rATH\r") << false << true;
    }
    void logonAttempts()
    {
        QFETCH(QList<QByteArray>, lines);
        QFETCH(QByteArray, lastReply);
        QFETCH(bool, loggedOn);
        QFETCH(bool, hungUp);
        ServerCall c;
        c.connect();
        QByteArray reply;
        for (const QByteArray& l : lines) {
            c.say(l + "\r");
            c.t.clock->advance(3000);  // a wrong password is answered after the delay
            reply = c.out();
        }
        QVERIFY2(reply.endsWith(lastReply), reply.constData());
        QCOMPARE(c.st().proto.LoggedOn, loggedOn);
        QCOMPARE(c.st().LinkSession == nullptr, hungUp);
        if (hungUp) {
            QVERIFY(c.sawEvent(StatusTypes::Error, 0, "LOGON ERROR petr"));
            // A refused call leaves no session folders.
            for (const QString& user : {QStringLiteral("ivan"), QStringLiteral("petr")})
                QCOMPARE(QDir(c.userFolder(user) + "/InBox").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 0);
        }
    }

    // Connecting is not yet the task's errand: its exchange's ending fulfils it.
    void connectionKeepsTheTaskThatPlacedTheCall()
    {
        ServerCall c;
        Tasks& tasks = c.st().sheduler().tasks();
        tasks.Add(c.t.clock->now(), int(TaskTypes::Ring), QStringLiteral("ivan"));
        // The list counts from 1, so the index Count() is the task just added.
        std::shared_ptr<Task> task = tasks.shared(tasks.Count());
        task->setStatus(RunTypes::Running);
        c.st().sheduler().setCurrentTask(task);
        c.st().userData().setCurrentUser(c.st().userData().Users()->GetUserFromName("ivan"));
        // A number left by an earlier callback request. Connecting has to clear it, or the next
        // call to ivan would go to that number again.
        c.st().userData().currentUserPeek()->CallBackPhone = QStringLiteral("555");
        c.connect();
        QVERIFY(!task->FulFilled());
        // The same task object must stay current through the connection, still unfulfilled, while
        // the timer stands still for the length of the call.
        QCOMPARE(c.st().sheduler().CurrentTask(), task);
        QVERIFY(!c.st().TickTimer().isRunning());
        QVERIFY(c.st().userData().Users()->GetUserFromName("ivan")->CallBackPhone.isEmpty());
    }

    void typedAheadPasswordIsMasked_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QByteArray>("seen");
        QTest::newRow("name and password in one chunk")
            << QList<QByteArray>{"ivan\rsecret\r"} << QByteArray("ivan\r******\rPASSWORD:COMMAND:");
        QTest::newRow("with CR LF line ends")
            << QList<QByteArray>{"ivan\r\nsecret\r\n"} << QByteArray("ivan\r\n******\r\nPASSWORD:COMMAND:");
        QTest::newRow("password and a command")
            << QList<QByteArray>{"ivan\r", "secret\rFILES /CNT\r"}
            << QByteArray("ivan\rPASSWORD:******\rFILES /CNT\rCOMMAND:0\r\nCOMMAND:");
    }
    void typedAheadPasswordIsMasked()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QByteArray, seen);
        ServerCall c;
        c.t.terminal->visible = true;
        c.connect();
        c.out();
        for (const QByteArray& chunk : chunks)
            c.say(chunk);
        QCOMPARE(c.out(), seen);
        QVERIFY(c.st().proto.LoggedOn);
        QVERIFY(!c.t.terminal->text().contains("secret"));
    }

    // A script types its first commands behind the password without waiting for "COMMAND:":
    // the logon's delay holds them, and they are served once it has answered. Chunks are read
    // one second apart, so all but the first arrive while the answer is held back.
    void typedAheadCommandsAfterTheLogonDelay_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("loggedOn");
        QTest::newRow("all in one read") << QList<QByteArray>{"ivan\rsecret\rFILES /CNT\r"}
                                         << QByteArray("COMMAND:0\r\nCOMMAND:") << true;
        QTest::newRow("two commands in one read")
            << QList<QByteArray>{"ivan\rsecret\rFILES /CNT\rFILES\r"}
            << QByteArray("COMMAND:0\r\nCOMMAND:NO_FILES\r\n\r\nCOMMAND:") << true;
        QTest::newRow("command in the next read")
            << QList<QByteArray>{"ivan\rsecret\r", "FILES /CNT\r"} << QByteArray("COMMAND:0\r\nCOMMAND:") << true;
        QTest::newRow("command cut across reads")
            << QList<QByteArray>{"ivan\rsecret\rFIL", "ES /C", "NT\r"} << QByteArray("COMMAND:0\r\nCOMMAND:") << true;
        QTest::newRow("CR LF line ends") << QList<QByteArray>{"ivan\r\nsecret\r\nFILES /CNT\r\n"}
                                         << QByteArray("COMMAND:0\r\nCOMMAND:") << true;
        // What follows a wrong password is the next name, never a command.
        QTest::newRow("wrong password") << QList<QByteArray>{"ivan\rguess\rFILES /CNT\r"}
                                        << QByteArray("USER:PASSWORD:") << false;
    }
    void typedAheadCommandsAfterTheLogonDelay()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QByteArray, answer);
        QFETCH(bool, loggedOn);
        ServerCall c;
        c.t.writeFile("NELK.ini", "[Security]\r\nLogonFailDelay=3\r\n");
        c.connect();
        c.out();
        for (qsizetype i = 0; i < chunks.size(); ++i) {
            if (i > 0)
                c.t.clock->advance(1000);
            c.say(chunks.at(i));
        }
        c.t.clock->advance(2999 - 1000 * (chunks.size() - 1));
        const QByteArray echoed = c.out();
        QVERIFY2(!echoed.contains("COMMAND:") && !echoed.contains("USER:"), echoed.constData());
        QVERIFY(!echoed.contains("secret") && !echoed.contains("guess"));
        c.t.clock->advance(1);
        QCOMPARE(c.out(), answer);
        QCOMPARE(c.st().proto.LoggedOn, loggedOn);
        QCOMPARE(c.sawEvent(StatusTypes::LogOn, 1, "USERNAME: FILES /CNT"), !loggedOn);
    }

    // A caller who writes as soon as the line is up: his lines come in the chunk of the modem's
    // CONNECT report and are taken as if he had waited for "USER:", the password masked on
    // the line and in the Terminal window. Bytes no typist sends (a TLS hello) are not his.
    void callerWritesWithTheConnectReport_data()
    {
        QTest::addColumn<QByteArray>("behind");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("logon and a command") << QByteArray("ivan\rsecret\rFILES /CNT\r")
                                             << QByteArray("ivan\r******\rFILES /CNT\rPASSWORD:COMMAND:0\r\nCOMMAND:");
        QTest::newRow("a TLS hello") << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfcivan\r") << QByteArray();
    }
    void callerWritesWithTheConnectReport()
    {
        QFETCH(QByteArray, behind);
        QFETCH(QByteArray, answer);
        ServerCall c;
        c.t.terminal->visible = true;
        c.connect("\r\nCONNECT 9600\r\n" + behind);
        QCOMPARE(c.out(), "Lindorel v 1.0.0\r\nUSER:" + answer);
        QCOMPARE(c.st().proto.LoggedOn, !answer.isEmpty());
        QCOMPARE(c.sawEvent(StatusTypes::LogOn, 1, "USERNAME: ivan"), !answer.isEmpty());
        QVERIFY(c.t.terminal->text().contains("CONNECT 9600"));
        QVERIFY(!c.t.terminal->text().contains("secret"));
    }

    void splitConnectReportIsNotTakenForTheName()
    {
        ServerCall c;
        // The mode and the carrier are set by hand, so that the connect report can be fed in
        // pieces cut at awkward places.
        c.st().link.LinkMode = StatusTypes::Server;
        c.t.serial->setCarrier(true, false);
        c.say("\r\nCONN");
        c.say("ECT 96");
        // The session opens as soon as CONNECT and the start of the speed are in. The rest of that
        // line, \"00\" and its CR LF, arrives with the session already open and must be swallowed,
        // or \"00\" would be taken as the user name.
        QVERIFY(c.st().LinkSession);
        c.say("00\r");
        c.say("\n");
        c.say("ivan\r");
        QVERIFY(c.out().endsWith("ivan\rPASSWORD:"));
        QCOMPARE(c.st().proto.EnteredUserName, QStringLiteral("ivan"));
    }

    void callingSideReadsAGreetingThatCameWithConnect()
    {
        ServerCall c;
        c.st().userData().setCurrentUser(c.st().userData().Users()->GetUserFromName("ivan"));
        c.st().link.LinkMode = StatusTypes::Client;
        c.t.serial->setCarrier(true, false);
        // The far side's greeting shares a chunk with the connect report. What follows the report
        // line has to reach the new session, which finds the USER: prompt in it and answers with
        // the current user's name.
        c.say("\r\nCONNECT 9600\r\nLindorel v 1.0.0\r\nUSER:");
        QVERIFY(c.st().LinkSession);
        QCOMPARE(c.out(), QByteArray("ivan\r"));
    }

    void logoffAndLogonAsAnother()
    {
        // logoff ends the user's logon but not the call: the caller is back at USER: on the same
        // line, no user is current, and another name can log on without dialling again. Commands
        // are accepted in lower case too.
        ServerCall c;
        c.logon();
        c.say("logoff\r");
        QCOMPARE(c.out(), QByteArray("logoff\rUSER:"));
        QVERIFY(c.sawEvent(StatusTypes::LogOn, 0, "LOGOFF", QStringLiteral("ДЕАудентификация")));
        QVERIFY(!c.st().userData().currentUserPeek());
        c.say("petr\r");
        c.say("pw2\r");
        QVERIFY(c.out().endsWith("COMMAND:"));
        QCOMPARE(c.st().userData().currentUserPeek()->UserName(), QStringLiteral("petr"));
    }

    void endAnswersThenHangsUpAndCleansUp()
    {
        ServerCall c;
        c.logon();
        // Taken while the call is up, since the folders are looked for after the hang-up, when
        // LinkSession is gone.
        const QString id = c.sessionId();
        c.say("END\r");
        // Three parts in a row: the echo of the command, the OK answer, then END for the other
        // side and ATH, the modem's hang-up command.
        QCOMPARE(c.out(), QByteArray("END\rOK\r\nEND\rATH\r"));
        QVERIFY(!c.st().LinkSession);
        QVERIFY(c.sawEvent(StatusTypes::CommandRun, 12, "END", QStringLiteral("Разрыв связи")));
        QVERIFY(!QDir(c.userFolder() + "/InBox/" + id).exists());
        QVERIFY(!QDir(c.userFolder() + "/Sent/" + id).exists());
    }

    void endKeepsFoldersThatHoldFiles()
    {
        ServerCall c;
        c.logon();
        const QString id = c.sessionId();
        // Only the InBox folder gets a file. At the end of the call the two folders are judged
        // separately: InBox stays with its file, while the empty Sent folder of the same session
        // is removed.
        c.put(c.userFolder() + "/InBox/" + id + "/GOT.TXT", "x");
        c.say("exit now\r");
        QVERIFY(!c.st().LinkSession);
        QVERIFY(QFile::exists(c.userFolder() + "/InBox/" + id + "/GOT.TXT"));
        QVERIFY(!QDir(c.userFolder() + "/Sent/" + id).exists());
    }

    void disabledClosesThePort()
    {
        ServerCall c;
        c.logon();
        c.say("DISABLED\r");
        // Starts like a plain END with answer and hang-up; the difference is that the port is
        // closed as well. The answer must be out before that, as nothing can be sent through a
        // closed port.
        QVERIFY(c.out().startsWith("DISABLED\rOK\r\nEND\rATH\r"));
        QVERIFY(!c.st().LinkSession);
        QVERIFY(!c.t.serial->portOpen());
    }

    void callBack_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QString>("parameter");  // "" = refused
        QTest::addColumn<QString>("phone");
        QTest::newRow("the logged-on user") << QByteArray("CALLBACK") << "ivan"
                                            << "";
        QTest::newRow("without sending") << QByteArray("callback /ns") << "ivan /NS"
                                         << "";
        QTest::newRow("another user by name, case kept") << QByteArray("CALLBACK petr") << "petr"
                                                         << "";
        QTest::newRow("a number once") << QByteArray("CALLBACK PHONE=5551234 /NS") << "ivan /NS"
                                       << "5551234";
        QTest::newRow("unknown user") << QByteArray("CALLBACK PETR") << ""
                                      << "";
    }
    void callBack()
    {
        QFETCH(QByteArray, command);
        QFETCH(QString, parameter);
        QFETCH(QString, phone);
        ServerCall c;
        c.logon();
        const int before = c.st().sheduler().tasks().Count();
        c.say(command + "\r");
        const QByteArray reply = c.out().mid(command.size() + 1);
        if (parameter.isEmpty()) {
            QCOMPARE(reply, QByteArray("BAD_USERNAME>PETR\r\r\nCOMMAND:"));
            QCOMPARE(c.st().sheduler().tasks().Count(), before);
            QVERIFY(c.st().LinkSession);
            return;
        }
        QVERIFY(reply.startsWith("OK\rEND\rATH\r"));
        QVERIFY(!c.st().LinkSession);
        QCOMPARE(c.st().sheduler().tasks().Count(), before + 1);
        const Task& task = c.st().sheduler().tasks().at(before + 1);
        QCOMPARE(task.Parameter(), parameter);
        QCOMPARE(task.Description(), QStringLiteral("CALLBACK"));
        QCOMPARE(int(task.TaskType()), int(TaskTypes::Ring));
        QVERIFY(c.st().TickTimer().isRunning());
        QCOMPARE(c.st().userData().Users()->GetUserFromName("ivan")->CallBackPhone, phone);
    }
};

QTEST_GUILESS_MAIN(TestServerSession)
#include "test_serversession.moc"
