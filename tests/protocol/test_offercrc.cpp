// The whole-file CRC of a large file's offer is read off the event loop: two stations go on
// with their timers and keep the call while the sender's read is held back, the offer follows
// when the read is done (without a CRC when the read outlasts what the receiver waits), a
// hang-up meanwhile leaves no late offer, and a file written to during the read is read again
// before it is offered.
#include "automation/RodiZudedi.h"
#include "link/OfferCrc.h"
#include "link/Station.h"
#include "store/User.h"
#include "store/UserData.h"
#include "support/StationPair.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace nelk;
using namespace nelk::test;

namespace {

// A reader held at a gate until the test opens it (or the read is cancelled): before it reads,
// or after, so that its CRC is of the content before a change. Only the first read waits.
struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    std::condition_variable arrived;
    bool open = false;
    bool readFirst = false;
    std::atomic_int reads{0};

    // Waits, on the real clock and without moving the manual one, until the worker is at the
    // gate: the station's time stands where its read began.
    bool entered()
    {
        std::unique_lock<std::mutex> hold(lock);
        return arrived.wait_for(hold, std::chrono::seconds(60), [this] { return reads > 0; });
    }
    void release()
    {
        const std::lock_guard<std::mutex> hold(lock);
        open = true;
        opened.notify_all();
    }
    OfferCrc::Reader reader()
    {
        return [this](const QString& path, const std::atomic_bool& cancelled) {
            std::optional<quint32> crc;
            if (readFirst)
                crc = OfferCrc::readFile(path, cancelled);
            {
                std::unique_lock<std::mutex> hold(lock);
                if (++reads == 1) {
                    arrived.notify_all();
                    while (!open && !cancelled)
                        opened.wait_for(hold, std::chrono::milliseconds(10));
                }
            }
            return readFirst ? crc : OfferCrc::readFile(path, cancelled);
        };
    }
};

constexpr int kLarge = OfferCrc::OnTheSpotBelow + 4099;

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct Call {
    StationPair pair;
    bool download = true;
    Gate gate;

    explicit Call(bool downloading) : download(downloading) { sender().st().offerCrc().setReader(gate.reader()); }
    PairStation& sender() { return download ? pair.server : pair.client; }
    PairStation& receiver() { return download ? pair.client : pair.server; }
    QString storedName(const QString& name) const { return download ? name : name.toUpper(); }
    QString outbox(const QString& name) { return pair.userFolder(sender()) + QStringLiteral("/OutBox/") + name; }
    void dial() { pair.client.st().userData().currentUserPeek()->Ring(!download, download, false, true); }
    // Lets the released read finish on the real clock, the manual one standing still, so that
    // its limit is not reached by how fast this machine reads.
    bool readDone()
    {
        QDeadlineTimer limit(60000);
        while (sender().st().offerCrc().pending() && !limit.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return !sender().st().offerCrc().pending();
    }
    bool over() { return !pair.client.st().LinkSession && !pair.server.st().LinkSession; }
    bool done() { return pair.client.events().contains(QStringLiteral("STOP PORT")) && over(); }
    QByteArray received(const QString& name)
    {
        const QString session = receiver().onlySession(pair.userFolder(receiver()), QStringLiteral("InBox"));
        return session.isEmpty() ? QByteArray() : readAll(session + QLatin1Char('/') + storedName(name));
    }
    // Whether the receiver checked the file against an offered CRC.
    bool checkedAgainstCrc(const QString& name)
    {
        const QStringList events = receiver().events();
        const QString line = QStringLiteral("FILE RECEIVED: %1|").arg(storedName(name));
        return std::any_of(events.begin(), events.end(), [&](const QString& e) {
            return e.startsWith(line) && e.contains(QStringLiteral("|CRC=OK"));
        });
    }
    bool anyEvent(const QString& text)
    {
        for (PairStation* side : {&pair.client, &pair.server}) {
            const QStringList events = side->events();
            if (std::any_of(events.begin(), events.end(), [&](const QString& e) { return e.contains(text); }))
                return true;
        }
        return false;
    }
};

}  // namespace

