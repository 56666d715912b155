// The negotiated extension between two NELK stations: its words, the server's answer, the
// whole-file CRC-32 checked before a received file takes its name, and calls between a NELK
// caller and a server that takes or refuses the extension.
#include "ServerCall.h"

#include "link/Extension.h"
#include "link/FileStreams.h"
#include "link/Frame.h"
#include "link/SettingsFile.h"
#include "link/Wire.h"
#include "store/User.h"
#include "support/StationPair.h"

#include <QDir>
#include <QTest>

using namespace nelk;
using namespace nelk::test;

namespace {

// Hidden files are included so that a leftover temporary file shows up even under a dot name. A
// missing folder gives an empty list, and the names come sorted, so lists can be compared
// directly.
QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

// An upload the caller announced on an answering station that agreed on CRC-32, its frame
// handed to the writer as the engine would.
struct Upload : ServerCall {
    // The order matters: the CRC field of an offer counts only after the extension was agreed in
    // the same call. Each answer is read and dropped, so that out() after send() holds nothing but
    // the reaction to the frame.
    explicit Upload(const QString& crcField)
    {
        logon();
        say(Ext::proposalLine(Ext::Agreement{Ext::Crc32}).toLatin1() + "\r");
        out();
        say("FILE=A.TXT|SIZE=3" + crcField.toLatin1() + "\r");
        out();
    }
    // Packs the data as a FileWhole frame and unpacks it again, so CurrentFrame holds a parsed
    // frame as if it had come over the line. WriteFrame is then called directly, and its result is
    // what the CRC rows compare.
    quint8 send(const QByteArray& data)
    {
        QByteArray rest;
        st().CurrentFrame = UnPackFrame(Frame{}, PackFrame(data, FileWhole).Bytes, rest, 0);
        return st().fileStreams().WriteFrame();
    }
    QString inbox() { return userFolder() + QStringLiteral("/InBox/") + sessionId(); }
};

}  // namespace

