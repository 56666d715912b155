#include "e2e/AnsweredCall.h"
#include "link/PortEvents.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "platform/RoutedSerialControl.h"
#include "platform/VirtualModem.h"
#include "store/Connection.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"
#include "support/TestStation.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace nelk;
using namespace nelk::test;

namespace {

// A xorshift generator: the low byte of each state becomes one byte of the file, so equal size and
// seed give equal bytes. The state must not start at zero, which xorshift would never leave; the
// small seeds used here are added to a large constant and keep it non-zero.
QByteArray pattern(int size, int seed)
{
    QByteArray b(size, Qt::Uninitialized);
    quint32 x = 2463534242u + quint32(seed);
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = char(x);
    }
    return b;
}

}  // namespace

class TestAnsweredCall : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void wholeCall()
    {
        AnsweredCall c;
        QVERIFY(c.port != 0);
        const QList<int> sizes{0, 1, 255, 256, 100000};
        QMap<QString, QByteArray> outbox;
        for (int i = 0; i < sizes.size(); ++i)
            outbox[QStringLiteral("f%1.bin").arg(sizes[i])] = pattern(sizes[i], i);
        for (auto it = outbox.cbegin(); it != outbox.cend(); ++it)
            c.put("OutBox/" + it.key(), it.value());
        c.put("OutBox/lower.txt", "found me");

        const QString id = c.logOn();
        QVERIFY(!id.isEmpty());

        c.caller.type("FILES /CNT\r");
        QVERIFY(!c.caller.take("FILES /CNT\r6\r\nCOMMAND:").isEmpty());
        c.caller.type("FILES\r");
        const QByteArray listing = c.caller.take("\r\nCOMMAND:");
        QVERIFY(listing.startsWith("FILES\r"));
        for (auto it = outbox.cbegin(); it != outbox.cend(); ++it)
            QVERIFY(listing.contains("\r" + it.key().toLatin1() + "\r\n")
                    || listing.contains("\n" + it.key().toLatin1() + "\r\n"));

        // A single file by a name in the wrong case; it stays in the OutBox.
        c.caller.type("GETFILE LOWER.TXT\r");
        QVERIFY(!c.caller.take("\r\nFILE=lower.txt|SIZE=8:").isEmpty());
        QCOMPARE(c.caller.receiveFile(), QByteArray("found me"));
        QVERIFY(!c.caller.take("\r\nCOMMAND:").isEmpty());
        QVERIFY(QFile::exists(c.file("OutBox/lower.txt")));

        c.caller.type("GETALLFILES\r");
        QMap<QString, QByteArray> got;
        for (;;) {
            QByteArray offer = c.caller.take(":");
            QVERIFY(!offer.isEmpty());
            if (offer.endsWith("COMMAND:"))
                break;
            const qsizetype at = offer.indexOf("FILE=");
            QVERIFY2(at >= 0, offer.constData());
            const QByteArray header = offer.mid(at + 5, offer.size() - at - 6);
            const QString name = QString::fromLatin1(header.left(header.indexOf('|')));
            const QByteArray data = c.caller.receiveFile();
            QVERIFY2(!data.isNull(), qPrintable(name));
            QCOMPARE(header.mid(header.indexOf("|SIZE=") + 6).toInt(), data.size());
            got[name] = data;
        }
        QCOMPARE(got.size(), outbox.size() + 1);
        for (auto it = outbox.cbegin(); it != outbox.cend(); ++it) {
            QVERIFY2(got.value(it.key()) == it.value(), qPrintable(it.key()));
            QCOMPARE(c.read("Sent/" + id + "/" + it.key()), it.value());
            QVERIFY(!QFile::exists(c.file("OutBox/" + it.key())));
        }

        // Uploads: a bare lower-case name is stored upper-cased in the session's InBox.
        const QByteArray small = pattern(300, 7);
        QVERIFY(c.caller.sendFile("report.txt", small, true));
        QVERIFY(!c.caller.take("\r\nCOMMAND:").isEmpty());
        const QByteArray large = pattern(5000, 8);
        QVERIFY(c.caller.sendFile("big.dat", large, false));
        QVERIFY(!c.caller.take("\r\nCOMMAND:").isEmpty());
        QCOMPARE(c.read("InBox/" + id + "/REPORT.TXT"), small);
        QCOMPARE(c.read("InBox/" + id + "/BIG.DAT"), large);

        c.caller.type("END\r");
        QVERIFY(!c.caller.take("END\rOK\r\n").isEmpty());
        QVERIFY(c.caller.pumpUntil([&] { return !c.caller.connected(); }));
        QVERIFY(!c.st().LinkSession);
    }

    // The caller's answer to an offer may come in the chunk that asked for the file: it is
    // read, and the file goes at once instead of after WAIT_TIMEOUT.
    void answerInTheChunkOfTheCommand()
    {
        AnsweredCall c;
        c.put("OutBox/a.txt", "typed ahead");
        QVERIFY(!c.logOn().isEmpty());
        c.caller.write("GETFILE a.txt\rOK\r");
        QVERIFY(!c.caller.take("FILE=a.txt|SIZE=11:").isEmpty());
        const qint64 offered = c.t.clock->elapsedMs();
        QVERIFY(c.caller.pumpUntil([&] { return c.caller.pending().contains("typed ahead"); }, 2000));
        QVERIFY(c.t.clock->elapsedMs() - offered < Station::ConfirmTimeout);
    }

    void callWithoutFilesLeavesNoSessionFolders()
    {
        AnsweredCall c;
        const QString id = c.logOn();
        QVERIFY(!id.isEmpty());
        // Looked for here first, since its absence after the call proves a removal only if the
        // folder was there.
        QVERIFY(QDir(c.file("InBox/" + id)).exists());
        c.caller.type("EXIT\r");
        QVERIFY(!c.caller.take("EXIT\rOK\r\n").isEmpty());
        QVERIFY(c.caller.pumpUntil([&] { return !c.caller.connected(); }));
        QVERIFY(!QDir(c.file("InBox/" + id)).exists());
        QVERIFY(!QDir(c.file("Sent/" + id)).exists());
    }

    void seriesGoesOnHoweverTheAckIsCut_data()
    {
        QTest::addColumn<bool>("together");
        QTest::addColumn<int>("pause");  // pumps of 10 ms between the ACK and "OK"
        QTest::newRow("ACK and OK in one write") << true << 0;
        QTest::newRow("ACK and OK in two writes") << false << 25;
        QTest::newRow("OK only after the next offer") << false << 150;
    }
    void seriesGoesOnHoweverTheAckIsCut()
    {
        QFETCH(bool, together);
        QFETCH(int, pause);
        AnsweredCall c;
        for (int i = 0; i < 4; ++i)
            c.put(QStringLiteral("OutBox/s%1.bin").arg(i), pattern(300 + i, i));
        const QString id = c.logOn();
        QVERIFY(!id.isEmpty());
        c.caller.type("GETALLFILES\r");
        int files = 0;
        for (;;) {
            const QByteArray offer = c.caller.take(":");
            QVERIFY(!offer.isEmpty());
            if (offer.endsWith("COMMAND:"))
                break;
            const qsizetype at = offer.indexOf("FILE=s");
            QVERIFY2(at >= 0, offer.constData());
            // FILE=s is six characters, so the next one is the file's digit: 2 in FILE=s2.bin,
            // whose content is pattern(302, 2). One digit is enough for ten files at most.
            const int n = offer.at(at + 6) - '0';
            QCOMPARE(c.caller.receiveFile(together, pause), pattern(300 + n, n));
            ++files;
        }
        // A prompt that comes too early ends the loop without an error; the count catches it.
        QCOMPARE(files, 4);
        for (int i = 0; i < 4; ++i)
            QVERIFY(QFile::exists(c.file(QStringLiteral("Sent/%1/s%2.bin").arg(id).arg(i))));
    }
};

QTEST_GUILESS_MAIN(TestAnsweredCall)
#include "test_answeredcall.moc"
