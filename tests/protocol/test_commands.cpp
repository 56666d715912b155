#include "protocol/ServerCall.h"

#include "link/Extension.h"
#include "link/Frame.h"
#include "link/SequencedFrames.h"

#include <QFileInfo>
#include <QTest>

using namespace nelk;
using namespace nelk::test;

// The server's command table and what a logged-on caller sees for each kind of line.
class TestCommands : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // What the link layer leaves on the line after a transfer (control bytes, a copy of a
    // frame) reaches command mode ahead of the caller's next command; it must not spoil it.
    void linkBytesBeforeACommand_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<bool>("sequenced");
        QTest::newRow("a receiver's idle DLE") << QByteArray("\x10") << false;
        QTest::newRow("a late ACK") << QByteArray("\x06") << false;
        QTest::newRow("a giving-up sender's SI") << QByteArray("\x0f") << false;
        QTest::newRow("the sender's STX") << QByteArray("\x02\x02") << false;
        QTest::newRow("a second copy of a frame") << PackFrame("abc\r\n", FileWhole).Bytes << false;
        QTest::newRow("a copy of an empty file's frame") << PackFrame(QByteArray(), FileEmpty).Bytes << false;
        QTest::newRow("a late sequenced answer") << Seq::answer(Ctl::ACK, 1) + Seq::answer(Ctl::ACK, 1) << true;
        QTest::newRow("a copy of a sequenced frame") << Seq::pack(Seq::Frame{Seq::Last, 0, 0, "abc"}) << true;
    }
    void linkBytesBeforeACommand()
    {
        QFETCH(QByteArray, before);
        QFETCH(bool, sequenced);
        ServerCall clean;
        clean.logon();
        clean.say("FILES /CNT\r");
        const QByteArray expected = clean.out();
        ServerCall c;
        c.logon();
        if (sequenced)
            Ext::setForCall(*c.st().LinkSession, Ext::Agreement{Ext::Crc32 | Ext::Window, 16, 4096});
        c.say(before);
        c.say("FILES /CNT\r");
        QCOMPARE(c.out(), expected);
    }

    // An empty file's frame is complete with its type byte; the rest of its eight bytes, however
    // it arrives, is consumed with it and the next command is read clean.
    void emptyFileFrameInPieces_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        using L = QList<QByteArray>;
        QTest::newRow("whole, then the command") << L{QByteArray("\x01\x00\x04"
                                                                 "0004\x03",
                                                                 8),
                                                      "FILES /CNT\r"};
        QTest::newRow("type byte, then the rest and the command") << L{QByteArray("\x01\x00\x04", 3), "0004\x03"
                                                                                                      "FILES /CNT\r"};
        QTest::newRow("three pieces") << L{QByteArray("\x01\x00\x04"
                                                      "00",
                                                      5),
                                           "04\x03", "FILES /CNT\r"};
        QTest::newRow("digits lost: the command is read as it is") << L{QByteArray("\x01\x00\x04", 3), "FILES /CNT\r"};
    }
    void emptyFileFrameInPieces()
    {
        QFETCH(QList<QByteArray>, pieces);
        ServerCall c;
        c.logon();
        c.say("FILE=E.TXT|SIZE=0\r");
        QCOMPARE(c.status(), qint32(StatusTypes::DataMode));
        c.out();
        for (const QByteArray& piece : pieces) {
            c.t.serial->feed(piece, false);
            if (c.status() == StatusTypes::DataMode)
                c.t.clock->advance(c.st().FrameTimerInterval);
            else
                c.st().lineLayer().OnLineTimer();
        }
        const QByteArray out = c.out();
        QVERIFY2(out.startsWith("\x06OK\r\nCOMMAND:"), out.constData());
        // The command is answered as on a clean line (no file waits in the OutBox).
        QVERIFY2(out.endsWith("FILES /CNT\r0\r\nCOMMAND:"), out.toPercentEncoding().constData());
        QVERIFY(!out.contains("UNKNOUN_COMMAND"));
        QCOMPARE(QFileInfo(c.userFolder() + "/InBox/" + c.sessionId() + "/E.TXT").size(), 0);
    }

    void lines_data()
    {
        QTest::addColumn<QByteArray>("chunk");
        QTest::addColumn<QByteArray>("seen");  // echo and answers
        QTest::newRow("NULLSTRING in lower case")
            << QByteArray("nullstring\r") << QByteArray("nullstring\r\r\nCOMMAND:");
        QTest::newRow("blank line") << QByteArray("   \r") << QByteArray("   \rCOMMAND:");
        QTest::newRow("bare CR keeps a line alive") << QByteArray("\r") << QByteArray("\rCOMMAND:");
        QTest::newRow("prompt sent along")
            << QByteArray("COMMAND:foo\r") << QByteArray("COMMAND:foo\rUNKNOUN_COMMAND>FOO\r\nCOMMAND:");
        QTest::newRow("CD without its blank")
            << QByteArray("cdx\r") << QByteArray("cdx\rUNKNOUN_COMMAND>CDX\r\nCOMMAND:");
        QTest::newRow("peer's timeout notice alone")
            << QByteArray("ERROR: CONFIRM_TIMEOUT\r") << QByteArray("ERROR: CONFIRM_TIMEOUT\rCOMMAND:");
        QTest::newRow("text around the peer's notice")
            << QByteArray("fo\r\nERROR: BAD_BEGINNING_FRAMES>10\x0fo\r")
            << QByteArray("fo\r\nERROR: BAD_BEGINNING_FRAMES>10\x0fo\rUNKNOUN_COMMAND>FO\r\nCOMMAND:"
                          "UNKNOUN_COMMAND>O\r\nCOMMAND:");
        QTest::newRow("ESC discards the buffer") << QByteArray("abc\x1b"
                                                               "def\r")
                                                 << QByteArray("abcdef\r\r\nCOMMAND:");
        QTest::newRow("two lines in one chunk, in order")
            << QByteArray("FOO\rBAR\r\n")
            << QByteArray("FOO\rBAR\r\nUNKNOUN_COMMAND>FOO\r\nCOMMAND:UNKNOUN_COMMAND>BAR\r\nCOMMAND:");
        QTest::newRow("corrected while typing")
            << QByteArray("FOX\bO\r") << QByteArray("FOX\bO\rUNKNOUN_COMMAND>FOO\r\nCOMMAND:");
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
