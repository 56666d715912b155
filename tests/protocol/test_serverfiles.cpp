#include "link/Frame.h"
#include "protocol/ServerCall.h"
#include "protocol/ServerFiles.h"

#include <QTemporaryDir>
#include <QTest>

using namespace nelk;
using namespace nelk::test;

class TestServerFiles : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void getFileFindsTheNameIgnoringCase()
    {
        ServerCall c;
        c.logon();
        c.put(c.userFolder() + "/OutBox/report.txt", "12345");
        c.say("getfile REPORT.TXT\r");
        // The echo keeps the typed case and its CR, while the offer gives the name as it is on
        // disk and the length of "12345". The colon ends the offer, and no file data follows until
        // the caller answers.
        QCOMPARE(c.out(), QByteArray("getfile REPORT.TXT\r\r\nFILE=report.txt|SIZE=5:"));
        QCOMPARE(c.status(), qint32(StatusTypes::WaitConfirmationSend));
        QCOMPARE(c.st().Transfer.FilePath, c.userFolder() + "/OutBox/report.txt");
        // 1 is a file going out, 2 one coming in, as uploadHeader() shows.
        QCOMPARE(c.st().Transfer.Direction, 1);
        QCOMPARE(int(c.st().proto.MoreFiles), 1);
        QVERIFY(c.sawEvent(StatusTypes::Data, 1, "GETFILE REPORT.TXT", QStringLiteral("Отправка файла REPORT.TXT")));
        QVERIFY(c.sawEvent(StatusTypes::Data, 1, "GETFILE: REPORT.TXT|SIZE=5:"));
        // ESC refuses the offer.
        c.say("\x1b");
        // The first out() took the echo and the offer, so this is all that ESC brings: it is not
        // echoed, and only the prompt follows.
        QCOMPARE(c.out(), QByteArray("\r\nCOMMAND:"));
        QCOMPARE(c.status(), qint32(StatusTypes::CommandMode));
    }

    void getFileRefusals_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("reported");
        QTest::newRow("missing") << "NOPE.TXT"
                                 << "NOPE.TXT";
        QTest::newRow("a folder") << "../OUTBOX"
                                  << "../OUTBOX";
        QTest::newRow("the user list") << "@USERS"
                                       << "@USERS";
    }
    void getFileRefusals()
    {
        QFETCH(QString, argument);
        QFETCH(QString, reported);
        ServerCall c;
        c.logon();
        if (argument == "@USERS") {
            QVERIFY(c.st().userData().SaveUsers());
            QVERIFY(QFile::exists(c.st().userData().usersFile()));
            argument = reported = c.st().userData().usersFile().toUpper();
        }
        c.say("GETFILE " + argument.toUtf8() + "\r");
        const QByteArray reply = c.out().mid(argument.size() + 9);
        QCOMPARE(reply, "BAD_FILENAME>" + reported.toUtf8() + "\r\nCOMMAND:");
    }

    void getFileByFullPath()
    {
        ServerCall c;
        c.logon();
        QTemporaryDir elsewhere;
        c.put(elsewhere.path() + "/Data.bin", QByteArray(300, 'x'));
        c.say("GETFILE " + elsewhere.path().toUtf8() + "/DATA.BIN\r");
        // The offer shows the bare name even when a full path was asked for; the folder is kept
        // only in FilePath.
        QVERIFY(c.out().endsWith("\r\nFILE=Data.bin|SIZE=300:"));
        QCOMPARE(c.st().Transfer.FilePath, elsewhere.path() + "/Data.bin");
    }

    void getAllFilesOnEmptyOutBox()
    {
        ServerCall c;
        c.logon();
        c.say("GETALLFILES\r");
        QCOMPARE(c.out(), QByteArray("GETALLFILES\rNO_FILES\r\nCOMMAND:"));
        QVERIFY(c.sawEvent(StatusTypes::Data, 3, "GETALLFILES", QStringLiteral("Запрос на отправку файлов из OutBox")));
    }

    void listing_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<bool>("withFiles");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("count") << QByteArray("FILES /CNT") << true << QByteArray("3\r\nCOMMAND:");
        QTest::newRow("names") << QByteArray("files") << true << QByteArray("a.txt\r\nb.txt\r\nc.txt\r\nCOMMAND:");
        QTest::newRow("sizes and total") << QByteArray("FILES /SZ") << true
                                         << QByteArray("a.txt|1\r\nb.txt|22\r\nc.txt|0\r\nTOTAL=23\r\nCOMMAND:");
        QTest::newRow("two blanks list names")
            << QByteArray("FILES  /CNT") << true << QByteArray("a.txt\r\nb.txt\r\nc.txt\r\nCOMMAND:");
        QTest::newRow("empty folder") << QByteArray("FILES") << false << QByteArray("NO_FILES\r\n\r\nCOMMAND:");
    }
    void listing()
    {
        QFETCH(QByteArray, command);
        QFETCH(bool, withFiles);
        QFETCH(QByteArray, reply);
        ServerCall c;
        c.logon();
        if (withFiles) {
            c.put(c.userFolder() + "/OutBox/a.txt", "1");
            c.put(c.userFolder() + "/OutBox/b.txt", QByteArray(22, 'b'));
            c.put(c.userFolder() + "/OutBox/c.txt", "");
        }
        c.say(command + "\r");
        QCOMPARE(c.out(), command + "\r" + reply);
        QVERIFY(c.sawEvent(StatusTypes::CommandRun, 3, command.toUpper(),
                           QStringLiteral("Просмотр файлов текущего каталога")));
    }

    void uploadHeader()
    {
        ServerCall c;
        c.logon();
        c.say("file=report.txt|size=12\r");
        QCOMPARE(c.status(), qint32(StatusTypes::DataMode));
        QVERIFY(c.st().FrameTimer().isRunning());
        QCOMPARE(c.st().Transfer.Direction, 2);
        QCOMPARE(c.st().Transfer.FileName, QStringLiteral("REPORT.TXT"));
        QCOMPARE(c.st().Transfer.FilePath, c.userFolder() + "/InBox/" + c.sessionId() + "/REPORT.TXT");
        QCOMPARE(c.st().Transfer.FileSize, 12);
        QVERIFY(c.sawEvent(StatusTypes::Data, 2, "FILE=REPORT.TXT|SIZE=12",
                           QStringLiteral("Получение файла REPORT.TXT|SIZE=12")));
    }

    void uploadTargets_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("target");  // "inbox/NAME", "there/NAME", "" refused
        QTest::addColumn<int>("size");
        QTest::newRow("bare name") << "FILE=A.TXT|SIZE=3"
                                   << "inbox/A.TXT" << 3;
        QTest::newRow("size not a number") << "FILE=A.TXT|SIZE=3X"
                                           << "" << 0;
        QTest::newRow("size of 2^63") << "FILE=A.TXT|SIZE=9223372036854775808"
                                      << "" << 0;
        QTest::newRow("size past 2^31-1") << "FILE=A.TXT|SIZE=2147483648"
                                          << "" << 0;
        QTest::newRow("negative size") << "FILE=A.TXT|SIZE=-5"
                                       << "" << 0;
        QTest::newRow("largest size") << "FILE=A.TXT|SIZE=2147483647"
                                      << "inbox/A.TXT" << 2147483647;
        QTest::newRow("empty size") << "FILE=A.TXT|SIZE="
                                    << "inbox/A.TXT" << 0;
        QTest::newRow("no size") << "FILE=A.TXT"
                                 << "inbox/A.TXT" << 0;
        QTest::newRow("climbing out of the inbox") << "FILE=../../A.TXT|SIZE=1"
                                                   << "inbox/A.TXT" << 1;
        QTest::newRow("relative folder") << "FILE=SUB\\A.TXT|SIZE=1"
                                         << "inbox/A.TXT" << 1;
        QTest::newRow("folder of the original platform") << "FILE=C:\\DOCS\\A.TXT|SIZE=1"
                                                         << "inbox/A.TXT" << 1;
        QTest::newRow("drive only") << "FILE=C:A.TXT|SIZE=1"
                                    << "inbox/A.TXT" << 1;
        QTest::newRow("full path to an existing folder, any case") << "FILE=@THERE/A.TXT|SIZE=1"
                                                                   << "there/A.TXT" << 1;
        QTest::newRow("dot dot as a name") << "FILE=..|SIZE=1"
                                           << "" << 0;
        QTest::newRow("not a header") << "FILES=A.TXT"
                                      << "" << 0;
        QTest::newRow("over the user list") << "FILE=@USERS|SIZE=1"
                                            << "" << 0;
    }
    void uploadTargets()
    {
        QFETCH(QString, header);
        QFETCH(QString, target);
        QFETCH(int, size);
        ServerCall c;
        c.logon();
        QTemporaryDir there;
        QDir().mkpath(there.path() + "/Drop");
        header.replace("@THERE", (there.path() + "/Drop").toUpper());
        header.replace("@USERS", c.st().userData().usersFile().toUpper());
        const bool accepted = c.st().serverFiles().ParseFileHeader(header);
        QCOMPARE(accepted, !target.isEmpty());
        if (!accepted)
            return;
        target.replace("inbox", c.userFolder() + "/InBox/" + c.sessionId());
        target.replace("there", there.path() + "/Drop");
        QCOMPARE(c.st().Transfer.FilePath, target);
        QCOMPARE(c.st().Transfer.FileName, QFileInfo(target).fileName());
        QCOMPARE(c.st().Transfer.FileSize, size);
    }

    // A size that cannot be checked is refused: taken as 0 it would let any length through.
    void uploadWithASizeThatDoesNotFitIsRefused_data()
    {
        QTest::addColumn<QByteArray>("size");
        QTest::newRow("2^63") << QByteArray("9223372036854775808");
        QTest::newRow("past 2^31-1") << QByteArray("2147483648");
        QTest::newRow("not a number") << QByteArray("12AB");
        QTest::newRow("negative") << QByteArray("-1");
    }
    void uploadWithASizeThatDoesNotFitIsRefused()
    {
        QFETCH(QByteArray, size);
        ServerCall c;
        c.logon();
        c.say("FILE=BIG.BIN|SIZE=" + size + "\r");
        QCOMPARE(c.out(), "FILE=BIG.BIN|SIZE=" + size + "\r\r\nERROR: BAD_FILE_SIZE>" + size + "\x1b");
        QCOMPARE(c.status(), qint32(StatusTypes::CommandMode));
        QVERIFY(!c.st().FrameTimer().isRunning());
        QVERIFY(
            c.sawEvent(StatusTypes::Error, 21, QStringLiteral("FILE NOT RECEIVED: BIG.BIN: BAD_FILE_SIZE>") + size));
        QCOMPARE(QDir(c.userFolder() + "/InBox/" + c.sessionId()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    void callingSideKeepsOnlyTheBareName()
    {
        ServerCall c;
        c.logon();
        // The same kind of header, a full path to an existing folder, is followed on the answering
        // side; with this mode the folder is dropped and the file goes to the session's InBox.
        c.st().LinkSession->SessionMode = StatusTypes::Client;
        QTemporaryDir there;
        QVERIFY(c.st().serverFiles().ParseFileHeader("FILE=" + there.path() + "/Report.txt|SIZE=5"));
        QCOMPARE(c.st().Transfer.FilePath, c.userFolder() + "/InBox/" + c.sessionId() + "/Report.txt");
        QCOMPARE(c.st().Transfer.FileName, QStringLiteral("Report.txt"));
    }

    void blankNameGetsATemporaryName()
    {
        ServerCall c;
        c.logon();
        // An empty name is accepted, unlike "..". The name made up for it must not belong to an
        // existing file, or that file would be at risk of being overwritten.
        QVERIFY(c.st().serverFiles().ParseFileHeader("FILE=|SIZE=1"));
        const QString path = c.st().Transfer.FilePath;
        QCOMPARE(QFileInfo(path).absolutePath(), c.userFolder() + "/InBox/" + c.sessionId());
        QVERIFY(!QFileInfo(path).fileName().isEmpty());
        QVERIFY(!QFile::exists(path));
    }

    void refusedUploadIsAnsweredWithEsc()
    {
        ServerCall c;
        c.logon();
        c.say("FILE=..\r");
        // ESC follows the echo directly, with no error text and no prompt, and the session stays
        // in command mode.
        QCOMPARE(c.out(), QByteArray("FILE=..\r\x1b"));
        QCOMPARE(c.status(), qint32(StatusTypes::CommandMode));
    }

    // After a file of a series the receiver's ACK and "OK" may come cut anywhere; the answer to
    // the next offer is read clean whichever way.
    void answerToTheNextOfferIsClean_data()
    {
        QTest::addColumn<QString>("withAck");         // what the frame engine read with the ACK
        QTest::addColumn<QList<QByteArray>>("then");  // later chunks, the answer last
        QTest::newRow("ACK and OK together") << "\x06OK" << QList<QByteArray>{"\r"};
        QTest::newRow("ACK alone") << "\x06" << QList<QByteArray>{"OK", "\r"};
        QTest::newRow("OK cut in two") << "\x06O" << QList<QByteArray>{"K", "\r"};
        QTest::newRow("rest of OK with the answer") << "\x06O" << QList<QByteArray>{"K\r"};
        QTest::newRow("OK and the answer together") << "\x06" << QList<QByteArray>{"OK\r"};
        QTest::newRow("peer sends no OK") << "\x06" << QList<QByteArray>{"\r"};
    }
    void answerToTheNextOfferIsClean()
    {
        QFETCH(QString, withAck);
        QFETCH(QList<QByteArray>, then);
        ServerCall c;
        c.logon();
        c.put(c.userFolder() + "/OutBox/next.txt", "1");
        // As the frame engine leaves things when it asks for the next file of a series.
        c.st().LinkSession->Status = StatusTypes::DataMode;
        c.st().proto.MoreFiles = 2;
        c.st().proto.InputBuffer = withAck;
        c.st().proto.GiveList = QStringList{c.userFolder() + "/OutBox/next.txt"};
        QVERIFY(c.st().serverFiles().GetFile());
        QCOMPARE(c.status(), qint32(StatusTypes::WaitConfirmationSend));
        c.out();
        // An empty line accepts the offer; "K" or "\x06OK" in front of it would refuse it.
        for (const QByteArray& chunk : then)
            c.say(chunk);
        QCOMPARE(c.status(), qint32(StatusTypes::DataMode));
        QVERIFY(c.out().startsWith(char(Ctl::SOH)));
    }
};

QTEST_GUILESS_MAIN(TestServerFiles)
#include "test_serverfiles.moc"