class TestOfferCrc : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void stationServesWhileTheCrcIsRead_data()
    {
        QTest::addColumn<bool>("download");
        QTest::addColumn<bool>("series");  // a second large file follows, read on the worker too
        QTest::newRow("download") << true << false;
        QTest::newRow("upload") << false << false;
        QTest::newRow("download, series") << true << true;
        QTest::newRow("upload, series") << false << true;
    }
    // Held past the answer's time limit and the receiver's nudge, short of the read's limit.
    void stationServesWhileTheCrcIsRead()
    {
        QFETCH(bool, download);
        QFETCH(bool, series);
        Call call(download);
        const QByteArray file = call.pair.putInOutbox(call.sender(), QStringLiteral("big.bin"), kLarge);
        const QByteArray second =
            series ? call.pair.putInOutbox(call.sender(), QStringLiteral("big2.bin"), kLarge + 1) : QByteArray();
        call.dial();
        QVERIFY(call.pair.pumpUntil([&] { return call.sender().st().offerCrc().pending(); }));
        QVERIFY(call.gate.entered());

        int ticks = 0;
        const TimerService::TimerId timer = call.sender().st().timers().startPeriodic(1000, [&] { ++ticks; });
        call.pair.pumpFor(OfferCrc::MaxReadMs - 10000);
        call.sender().st().timers().stop(timer);
        QVERIFY2(ticks >= OfferCrc::MaxReadMs / 1000 - 11, qPrintable(QString::number(ticks)));
        QVERIFY2(call.pair.client.st().LinkSession && call.pair.server.st().LinkSession,
                 qPrintable((call.pair.client.events() + call.pair.server.events()).join(u'\n')));
        QVERIFY(!call.anyEvent(QStringLiteral("TIMEOUT")));
        QVERIFY(call.sender().st().offerCrc().pending());
        QVERIFY(call.receiver().st().Transfer.Direction != TransferState::Receiving);

        call.gate.release();
        QVERIFY(call.readDone());
        QVERIFY(call.pair.pumpUntil([&] { return call.done(); }));
        QCOMPARE(call.received(QStringLiteral("big.bin")), file);
        QVERIFY(!QFileInfo::exists(call.outbox(QStringLiteral("big.bin"))));
        if (series) {
            QCOMPARE(call.received(QStringLiteral("big2.bin")), second);
            QVERIFY(!QFileInfo::exists(call.outbox(QStringLiteral("big2.bin"))));
        }
        QCOMPARE(call.gate.reads.load(), series ? 2 : 1);
        QVERIFY(!call.anyEvent(QStringLiteral("CRC MISMATCH")));
        QVERIFY(call.checkedAgainstCrc(QStringLiteral("big.bin")));
    }

    void readLongerThanTheReceiverWaitsIsOfferedWithoutCrc_data()
    {
        QTest::addColumn<bool>("download");
        QTest::newRow("download") << true;
        QTest::newRow("upload") << false;
    }
    void readLongerThanTheReceiverWaitsIsOfferedWithoutCrc()
    {
        QFETCH(bool, download);
        Call call(download);
        const QByteArray file = call.pair.putInOutbox(call.sender(), QStringLiteral("big.bin"), kLarge);
        call.dial();
        QVERIFY(call.pair.pumpUntil([&] { return call.sender().st().offerCrc().pending(); }));
        QVERIFY(call.gate.entered());
        // Never released: the limit gives the read up.
        QVERIFY(call.pair.pumpUntil([&] { return call.done(); }, Station::InactivityLimit * 3));
        QCOMPARE(call.received(QStringLiteral("big.bin")), file);
        QVERIFY(!QFileInfo::exists(call.outbox(QStringLiteral("big.bin"))));
        QVERIFY(!call.checkedAgainstCrc(QStringLiteral("big.bin")));
        QVERIFY(!call.anyEvent(QStringLiteral("TIMEOUT")));
        // Neither side claims a check that was not made.
        QVERIFY(!call.anyEvent(QStringLiteral("CRC=OK")));
    }

    void hangUpDuringTheReadMakesNoOffer_data()
    {
        QTest::addColumn<bool>("download");
        QTest::addColumn<bool>("senderStops");
        QTest::newRow("download, server stops") << true << true;
        QTest::newRow("download, caller stops") << true << false;
        QTest::newRow("upload, caller stops") << false << true;
        QTest::newRow("upload, server stops") << false << false;
    }
    void hangUpDuringTheReadMakesNoOffer()
    {
        QFETCH(bool, download);
        QFETCH(bool, senderStops);
        Call call(download);
        const QByteArray file = call.pair.putInOutbox(call.sender(), QStringLiteral("big.bin"), kLarge);
        call.dial();
        QVERIFY(call.pair.pumpUntil([&] { return call.sender().st().offerCrc().pending(); }));
        QVERIFY(call.gate.entered());
        (senderStops ? call.sender() : call.receiver()).st().rodi().StopPort();
        QVERIFY(call.pair.pumpUntil([&] { return call.over(); }));
        QVERIFY(!call.sender().st().offerCrc().pending());
        call.gate.release();
        call.pair.pumpFor(5000);
        QVERIFY(!call.anyEvent(QStringLiteral("FILE=BIG.BIN")) && !call.anyEvent(QStringLiteral("FILE=big.bin")));
        QCOMPARE(readAll(call.outbox(QStringLiteral("big.bin"))), file);

        // Nothing of it is left behind: the next call sends the file.
        call.sender().st().offerCrc().setReader(OfferCrc::readFile);
        for (PairStation* side : {&call.pair.client, &call.pair.server})
            side->messenger.events.clear();
        call.dial();
        QVERIFY(call.pair.pumpUntil([&] { return call.done(); }));
        QCOMPARE(call.received(QStringLiteral("big.bin")), file);
    }

    // The read saw the content before the write; its CRC is not offered.
    void fileWrittenDuringTheReadIsReadAgain()
    {
        Call call(true);
        call.gate.readFirst = true;
        QByteArray file = call.pair.putInOutbox(call.sender(), QStringLiteral("big.bin"), kLarge);
        call.dial();
        QVERIFY(call.pair.pumpUntil([&] { return call.sender().st().offerCrc().pending(); }));
        QVERIFY(call.gate.entered());
        {
            QFile f(call.outbox(QStringLiteral("big.bin")));
            QVERIFY(f.open(QIODevice::Append));
            const QByteArray more(1000, 'z');
            QCOMPARE(f.write(more), more.size());
            file += more;
        }
        call.gate.release();
        QVERIFY(call.readDone());
        QVERIFY(call.pair.pumpUntil([&] { return call.done(); }));
        QCOMPARE(call.gate.reads.load(), 2);
        QVERIFY(!call.anyEvent(QStringLiteral("CRC MISMATCH")));
        QCOMPARE(call.received(QStringLiteral("big.bin")), file);
    }
};

QTEST_GUILESS_MAIN(TestOfferCrc)
#include "test_offercrc.moc"
