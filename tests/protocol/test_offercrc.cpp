// The whole-file CRC of a large file's offer is read off the event loop: two stations go on
// with their timers and keep the call while the sender's read is held back, the offer follows
// when the read is done, a hang-up meanwhile leaves no late offer, and a file written to
// during the read is read again before it is offered.
#include "automation/RodiZudedi.h"
#include "link/OfferCrc.h"
#include "link/Station.h"
#include "store/User.h"
#include "store/UserData.h"
#include "support/StationPair.h"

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

// A reader that reads the file, then holds its result back until the test opens the gate (or
// the read is cancelled). Only the first read waits.
struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    std::atomic_int reads{0};

    void release()
    {
        const std::lock_guard<std::mutex> hold(lock);
        open = true;
        opened.notify_all();
    }
    OfferCrc::Reader reader()
    {
        return [this](const QString& path, const std::atomic_bool& cancelled) {
            const std::optional<quint32> crc = OfferCrc::readFile(path, cancelled);
            if (++reads == 1) {
                std::unique_lock<std::mutex> hold(lock);
                while (!open && !cancelled)
                    opened.wait_for(hold, std::chrono::milliseconds(10));
            }
            return crc;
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
    bool over() { return !pair.client.st().LinkSession && !pair.server.st().LinkSession; }
    bool done() { return pair.client.events().contains(QStringLiteral("STOP PORT")) && over(); }
    QByteArray received(const QString& name)
    {
        const QString session = receiver().onlySession(pair.userFolder(receiver()), QStringLiteral("InBox"));
        return session.isEmpty() ? QByteArray() : readAll(session + QLatin1Char('/') + storedName(name));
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
    // Held for longer than the confirmation limit and the inactivity limit together.
    void stationServesWhileTheCrcIsRead()
    {
        QFETCH(bool, download);
        QFETCH(bool, series);
        Call call(download);
        const QByteArray file = call.pair.putInOutbox(call.sender(), QStringLiteral("big.bin"), kLarge);
        const QByteArray second =
            series ? call.pair.putInOutbox(call.sender(), QStringLiteral("big2.bin"), kLarge + 1) : QByteArray();
        call.dial();
        QVERIFY(call.pair.pumpUntil([&] { return call.gate.reads == 1; }));

        int ticks = 0;
        const TimerService::TimerId timer = call.sender().st().timers().startPeriodic(1000, [&] { ++ticks; });
        call.pair.pumpFor(Station::InactivityLimit + Station::ConfirmTimeout + 30000);
        call.sender().st().timers().stop(timer);
        QVERIFY2(ticks >= 90, qPrintable(QString::number(ticks)));
        QVERIFY(call.pair.client.st().LinkSession && call.pair.server.st().LinkSession);
        QVERIFY(!call.anyEvent(QStringLiteral("TIMEOUT")));
        QVERIFY(call.sender().st().offerCrc().pending());
        QVERIFY(call.receiver().st().Transfer.Direction != TransferState::Receiving);

        call.gate.release();
        QVERIFY(call.pair.pumpUntil([&] { return call.done(); }));
        QCOMPARE(call.received(QStringLiteral("big.bin")), file);
        QVERIFY(!QFileInfo::exists(call.outbox(QStringLiteral("big.bin"))));
        if (series) {
            QCOMPARE(call.received(QStringLiteral("big2.bin")), second);
            QVERIFY(!QFileInfo::exists(call.outbox(QStringLiteral("big2.bin"))));
        }
        QCOMPARE(call.gate.reads.load(), series ? 2 : 1);
        QVERIFY(!call.anyEvent(QStringLiteral("CRC MISMATCH")));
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
        QVERIFY(call.pair.pumpUntil([&] { return call.gate.reads == 1; }));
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
        QByteArray file = call.pair.putInOutbox(call.sender(), QStringLiteral("big.bin"), kLarge);
        call.dial();
        QVERIFY(call.pair.pumpUntil([&] { return call.gate.reads == 1; }));
        {
            QFile f(call.outbox(QStringLiteral("big.bin")));
            QVERIFY(f.open(QIODevice::Append));
            const QByteArray more(1000, 'z');
            QCOMPARE(f.write(more), more.size());
            file += more;
        }
        call.gate.release();
        QVERIFY(call.pair.pumpUntil([&] { return call.done(); }));
        QCOMPARE(call.gate.reads.load(), 2);
        QVERIFY(!call.anyEvent(QStringLiteral("CRC MISMATCH")));
        QCOMPARE(call.received(QStringLiteral("big.bin")), file);
    }
};

QTEST_GUILESS_MAIN(TestOfferCrc)
#include "test_offercrc.moc"
