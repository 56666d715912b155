#include "protocol/LineIntake.h"
#include "protocol/ServerCall.h"
#include "store/clsLog.h"

#include <QTest>

using namespace nelk;
using namespace nelk::test;

namespace {

int eventsOfType(const ServerCall& c, qint16 type, const QString& start)
{
    int n = 0;
    for (const auto& e : c.t.messenger.events)
        if (e.type == type && e.descrEn.startsWith(start))
            ++n;
    return n;
}

}  // namespace

// The caller's text as the answering side takes it in: echo, masking and the line cap.
class TestLineIntake : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Whatever the line ends and corrections, no password typed at "PASSWORD:" is echoed,
    // shown in the Terminal window or logged; ivan/secret and petr/pw2 are the users.
    void passwordNeverEchoed_data()
    {
        QTest::addColumn<QByteArray>("chunk");
        QTest::addColumn<QByteArray>("echo");  // empty: not compared
        QTest::addColumn<bool>("loggedOn");
        QTest::newRow("CR CR is one line end")
            << QByteArray("ivan\r\rsecret\r") << QByteArray("ivan\r\r******\r") << true;
        QTest::newRow("LF LF is one line end")
            << QByteArray("ivan\n\nsecret\n") << QByteArray("ivan\n\n******\n") << true;
        QTest::newRow("CR CR LF is one line end")
            << QByteArray("ivan\r\r\nsecret\r") << QByteArray("ivan\r\r\n******\r") << true;
        QTest::newRow("second try typed ahead")
            << QByteArray("ivan\rsecrex\rivan\rsecret\r") << QByteArray("ivan\r******\rivan\r******\r") << true;
        QTest::newRow("corrected password")
            << QByteArray("ivan\rsecrex\bt\r") << QByteArray("ivan\r******\b*\r") << true;
        // The backspace erases the line end: one password line "secret" across it.
        QTest::newRow("backspace joins the lines")
            << QByteArray("ivan\rsec\r\bret\r") << QByteArray("ivan\r***\r\b***\r") << true;
        QTest::newRow("logoff and another logon typed ahead")
            << QByteArray("ivan\rsecret\rLOGOFF\rpetr\rpw2\r") << QByteArray("ivan\r******\rLOGOFF\rpetr\r***\r")
            << true;
        QTest::newRow("ESC after the password") << QByteArray("ivan\rsecret\x1b") << QByteArray() << false;
        // However line ends are spelt, and wherever a pause ("|": a read of its own) falls, an
        // empty line is no name and no password, so the password stays in its place.
        QTest::newRow("CR LF CR") << QByteArray("ivan\r\n\rsecret\r") << QByteArray("ivan\r\n\r******\r") << true;
        QTest::newRow("LF CR LF LF") << QByteArray("ivan\n\r\n\nsecret\n") << QByteArray("ivan\n\r\n\n******\n")
                                     << true;
        QTest::newRow("CR LF CR LF") << QByteArray("ivan\r\n\r\nsecret\r\n") << QByteArray("ivan\r\n\r\n******\r\n")
                                     << true;
        QTest::newRow("CR, pause, LF") << QByteArray("ivan\r|\nsecret\r") << QByteArray("ivan\r\n******\r") << true;
        QTest::newRow("CR LF, pause, CR")
            << QByteArray("ivan\r\n|\rsecret\r") << QByteArray("ivan\r\n\r******\r") << true;
        QTest::newRow("CR, pause, LF CR, pause")
            << QByteArray("ivan\r|\n\r|secret\r") << QByteArray("ivan\r\n\r******\r") << true;
        QTest::newRow("LF, pause, CR") << QByteArray("ivan\n|\rsecret\n") << QByteArray("ivan\n\r******\n") << true;
        QTest::newRow("empty lines before the name")
            << QByteArray("\r\n\r\nivan\r\n\rsecret\r") << QByteArray("\r\n\r\nivan\r\n\r******\r") << true;
        QTest::newRow("every byte apart")
            << QByteArray("i|v|a|n|\r|\n|\r|s|e|c|r|e|t|\r") << QByteArray("ivan\r\n\r******\r") << true;
        QTest::newRow("wrong, then CR LF CR after each line")
            << QByteArray("ivan\r\n\rsecrex\r\n\r|ivan\r\n\rsecret\r\n\r") << QByteArray("ivan\r\n\r******\r\n\r")
            << true;
        QTest::newRow("blank password line")
            << QByteArray("ivan\r  \rsecret\r") << QByteArray("ivan\r**\r******\r") << true;
        QTest::newRow("backspaced password line")
            << QByteArray("ivan\rx\b\rsecret\r") << QByteArray("ivan\r*\b\r******\r") << true;
    }
    void passwordNeverEchoed()
    {
        QFETCH(QByteArray, chunk);
        QFETCH(QByteArray, echo);
        QFETCH(bool, loggedOn);
        ServerCall c;
        c.t.terminal->visible = true;
        c.st().rodi().LogFile().setEnabled(true);
        c.connect();
        c.out();
        for (const QByteArray& read : chunk.split('|'))
            c.say(read);
        const QByteArray seen = c.out();
        QByteArray echoed = seen;  // a pause lets a prompt in between
        for (const char* prompt : {"PASSWORD:", "USER:", "COMMAND:"})
            echoed.replace(prompt, "");
        if (!echo.isEmpty())
            QVERIFY2(echoed.startsWith(echo), seen.constData());
        QCOMPARE(c.st().proto.LoggedOn, loggedOn);
        for (const char* password : {"secret", "secre", "pw2", "ret"}) {
            QVERIFY2(!seen.contains(password), seen.constData());
            QVERIFY(!c.t.terminal->text().contains(QLatin1String(password)));
            QVERIFY(c.t.readFile("comm.log").contains("USERNAME: "));
            QVERIFY(!c.t.readFile("comm.log").contains(password));
            for (const auto& e : c.t.messenger.events)
                QVERIFY(!e.descrEn.contains(QLatin1String(password)));
        }
    }

    // Backspaces take their characters back one by one in a single pass; a long correction
    // leaves exactly the line it should.
    void longCorrection()
    {
        ServerCall c;
        c.logon();
        const int n = 60000;
        c.say(QByteArray(n, 'x') + QByteArray(n, '\b') + "CURDIR\r");
        const QByteArray seen = c.out();
        QVERIFY(seen.startsWith(QByteArray(n, 'x') + QByteArray(n, '\b') + "CURDIR\r"));
        QVERIFY2(seen.endsWith("CURDIR\r./ivan/OutBox\r\n\r\nCOMMAND:"), seen.right(100).constData());
        QVERIFY(!seen.contains("UNKNOUN_COMMAND"));
    }

    // A line past its cap is discarded, reported once and answered as an unknown command;
    // the buffer never holds more than the cap, whatever the chunks; the next line is served.
    void overlongLine_data()
    {
        QTest::addColumn<int>("chunkSize");
        QTest::newRow("one chunk") << 0;
        QTest::newRow("chunks of 999") << 999;
    }
    void overlongLine()
    {
        QFETCH(int, chunkSize);
        ServerCall c;
        c.logon();
        const QByteArray stream = "GETFILE " + QByteArray(LineIntake::CommandCap + 5000, 'A') + "\rDATE\r";
        qsizetype most = 0;
        for (qsizetype at = 0; at < stream.size(); at += chunkSize ? chunkSize : stream.size()) {
            c.say(stream.mid(at, chunkSize ? chunkSize : stream.size()));
            most = std::max(most, c.st().proto.InputBuffer.size());
        }
        QVERIFY(most <= LineIntake::CommandCap + 1);
        const QByteArray seen = c.out();
        QVERIFY(seen.startsWith("GETFILE " + QByteArray(LineIntake::CommandCap - 8, 'A') + "\rDATE\rUNKNOUN"));
        QVERIFY(seen.contains("\rUNKNOUN_COMMAND>GETFILE " + QByteArray(56, 'A') + "\r\nCOMMAND:"));
        QVERIFY(!seen.contains("FILE="));
        QVERIFY(!seen.contains("BAD_FILENAME"));
        QCOMPARE(eventsOfType(c, StatusTypes::Error, "LINE TOO LONG"), 1);
        QVERIFY(seen.endsWith("\r\nCOMMAND:"));
        QVERIFY(seen.contains(c.st().timers().now().toString("dd.MM.yyyy").toLatin1()));
        QVERIFY(c.st().proto.InputBuffer.isEmpty());
    }

    // Before logon a user name is held to a few hundred characters; the name that came whole
    // is asked for its password as before.
    void overlongNameBeforeLogon()
    {
        ServerCall c;
        c.connect();
        c.out();
        c.say(QByteArray(100000, 'n'));
        QVERIFY(c.st().proto.InputBuffer.size() <= LineIntake::LogonCap + 1);
        c.say("\r");
        const QByteArray seen = c.out();
        QCOMPARE(seen, QByteArray(LineIntake::LogonCap, 'n') + "\rPASSWORD:");
        c.say("x\rivan\rsecret\r");
        c.t.clock->advance(3000);
        QVERIFY(c.st().proto.LoggedOn);
    }

    // The splitter cuts one or two lines before "b" by its rule; the line between is empty,
    // no name, so "b" is the password in every case and masked.
    void emptyLinesKeepThePasswordInPlace_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("linesBefore");
        QTest::newRow("CR") << "a\rb" << 1;
        QTest::newRow("CR CR") << "a\r\rb" << 1;
        QTest::newRow("LF LF") << "a\n\nb" << 1;
        QTest::newRow("CR LF CR") << "a\r\n\rb" << 2;
        QTest::newRow("LF CR LF LF") << "a\n\r\n\nb" << 2;
        QTest::newRow("CR LF CR LF CR") << "a\r\n\r\n\rb" << 3;
    }
    void emptyLinesKeepThePasswordInPlace()
    {
        QFETCH(QString, text);
        QFETCH(int, linesBefore);
        QString buffer = text;
        int cut = 0;
        while (LineLayer::CutCommandLine(buffer))
            ++cut;
        QCOMPARE(cut, linesBefore);
        QCOMPARE(buffer, QStringLiteral("b"));
        LineIntake::Start start;
        start.role = LineIntake::Role::Name;
        const LineIntake::Result r = LineIntake::take(QString(), text, start, {});
        QVERIFY(r.echo.startsWith(QLatin1Char('a')));
        QVERIFY(r.echo.endsWith(QLatin1Char('*')));
        QCOMPARE(r.buffer, text);
    }

    // A user without a password logs on with an empty line; for any other user the empty
    // line is skipped and the next one is his password.
    void emptyPasswordOnlyForAUserWithout()
    {
        ServerCall c;
        c.st().userData().Add(3, QStringLiteral("guest"), QString());
        c.connect();
        c.say("guest\r");
        c.say("\r");
        QVERIFY(c.st().proto.LoggedOn);
        QVERIFY(c.out().endsWith("COMMAND:"));
    }

    // A caller who sends commands and reads none of the answers: while more than the bound
    // waits to go out, its lines wait unanswered, and they are taken up once half of it has
    // left. A hang-up drops what still waits with the call: the next caller is not answered
    // for it.
    void commandsWaitWhileTheLineIsFull()
    {
        ServerCall c;
        c.logon();
        FakeSerialControl& port = *c.t.serial;
        port.pendingOutput = SerialControl::MaxOutputBacklog + 1;
        c.say("CURDIR\rCURDIR\r");
        QVERIFY(!c.out().contains("OutBox"));
        port.pendingOutput = SerialControl::MaxOutputBacklog / 2 + 1;
        c.t.clock->advance(2000);
        QVERIFY(!c.out().contains("OutBox"));
        port.pendingOutput = SerialControl::MaxOutputBacklog / 2;
        c.t.clock->advance(2000);
        QCOMPARE(c.out().count("./ivan/OutBox\r\n"), 2);

        port.pendingOutput = SerialControl::MaxOutputBacklog + 1;
        c.say("CURDIR\r");
        QVERIFY(!c.out().contains("OutBox"));
        port.setCarrier(false, true);
        QVERIFY(!c.st().LinkSession);
        port.pendingOutput = 0;
        c.t.clock->advance(2000);
        c.logon();
        c.t.clock->advance(2000);
        QVERIFY(!c.out().contains("OutBox"));
        c.say("CURDIR\r");
        QCOMPARE(c.out().count("./ivan/OutBox"), 1);
    }
};

QTEST_GUILESS_MAIN(TestLineIntake)
#include "test_lineintake.moc"
