#include "e2e/CallerLine.h"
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
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

using namespace nelk;
using namespace nelk::test;

namespace {

QByteArray pattern(int size, int seed)
{
    QByteArray b(size, Qt::Uninitialized);
    quint32 x = 2463534242u + quint32(seed) * 7919u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = char(x);
    }
    return b;
}

// An answering station whose line runs through linesim, damaged in one direction.
struct BadLineCall {
    BadLineCall(const QString& direction, const QString& seed) : caller(*t.clock)
    {
        t.writeFile("NELK.ini", "[VirtualModem]\r\nListen=127.0.0.1:0\r\nRingInterval=1500\r\n");
        st().userData().Add(1, QStringLiteral("ivan"), QStringLiteral("secret"));
        st().userData().setCurrentUser({});
        st().portEvents().setEnabled(true);
        caller.setStationHolds([this] { return st().serial().inBufferCount(); }, true);
        auto* routed = dynamic_cast<RoutedSerialControl*>(&st().serial());
        if (!routed || !routed->virtualModem())
            return;
        const QString tool = qEnvironmentVariable("NELK_BUILD_DIR") + QStringLiteral("/tools/linesim");
        if (!QFile::exists(tool))
            return;
        sim.setProgram(tool);
        sim.setArguments({"--listen", "127.0.0.1:0", "--target",
                          QStringLiteral("127.0.0.1:%1").arg(routed->virtualModem()->listenPort()), "--seed", seed,
                          "--corrupt", "0.0008", "--drop", "0.0008", "--only", direction, "--once"});
        sim.start();
        if (!sim.waitForStarted(5000) || !sim.waitForReadyRead(5000))
            return;
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("listening on [^:]+:(\\d+)"))
                                              .match(QString::fromLatin1(sim.readAllStandardOutput()));
        if (m.hasMatch())
            port = quint16(m.captured(1).toUInt());
    }
    ~BadLineCall()
    {
        if (sim.state() != QProcess::NotRunning) {
            sim.terminate();
            sim.waitForFinished(3000);
        }
    }
    Station& st() { return *t.station; }
    QString file(const QString& rel)
    {
        return st().userData().Users()->GetUserFromName("ivan")->UserFolderFullPath() + QLatin1Char('/') + rel;
    }
    void put(const QString& rel, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(file(rel)).absolutePath());
        QFile f(file(rel));
        if (f.open(QIODevice::WriteOnly))
            f.write(bytes);
    }
    QString logOn()
    {
        if (!caller.dial(port) || caller.take("USER:").isEmpty())
            return {};
        caller.type("ivan\r");
        if (caller.take("PASSWORD:").isEmpty())
            return {};
        caller.type("secret\r");
        if (caller.take("COMMAND:").isEmpty())
            return {};
        return st().LinkSession ? st().LinkSession->IDConn() : QString();
    }
    // The call ends: the caller says END (or, if that is lost, hangs up) and the station is idle.
    bool hangUp()
    {
        caller.type("END\r");
        if (!caller.pumpUntil([&] { return !caller.connected(); }, 3000))
            caller.drop();
        return caller.pumpUntil([&] { return !st().LinkSession && st().link.LinkMode == 0; }, 3000);
    }
    // The damage linesim reports for the call (dropped + corrupted bytes).
    int damage()
    {
        sim.waitForFinished(5000);
        const QString summary = QString::fromLatin1(sim.readAllStandardError());
        int total = 0;
        const QRegularExpression re(QStringLiteral("dropped (\\d+), corrupted (\\d+)"));
        for (auto it = re.globalMatch(summary); it.hasNext();) {
            const auto m = it.next();
            total += m.captured(1).toInt() + m.captured(2).toInt();
        }
        return total;
    }

    TestStation t{false};
    CallerLine caller;
    QProcess sim;
    quint16 port = 0;
};

}  // namespace

// Bytes lost and damaged on the line: whatever ends up complete is what was sent, and the call
// still ends with the station idle.
class TestBadLine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void downloadOverDamagedLine()
    {
        BadLineCall c(QStringLiteral("down"), QStringLiteral("11"));
        if (c.port == 0)
            QSKIP("linesim is not built");
        QList<QByteArray> originals;
        for (int i = 0; i < 6; ++i) {
            originals << pattern(1500 + 700 * i, i);
            c.put(QStringLiteral("OutBox/d%1.bin").arg(i), originals.last());
        }
        const QString id = c.logOn();
        QVERIFY2(!id.isEmpty(), "the chosen seed damaged the logon");
        c.caller.type("GETALLFILES\r");
        int repeats = 0;
        QList<QByteArray> complete;
        for (int guard = 0; guard < 20; ++guard) {
            const QByteArray offer = c.caller.take(":", 3000);
            if (offer.isEmpty() || offer.endsWith("COMMAND:"))
                break;
            if (!offer.contains("FILE="))
                continue;
            const QByteArray data = c.caller.receiveFileOnBadLine(repeats);
            if (!data.isNull())
                complete << data;
        }
        QVERIFY(!complete.isEmpty());
        for (const QByteArray& data : complete)
            QVERIFY(originals.contains(data));
        // What the station moved to Sent was acknowledged whole, and is intact.
        const QStringList sent = QDir(c.file("Sent/" + id)).entryList(QDir::Files);
        for (const QString& name : sent) {
            QFile f(c.file("Sent/" + id + "/" + name));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY(originals.contains(f.readAll()));
        }
        QCOMPARE(sent.size(), complete.size());
        QVERIFY(c.hangUp());
        QVERIFY2(c.damage() > 0, "the line did no damage: the test proves nothing with this seed");
        QVERIFY(repeats > 0);
    }

    void uploadOverDamagedLine()
    {
        BadLineCall c(QStringLiteral("up"), QStringLiteral("7"));
        if (c.port == 0)
            QSKIP("linesim is not built");
        const QString id = c.logOn();
        QVERIFY2(!id.isEmpty(), "the chosen seed damaged the logon");
        QList<QByteArray> sentData;
        int repeats = 0;
        for (int i = 0; i < 5; ++i) {
            sentData << pattern(1200 + 900 * i, 100 + i);
            c.caller.sendFileOnBadLine(QByteArray("u") + QByteArray::number(i) + ".bin", sentData.last(), repeats);
            c.caller.take("COMMAND:", 2000);
        }
        // Every file stored under a final name is one that was sent, byte for byte.
        const QFileInfoList stored = QDir(c.file("InBox/" + id)).entryInfoList(QDir::Files);
        QVERIFY(!stored.isEmpty());
        for (const QFileInfo& info : stored) {
            QFile f(info.absoluteFilePath());
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray bytes = f.readAll();
            QVERIFY2(sentData.contains(bytes), qPrintable(info.fileName()));
        }
        QVERIFY(c.hangUp());
        QVERIFY2(c.damage() > 0, "the line did no damage: the test proves nothing with this seed");
        QVERIFY(repeats > 0);
    }
};

QTEST_GUILESS_MAIN(TestBadLine)
#include "test_badline.moc"
