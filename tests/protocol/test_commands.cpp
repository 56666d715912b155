/*
 * Feeds raw caller bytes to a logged-on server call and compares all that comes back, echo
 * included, with exact expected bytes. The table rows share one body that logs on, sends a chunk
 * and checks that the call is still in command mode. The other tests set the session status, the
 * input buffer or the clock themselves, to show when a line must run once and when it must bring
 * no answer. Reading the output also empties it, so each check sees just what came since the
 * previous one.
 */
#include "protocol/ServerCall.h"

#include <QTest>

using namespace nelk;
using namespace nelk::test;

// The server's command table and what a logged-on caller sees for each kind of line.
class TestCommands : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void lines_data()
    {
        QTest::addColumn<QByteArray>("chunk");
        QTest::addColumn<QByteArray>("seen");  // echo and answers
        QTest::newRow("NULLSTRING in lower case") << QByteArray("nullstring\r") << QByteArray("nullstring\r\r\nCOMMAND:");
        // Blanks alone get just the prompt, without the CR LF that NULLSTRING gets before it.
        QTest::newRow("blank line") << QByteArray("   \r") << QByteArray("   \rCOMMAND:");
        QTest::newRow("bare CR keeps a line alive") << QByteArray("\r") << QByteArray("\rCOMMAND:");
        // A prompt at the head of a line is cut off before the lookup, so COMMAND:foo is answered
        // as FOO; the echo still holds it all.
        QTest::newRow("prompt sent along") << QByteArray("COMMAND:foo\r")
                                           << QByteArray("COMMAND:foo\rUNKNOUN_COMMAND>FOO\r\nCOMMAND:");
        QTest::newRow("CD without its blank") << QByteArray("cdx\r") << QByteArray("cdx\rUNKNOUN_COMMAND>CDX\r\nCOMMAND:");
        QTest::newRow("peer's timeout notice alone") << QByteArray("ERROR: CONFIRM_TIMEOUT\r")
                                                     << QByteArray("ERROR: CONFIRM_TIMEOUT\rCOMMAND:");
        // The notice is cut out up to and including the 0x0F byte. What stood before it (fo) and
        // after it (o) is answered as two separate commands.
        QTest::newRow("text around the peer's notice")
            << QByteArray("fo\r\nERROR: BAD_BEGINNING_FRAMES>10\x0fo\r")
            << QByteArray("fo\r\nERROR: BAD_BEGINNING_FRAMES>10\x0fo\rUNKNOUN_COMMAND>FO\r\nCOMMAND:"
                          "UNKNOUN_COMMAND>O\r\nCOMMAND:");
        // The literal is split after \x1b because d, e and f are hex digits and would be read into
        // the escape. ESC itself is not echoed, and neither abc nor def is answered as a command.
        QTest::newRow("ESC discards the buffer") << QByteArray("abc\x1b" "def\r") << QByteArray("abcdef\r\r\nCOMMAND:");
        // The echo of the whole chunk precedes both answers, and the LF after the last CR does not
        // count as a third line.
        QTest::newRow("two lines in one chunk, in order")
            << QByteArray("FOO\rBAR\r\n") << QByteArray("FOO\rBAR\r\nUNKNOUN_COMMAND>FOO\r\nCOMMAND:UNKNOUN_COMMAND>BAR\r\nCOMMAND:");
        // The backspace is echoed as it came but takes the X out of the buffer: FOX, backspace, O
        // runs as FOO.
        QTest::newRow("corrected while typing") << QByteArray("FOX\bO\r") << QByteArray("FOX\bO\rUNKNOUN_COMMAND>FOO\r\nCOMMAND:");
        QTest::newRow("a file name with BUSY does not hang up")
            << QByteArray("GETFILE BUSY.TXT\r") << QByteArray("GETFILE BUSY.TXT\rBAD_FILENAME>BUSY.TXT\r\nCOMMAND:");
    }
    void lines()
    {
        QFETCH(QByteArray, chunk);
        QFETCH(QByteArray, seen);
        ServerCall c;
        c.logon();
        c.say(chunk);
        QCOMPARE(c.out(), seen);
        QCOMPARE(c.status(), qint32(StatusTypes::CommandMode));
    }

    void unknownCommandEvent()
    {
        ServerCall c;
        c.logon();
        c.say("frobnicate 1\r");
        QVERIFY(c.sawEvent(StatusTypes::CommandRun, 12, "FROBNICATE 1", QStringLiteral("Незнакомая команда")));
    }

    void commandInTwoChunksRunsOnceAtItsLineEnd()
    {
        ServerCall c;
        c.logon();
        QVERIFY(c.st().LineTimer().isRunning());
        c.t.serial->feed("FO", false);
        // FO has no line end yet, so time passing brings nothing beyond its echo.
        c.t.clock->advance(300);
        QCOMPARE(c.out(), QByteArray("FO"));
        c.t.serial->feed("O\r", false);
        c.t.clock->advance(100);
        QCOMPARE(c.out(), QByteArray("O\rUNKNOUN_COMMAND>FOO\r\nCOMMAND:"));
        // A line left in the buffer after it ran would be answered again here.
        c.t.clock->advance(1000);
        QCOMPARE(c.out(), QByteArray());
    }

    void linesInOtherStatusesAreNotCommands_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("frames flowing") << int(StatusTypes::DataMode);
        QTest::newRow("connected, nothing sent yet") << int(StatusTypes::Connect);
    }
    void linesInOtherStatusesAreNotCommands()
    {
        QFETCH(int, status);
        ServerCall c;
        c.logon();
        c.st().LinkSession->Status = status;
        // The call goes straight to the command step, past buffer and timer, so the status alone
        // must keep it silent. In command mode FOO would be answered as an unknown command.
        c.st().lineLayer().DefineCommand(QStringLiteral("FOO"));
        QCOMPARE(c.out(), QByteArray());
        QCOMPARE(c.status(), qint32(status));
    }

    void dataModeChunkIsLeftToTheFrameEngine()
    {
        ServerCall c;
        c.logon();
        c.st().LinkSession->Status = StatusTypes::DataMode;
        c.say("FOO\r");
        QCOMPARE(c.out(), QByteArray());
        // The timer runs after logon, so by the end of a chunk taken in DataMode it must have been
        // stopped.
        QVERIFY(!c.st().LineTimer().isRunning());
    }

    void linesWithoutSessionAreDropped()
    {
        ServerCall c;
        c.logon();
        c.st().LinkSession.reset();
        // A complete line waits in the buffer while the session pointer is empty. Both entry
        // points are called directly, as each must cope without a session.
        c.st().proto.InputBuffer = "FOO\r";
        c.st().lineLayer().ParseCommandsString();
        c.st().lineLayer().DefineCommand("FOO");
        QCOMPARE(c.out(), QByteArray());
    }
};

QTEST_GUILESS_MAIN(TestCommands)
#include "test_commands.moc"