class TestExtension : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void crc32KnownValues()
    {
        QCOMPARE(Ext::crc32(QByteArray()), 0u);
        QCOMPARE(Ext::crc32("123456789"), 0xCBF43926u);
        // Continued over pieces it is the CRC of the whole.
        QCOMPARE(Ext::crc32("6789", Ext::crc32("12345")), 0xCBF43926u);
        // Joined from the CRCs of its pieces, as the receiver of a frame's data does.
        QCOMPARE(Ext::crc32Combine(Ext::crc32("12345"), Ext::crc32("6789"), 4), 0xCBF43926u);
        QCOMPARE(Ext::crcText(0x0000ABCDu), QStringLiteral("0000ABCD"));
    }

    void wordsOfTheNegotiation_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("lead");
        QTest::addColumn<bool>("isExtension");
        QTest::addColumn<int>("features");
        QTest::addColumn<int>("window");
        QTest::addColumn<int>("frame");
        const int crc = Ext::Crc32, win = Ext::Window, res = Ext::Resume;
        QTest::newRow("proposal") << QStringLiteral("NELKEXT 1 CRC32") << Ext::Proposal << true << crc << 0 << 0;
        QTest::newRow("everything") << QStringLiteral("NELKEXT 1 CRC32 WINDOW=16 FRAME=4096 RESUME") << Ext::Proposal
                                    << true << (crc | win | res) << 16 << 4096;
        QTest::newRow("later version, unknown word")
            << QStringLiteral("NELKEXT 3 CRC32 TURBO WINDOW=8") << Ext::Proposal << true << (crc | win) << 8
            << Ext::ClassicFrameSize;
        QTest::newRow("parameters clamped") << QStringLiteral("NELKEXT 1 WINDOW=999 FRAME=70000") << Ext::Proposal
                                            << true << win << Ext::MaxWindow << Ext::MaxFrameSize;
        QTest::newRow("small frame raised")
            << QStringLiteral("NELKEXT 1 WINDOW=2 FRAME=1") << Ext::Proposal << true << win << 2 << Ext::MinFrameSize;
        QTest::newRow("frame without window")
            << QStringLiteral("NELKEXT 1 CRC32 FRAME=4096") << Ext::Proposal << true << crc << 0 << 0;
        QTest::newRow("resume, classic frames")
            << QStringLiteral("NELKEXT 1 CRC32 RESUME") << Ext::Proposal << true << (crc | res) << 0 << 0;
        QTest::newRow("resume without CRC") << QStringLiteral("NELKEXT 1 RESUME WINDOW=4") << Ext::Proposal << true
                                            << win << 4 << Ext::ClassicFrameSize;
        QTest::newRow("bad window value")
            << QStringLiteral("NELKEXT 1 WINDOW=x") << Ext::Proposal << true << 0 << 0 << 0;
        QTest::newRow("nothing offered") << QStringLiteral("NELKEXT 1") << Ext::Proposal << true << 0 << 0 << 0;
        QTest::newRow("answer") << QStringLiteral("NELKEXT=1 CRC32") << Ext::Answer << true << crc << 0 << 0;
        QTest::newRow("no version") << QStringLiteral("NELKEXT CRC32") << Ext::Proposal << false << 0 << 0 << 0;
        QTest::newRow("version 0") << QStringLiteral("NELKEXT 0 CRC32") << Ext::Proposal << false << 0 << 0 << 0;
        QTest::newRow("other command") << QStringLiteral("NELKEXTRA") << Ext::Proposal << false << 0 << 0 << 0;
    }
    void wordsOfTheNegotiation()
    {
        QFETCH(QString, line);
        QFETCH(QString, lead);
        QFETCH(bool, isExtension);
        QFETCH(int, features);
        QFETCH(int, window);
        QFETCH(int, frame);
        const std::optional<Ext::Agreement> read = Ext::agreementOf(line, lead);
        QCOMPARE(read.has_value(), isExtension);
        if (!read)
            return;
        QCOMPARE(int(read->features), features);
        QCOMPARE(read->window, window);
        QCOMPARE(read->frameSize, frame);
        // What is read is written back the same way.
        QCOMPARE(Ext::agreementOf(Ext::proposalLine(*read), Ext::Proposal), read);
    }

    void agreementIsTheIntersection()
    {
        const Ext::Agreement mine{Ext::Crc32 | Ext::Window | Ext::Resume, 16, 4096};
        const Ext::Agreement theirs{Ext::Crc32 | Ext::Window, 32, 1024};
        // Features are kept only if both sides have them, and the smaller number wins: window 16
        // of 16 and 32, frame 1024 of 4096 and 1024. Resume goes because theirs lacks it.
        const Ext::Agreement both = Ext::intersect(mine, theirs);
        QCOMPARE(both, (Ext::Agreement{Ext::Crc32 | Ext::Window, 16, 1024}));
        QCOMPARE(Ext::answerLine(both), QStringLiteral("NELKEXT=1 CRC32 WINDOW=16 FRAME=1024"));
        // Without the CRC on one side, resume goes too.
        QCOMPARE(Ext::intersect(mine, Ext::Agreement{Ext::Window | Ext::Resume, 4, 512}),
                 (Ext::Agreement{Ext::Window, 4, 512}));
    }

    // Taken once per call and answered again when the caller asks again (at most three answers);
    // switched off, or asked once more, it is an unknown command as on a classic server.
    void serverAnswersTheProposal_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("default") << QString() << true;
        QTest::newRow("True") << QStringLiteral("True") << true;
        QTest::newRow("False") << QStringLiteral("False") << false;
    }
    void serverAnswersTheProposal()
    {
        QFETCH(QString, setting);
        QFETCH(bool, accepted);
        ServerCall c;
        if (!setting.isEmpty())
            QVERIFY(c.st().settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Link"),
                                                   QStringLiteral("Extensions"), setting));
        c.logon();
        c.say("NELKEXT 1 CRC32\r");
        const QByteArray answer = c.out();
        if (accepted) {
            // The answer carries its own check: the low 16 bits of the CRC-32 of "NELKEXT=1 CRC32".
            QCOMPARE(answer, QByteArray("NELKEXT 1 CRC32\r\r\nNELKEXT=1 CRC32 CHK=AE53:COMMAND:"));
            QCOMPARE(c.st().LinkSession->Extensions, quint32(Ext::Crc32));
            // A caller that found the answer damaged asks again, twice at most.
            for (int again = 0; again < 2; ++again) {
                c.say("NELKEXT 1 CRC32\r");
                QCOMPARE(c.out(), QByteArray("NELKEXT 1 CRC32\r\r\nNELKEXT=1 CRC32 CHK=AE53:COMMAND:"));
            }
            c.say("NELKEXT 1 CRC32\r");
            QVERIFY(c.out().contains("UNKNOUN_COMMAND>NELKEXT 1 CRC32\r\nCOMMAND:"));
        } else {
            QCOMPARE(answer, QByteArray("NELKEXT 1 CRC32\rUNKNOUN_COMMAND>NELKEXT 1 CRC32\r\nCOMMAND:"));
            QCOMPARE(c.st().LinkSession->Extensions, 0u);
        }
    }

    // The received file takes its name only when its bytes have the announced CRC.
    void receivedFileCheckedAgainstTheOffer_data()
    {
        QTest::addColumn<QString>("crcField");
        QTest::addColumn<quint8>("written");
        QTest::newRow("right CRC") << QStringLiteral("|CRC=") + Ext::crcText(Ext::crc32("abc")) << quint8(2);
        QTest::newRow("lower-case digits")
            << QStringLiteral("|CRC=") + Ext::crcText(Ext::crc32("abc")).toLower() << quint8(2);
        QTest::newRow("wrong CRC") << QStringLiteral("|CRC=00000000") << quint8(0);
        QTest::newRow("no CRC in the offer") << QString() << quint8(2);
    }
    void receivedFileCheckedAgainstTheOffer()
    {
        QFETCH(QString, crcField);
        QFETCH(quint8, written);
        Upload u(crcField);
        QCOMPARE(u.st().Transfer.FileSize, 3);
        QCOMPARE(u.send("abc"), written);
        const QByteArray answer = u.out();
        if (written == 2) {
            QCOMPARE(filesIn(u.inbox()), QStringList{QStringLiteral("A.TXT")});
        } else {
            // No file, not even a temporary one; the caller hears why instead of an ACK.
            QCOMPARE(filesIn(u.inbox()), QStringList());
            QVERIFY(!answer.contains('\x06'));
            QVERIFY(answer.contains("ERROR: ERROR_CLOSE_STREAM: CRC MISMATCH"));
            bool reported = false;
            for (const auto& e : u.t.messenger.events)
                reported =
                    reported || (e.type == StatusTypes::Error && e.descrEn.contains(QStringLiteral("CRC MISMATCH")));
            QVERIFY(reported);
        }
    }

    // In a call that agreed on CRC32 the offer and the upload header carry a check of their
    // own; one damaged on the line is asked for again, so no file is stored under a damaged name.
    void damagedOfferIsOfferedAgain()
    {
        ServerCall c;
        c.put(c.userFolder() + QStringLiteral("/OutBox/price-list.txt"), QByteArray(67, 'p'));
        c.logon();
        c.say("NELKEXT 1 CRC32\r");
        c.out();
        c.say("GETFILE price-list.txt\r");
        const QByteArray crc = Ext::crcText(Ext::crc32(QByteArray(67, 'p'))).toLatin1();
        const QByteArray offer = "\r\nFILE=price-list.txt|SIZE=67|CRC=" + crc + "|CHK=";
        const QByteArray first = c.out();
        QVERIFY2(first.contains(offer) && first.endsWith(":"), first.constData());
        const QByteArray line = first.mid(first.indexOf(offer));
        for (int again = 0; again < Ext::MaxAgain; ++again) {
            c.say("AGAIN\r");
            QCOMPARE(c.out(), line);
            QCOMPARE(c.status(), qint32(StatusTypes::WaitConfirmationSend));
        }
        // Asked too often: refused as any unknown answer.
        c.say("AGAIN\r");
        QCOMPARE(c.out(), QByteArray("\r\nCOMMAND:"));
    }

    void damagedUploadHeaderIsAskedForAgain_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("answer");  // after the echo
        const QByteArray crc = "352441C2";       // of "abc"
        const QByteArray good = "FILE=daily.txt|SIZE=3|CRC=" + crc;
        const QByteArray check = "|CHK=A8B5";  // the low 16 bits of the CRC-32 of good
        QTest::newRow("check right") << good + check << QByteArray();
        QTest::newRow("no check: received as ever") << good << QByteArray();
        QTest::newRow("name damaged") << "FILE=daily.tx4|SIZE=3|CRC=" + crc + check << QByteArray("\r\nAGAIN:");
        QTest::newRow("size damaged") << "FILE=daily.txt|SIZE=7|CRC=" + crc + check << QByteArray("\r\nAGAIN:");
        QTest::newRow("check damaged") << good + "|CHK=0000" << QByteArray("\r\nAGAIN:");
    }
    void damagedUploadHeaderIsAskedForAgain()
    {
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, answer);
        ServerCall c;
        c.logon();
        c.say("NELKEXT 1 CRC32\r");
        c.out();
        c.say(header + "\r");
        // A header taken is answered by the go-ahead, one damaged by AGAIN.
        QCOMPARE(c.out(), header + "\r" + (answer.isEmpty() ? QByteArray(1, Ctl::DLE) : answer));
        if (!answer.isEmpty()) {
            QCOMPARE(c.status(), qint32(StatusTypes::CommandMode));
            QCOMPARE(c.st().Transfer.Direction, TransferState::NoDirection);
            return;
        }
        QCOMPARE(c.status(), qint32(StatusTypes::DataMode));
        QCOMPARE(c.st().Transfer.FileName, QStringLiteral("DAILY.TXT"));
        QCOMPARE(c.st().Transfer.FileSize, 3);
        QVERIFY(c.st().Transfer.HasCrc);
    }

    // A classic caller's header is read as ever, whatever it holds after the size.
    void classicCallWithoutCrc()
    {
        // No proposal is sent in this call, so the CRC field is ignored. After an agreement the
        // same zero CRC would have made the server reject the file.
        ServerCall c;
        c.logon();
        c.say("FILE=A.TXT|SIZE=3|CRC=00000000\r");
        QCOMPARE(c.st().Transfer.FileSize, 3);
        QVERIFY(!c.st().Transfer.HasCrc);
    }

    // Two stations: the extension is used when the server takes it, and a server that refuses
    // it serves the call the classic way; the files arrive whole either way.
    void callsBetweenStations_data()
    {
        QTest::addColumn<QString>("serverSetting");
        QTest::addColumn<bool>("extended");
        QTest::newRow("NELK server") << QStringLiteral("True") << true;
        QTest::newRow("server with Extensions=False") << QStringLiteral("False") << false;
    }
    void callsBetweenStations()
    {
        QFETCH(QString, serverSetting);
        QFETCH(bool, extended);
        StationPair pair;
        QVERIFY(pair.server.st().settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Link"),
                                                         QStringLiteral("Extensions"), serverSetting));
        // Series both ways: files large enough for many windows of sequenced frames of every
        // size, and an empty one.
        const QMap<QString, int> downSizes{
            {QStringLiteral("down.bin"), 300000}, {QStringLiteral("empty.bin"), 0}, {QStringLiteral("small.bin"), 10}};
        const QMap<QString, int> upSizes{{QStringLiteral("up.bin"), 70001}, {QStringLiteral("zero.bin"), 0}};
        QMap<QString, QByteArray> down, up;
        for (auto it = downSizes.begin(); it != downSizes.end(); ++it)
            down.insert(it.key(), pair.putInOutbox(pair.server, it.key(), it.value()));
        for (auto it = upSizes.begin(); it != upSizes.end(); ++it)
            up.insert(it.key().toUpper(), pair.putInOutbox(pair.client, it.key(), it.value()));
        pair.client.st().userData().currentUserPeek()->Ring(true, true, false, true);
        QVERIFY(pair.pumpUntil([&] {
            return pair.client.events().contains(QStringLiteral("STOP PORT")) && !pair.server.st().LinkSession;
        }));

        const QString agreed = QStringLiteral("EXTENSIONS: NELKEXT=1 CRC32 WINDOW=16 FRAME=4096 RESUME");
        QCOMPARE(pair.client.events().contains(agreed), extended);
        QCOMPARE(pair.server.events().contains(agreed), extended);
        QCOMPARE(pair.server.events().contains(QStringLiteral("NELKEXT 1 CRC32 WINDOW=16 FRAME=4096 RESUME")),
                 !extended);  // the unknown command
        QVERIFY(pair.client.events().contains(QStringLiteral("COMPLETE")));

        const auto arrived = [](const QString& folder) {
            QMap<QString, QByteArray> files;
            for (const QString& name : filesIn(folder)) {
                QFile f(folder + QLatin1Char('/') + name);
                if (f.open(QIODevice::ReadOnly))
                    files.insert(name, f.readAll());
            }
            return files;
        };
        QCOMPARE(arrived(pair.client.onlySession(pair.userFolder(pair.client), QStringLiteral("InBox"))), down);
        QCOMPARE(arrived(pair.server.onlySession(pair.userFolder(pair.server), QStringLiteral("InBox"))), up);
    }
};

// Supplies a main() with an event loop but no GUI. The moc file is included after it because the
// Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestExtension)
#include "test_extension.moc"
