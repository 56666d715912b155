// What a call moved, as both stations report it: one statistics event per file that crossed or
// failed (bytes, seconds and the rate measured over the same interval as the file's own
// crossing on the clock), one summary per call, and the call's name on every event of it, in a
// clean call, a resumed file, a failed file and a cut call.
#include "automation/RodiZudedi.h"
#include "link/CallStatistics.h"
#include "link/Extension.h"
#include "link/PortEvents.h"
#include "link/SettingsFile.h"
#include "platform/RoutedSerialControl.h"
#include "platform/VirtualModem.h"
#include "store/Connection.h"
#include "store/PartialFiles.h"
#include "store/User.h"
#include "support/StationPair.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QTest>

#include <cmath>

using namespace nelk;
using namespace nelk::test;

namespace {

// A statistics text: "WHAT: name|KEY=value|...". The head is "WHAT", the name under "".
struct StatLine {
    QString head;
    QMap<QString, QString> fields;
    QString operator[](const QString& key) const { return fields.value(key); }
    qint64 number(const QString& key) const { return fields.value(key).toLongLong(); }
    double seconds() const { return fields.value(QStringLiteral("SECONDS")).toDouble(); }
};

StatLine parse(const QString& text)
{
    StatLine line;
    const qsizetype colon = text.indexOf(QStringLiteral(": "));
    line.head = text.left(colon);
    const QStringList parts = text.mid(colon + 2).split(QLatin1Char('|'));
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const qsizetype eq = parts[i].indexOf(QLatin1Char('='));
        if (i == 0 && line.head.startsWith(QLatin1String("FILE")))
            line.fields.insert(QString(), parts[i]);
        else if (eq > 0)
            line.fields.insert(parts[i].left(eq), parts[i].mid(eq + 1));
    }
    return line;
}

QList<StatLine> statistics(const PairStation& side, qint16 number)
{
    QList<StatLine> lines;
    for (const auto& e : side.messenger.events)
        if (e.type == StatusTypes::Statistics && e.number == number)
            lines << parse(e.descrEn);
    return lines;
}

// Both modems at 115200 bit/s on the manual clock: a file takes its time on the line however
// fast the machine is.
void pace(StationPair& pair)
{
    for (PairStation* side : {&pair.server, &pair.client}) {
        QVERIFY(side->st().settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("VirtualModem"),
                                                   QStringLiteral("Speed"), QStringLiteral("115200")));
        side->st().portEvents().setEnabled(false);
        side->st().portEvents().setEnabled(true);
    }
    const auto* modem = dynamic_cast<const RoutedSerialControl&>(pair.server.st().serial()).virtualModem();
    QVERIFY(pair.client.st().settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Phonebook"),
                                                     QStringLiteral("100"),
                                                     QStringLiteral("127.0.0.1:%1").arg(modem->listenPort())));
}

void extensions(StationPair& pair, bool on)
{
    for (PairStation* side : {&pair.server, &pair.client})
        QVERIFY(side->st().settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Link"),
                                                   QStringLiteral("Extensions"),
                                                   on ? QStringLiteral("True") : QStringLiteral("False")));
}

bool callOver(StationPair& pair)
{
    return !pair.client.st().LinkSession && !pair.server.st().LinkSession;
}

// The rate a line states is its bytes over its seconds.
void checkRate(const StatLine& line)
{
    const double seconds = line.seconds();
    QVERIFY2(seconds > 0, qPrintable(line.fields.value(QStringLiteral("SECONDS"))));
    const double rate = line.number(QStringLiteral("BYTES")) / seconds;
    QVERIFY2(std::abs(rate - line.number(QStringLiteral("BPS"))) <= 1.0 + rate * 0.001,
             qPrintable(QStringLiteral("%1 vs %2").arg(rate).arg(line.number(QStringLiteral("BPS")))));
}

}  // namespace

class TestStatistics : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A clean call: each side states every file it sent or received with its bytes, and seconds
    // that match the file's crossing as the clock saw it (from the offer to the file whole under
    // its name) within 2%; the summaries count them, and every event of the call carries its name.
    void cleanCall_data()
    {
        QTest::addColumn<bool>("download");
        QTest::addColumn<bool>("extension");
        QTest::newRow("download, extension") << true << true;
        QTest::newRow("upload, extension") << false << true;
        QTest::newRow("download, classic") << true << false;
        QTest::newRow("upload, classic") << false << false;
    }
    void cleanCall()
    {
        QFETCH(bool, download);
        QFETCH(bool, extension);
        StationPair pair;
        pace(pair);
        extensions(pair, extension);
        PairStation& sender = download ? pair.server : pair.client;
        PairStation& receiver = download ? pair.client : pair.server;
        const QString name = download ? QStringLiteral("down.bin") : QStringLiteral("up.bin");
        const QString stored = download ? name : name.toUpper();
        const QByteArray file = pair.putInOutbox(sender, name, 40000);

        // The clock of the file: when its offer went out, when it stood whole at the receiver.
        qint64 offeredAt = -1;
        const QString offerEvent = download ? QStringLiteral("GETFILE: ") : QStringLiteral("SEND FILE: ");
        connect(&sender.st().rodi(), &RodiZudedi::statusEvent, this,
                [&](qint16, qint16, const QString& en, const QString&) {
                    if (offeredAt < 0 && en.startsWith(offerEvent))
                        offeredAt = pair.clock.elapsedMs();
                });
        pair.client.st().userData().currentUserPeek()->Ring(!download, download, false, true);
        // Half way, both tray tips show the rate and the time left beside the percentage.
        QVERIFY(
            pair.pumpUntil([&] { return receiver.st().Transfer.Percent >= 50 && sender.st().Transfer.Percent >= 50; }));
        for (PairStation* side : {&sender, &receiver}) {
            const QString tip = side->st().tray().toolTip();
            QVERIFY2(tip.contains(QRegularExpression(QStringLiteral(": \\d+%, \\d+ байт/с, осталось \\d+:\\d\\d$"))),
                     qPrintable(tip));
            QVERIFY(tip.size() <= 63);
        }
        qint64 wholeAt = -1;
        const QString target = pair.userFolder(receiver) + QStringLiteral("/InBox");
        QVERIFY(pair.pumpUntil([&] {
            if (wholeAt < 0) {
                const QString session = receiver.onlySession(pair.userFolder(receiver), QStringLiteral("InBox"));
                if (!session.isEmpty() && QFileInfo(session + QLatin1Char('/') + stored).size() == file.size())
                    wholeAt = pair.clock.elapsedMs();
            }
            return wholeAt >= 0 && callOver(pair) && !statistics(pair.client, CallStatistics::CallSummary).isEmpty()
                   && !statistics(pair.server, CallStatistics::CallSummary).isEmpty();
        }));
        QVERIFY(offeredAt >= 0);
        const double measured = (wholeAt - offeredAt) / 1000.0;
        QVERIFY2(measured > 3.0, qPrintable(QString::number(measured)));  // 40000 bytes at 11520 bytes/s

        const QList<StatLine> sent = statistics(sender, CallStatistics::FileCrossed);
        const QList<StatLine> got = statistics(receiver, CallStatistics::FileCrossed);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(got.size(), 1);
        QCOMPARE(sent[0].head, QStringLiteral("FILE SENT"));
        QCOMPARE(got[0].head, QStringLiteral("FILE RECEIVED"));
        QCOMPARE(sent[0][QString()], name);
        QCOMPARE(got[0][QString()], stored);
        for (const StatLine& line : {sent[0], got[0]}) {
            QCOMPARE(line["USER"], QStringLiteral("alpha"));
            QCOMPARE(line.number(QStringLiteral("BYTES")), qint64(file.size()));
            checkRate(line);
            QVERIFY2(std::abs(line.seconds() - measured) <= 0.02 * measured,
                     qPrintable(QStringLiteral("%1 s stated, %2 s measured").arg(line.seconds()).arg(measured)));
            // Never faster than the line.
            QVERIFY(line.number(QStringLiteral("BPS")) <= 11520 * 101 / 100);
            QCOMPARE(line["CRC"], extension ? QStringLiteral("OK") : QString());
            QCOMPARE(line["RESUMED"], extension ? QStringLiteral("0") : QString());
        }
        QVERIFY(statistics(sender, CallStatistics::FileFailed).isEmpty());
        QVERIFY(statistics(receiver, CallStatistics::FileFailed).isEmpty());

        for (PairStation* side : {&pair.client, &pair.server}) {
            const QList<StatLine> summaries = statistics(*side, CallStatistics::CallSummary);
            QCOMPARE(summaries.size(), 1);
            const StatLine& s = summaries[0];
            const bool sends = side == &sender;
            QCOMPARE(s["USER"], QStringLiteral("alpha"));
            QCOMPARE(s["CALL"], side == &pair.client ? QStringLiteral("OUT") : QStringLiteral("IN"));
            QCOMPARE(s.number(QStringLiteral("SENT")), sends ? 1 : 0);
            QCOMPARE(s.number(QStringLiteral("SENT BYTES")), sends ? qint64(file.size()) : 0);
            QCOMPARE(s.number(QStringLiteral("RECEIVED")), sends ? 0 : 1);
            QCOMPARE(s.number(QStringLiteral("RECEIVED BYTES")), sends ? 0 : qint64(file.size()));
            QCOMPARE(s["FAILED"], QStringLiteral("0"));
            QCOMPARE(s["ENDED"], QStringLiteral("END"));
            // The clock is read once a pump step (10 ms).
            QVERIFY2(s.seconds() + 0.02 >= measured,
                     qPrintable(QStringLiteral("%1 < %2").arg(s.seconds()).arg(measured)));

            // From the connection to the summary, one name: the call's session folder's.
            const auto& events = side->messenger.events;
            qsizetype connect = -1;
            for (qsizetype i = 0; i < qsizetype(events.size()); ++i)
                if (events[i].descrEn == QLatin1String("Connect"))
                    connect = i;
            QVERIFY(connect >= 0);
            const QString session = events[connect].session;
            QVERIFY(!session.isEmpty());
            for (qsizetype i = connect; i < qsizetype(events.size()); ++i)
                QVERIFY2(events[i].session == session, qPrintable(events[i].descrEn + " / " + events[i].session));
            QCOMPARE(events.back().type, qint16(StatusTypes::Statistics));
            QCOMPARE(events.back().number, CallStatistics::CallSummary);
            for (qsizetype i = 0; i < connect; ++i)
                QCOMPARE(events[i].session, QString());
            // The session folder carries the same name.
            const QString folder = receiver.onlySession(pair.userFolder(receiver), QStringLiteral("InBox"));
            if (side == &receiver)
                QCOMPARE(QFileInfo(folder).fileName(), session);
        }
    }

    // A cut call: the file crossing fails on both sides with what the line had carried, the
    // summaries say how the call ended; the next call goes on from the receiver's part and
    // counts only the bytes it carried. A part damaged meanwhile fails the next call's file on
    // its CRC.
    void cutCallThenResume_data()
    {
        QTest::addColumn<bool>("download");
        QTest::addColumn<bool>("damagePart");
        QTest::newRow("download") << true << false;
        QTest::newRow("upload") << false << false;
        QTest::newRow("download, part damaged") << true << true;
    }
    void cutCallThenResume()
    {
        QFETCH(bool, download);
        QFETCH(bool, damagePart);
        StationPair pair;
        pace(pair);
        PairStation& sender = download ? pair.server : pair.client;
        PairStation& receiver = download ? pair.client : pair.server;
        const QString name = download ? QStringLiteral("down.bin") : QStringLiteral("up.bin");
        const QString stored = download ? name : name.toUpper();
        const QByteArray file = pair.putInOutbox(sender, name, 60000);
        const auto call = [&] {
            pair.client.st().userData().currentUserPeek()->Ring(!download, download, false, true);
        };
        const auto summaries = [&] {
            return statistics(pair.client, CallStatistics::CallSummary).size()
                   + statistics(pair.server, CallStatistics::CallSummary).size();
        };

        call();
        QVERIFY(pair.pumpUntil([&] {
            const TransferState& t = receiver.st().Transfer;
            return t.Direction == TransferState::Receiving && t.Percent >= 30;
        }));
        pair.client.st().rodi().StopPort();
        QVERIFY(pair.pumpUntil([&] { return callOver(pair) && summaries() == 2; }));
        const QString part = pair.userFolder(receiver) + QStringLiteral("/InBox/")
                             + partials::fileName({stored, file.size(), Ext::crc32(file)});
        const qint64 kept = QFileInfo(part).size();
        QVERIFY(kept > 0 && kept < file.size());

        for (PairStation* side : {&pair.client, &pair.server}) {
            QVERIFY(statistics(*side, CallStatistics::FileCrossed).isEmpty());
            const QList<StatLine> failed = statistics(*side, CallStatistics::FileFailed);
            QCOMPARE(failed.size(), 1);
            const StatLine& f = failed[0];
            QCOMPARE(f.head, side == &sender ? QStringLiteral("FILE NOT SENT") : QStringLiteral("FILE NOT RECEIVED"));
            // The caller hung up; the server lost the carrier.
            QCOMPARE(f["CAUSE"], side == &pair.client ? QStringLiteral("HANG-UP") : QStringLiteral("CARRIER LOST"));
            QVERIFY(f.number(QStringLiteral("BYTES")) > 0 && f.number(QStringLiteral("BYTES")) < file.size());
            checkRate(f);
            if (side == &receiver)
                QCOMPARE(f.number(QStringLiteral("BYTES")), kept);
            const StatLine s = statistics(*side, CallStatistics::CallSummary).at(0);
            QCOMPARE(s["FAILED"], QStringLiteral("1"));
            QCOMPARE(s["SENT"], QStringLiteral("0"));
            QCOMPARE(s["RECEIVED"], QStringLiteral("0"));
            QCOMPARE(s["ENDED"], side == &pair.client ? QStringLiteral("HANG-UP") : QStringLiteral("CARRIER LOST"));
        }

        if (damagePart) {
            QFile f(part);
            QVERIFY(f.open(QIODevice::ReadWrite));
            f.seek(kept / 2);
            f.write("!");
        }
        pair.pumpFor(5000);
        for (PairStation* side : {&pair.client, &pair.server})
            side->messenger.events.clear();
        call();
        QVERIFY(pair.pumpUntil([&] { return callOver(pair) && summaries() == 2; }));

        if (damagePart) {
            for (PairStation* side : {&pair.client, &pair.server}) {
                const QList<StatLine> failed = statistics(*side, CallStatistics::FileFailed);
                QCOMPARE(failed.size(), 1);
                QCOMPARE(failed[0]["CRC"], QStringLiteral("MISMATCH"));
                QCOMPARE(failed[0].number(QStringLiteral("RESUMED")), kept);
                QVERIFY2(failed[0]["CAUSE"].contains(Ext::CrcMismatch), qPrintable(failed[0]["CAUSE"]));
                const StatLine s = statistics(*side, CallStatistics::CallSummary).at(0);
                QCOMPARE(s["FAILED"], QStringLiteral("1"));
                QCOMPARE(s["ENDED"], QStringLiteral("END"));
            }
            return;
        }
        for (PairStation* side : {&pair.client, &pair.server}) {
            const QList<StatLine> crossed = statistics(*side, CallStatistics::FileCrossed);
            QCOMPARE(crossed.size(), 1);
            const StatLine& c = crossed[0];
            QCOMPARE(c.number(QStringLiteral("RESUMED")), kept);
            QCOMPARE(c.number(QStringLiteral("BYTES")), file.size() - kept);
            QCOMPARE(c["CRC"], QStringLiteral("OK"));
            checkRate(c);
            const StatLine s = statistics(*side, CallStatistics::CallSummary).at(0);
            const bool sends = side == &sender;
            QCOMPARE(s.number(sends ? QStringLiteral("SENT BYTES") : QStringLiteral("RECEIVED BYTES")),
                     file.size() - kept);
            QCOMPARE(s["FAILED"], QStringLiteral("0"));
            QCOMPARE(s["ENDED"], QStringLiteral("END"));
        }
    }

    // A refused logon: no file, a summary that says so on the answering side, with the name
    // the caller typed.
    void refusedLogon()
    {
        StationPair pair;
        pace(pair);
        pair.client.st().userData().currentUserPeek()->setUserPassword(QStringLiteral("wrong"));
        QVERIFY(pair.server.st().settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Security"),
                                                         QStringLiteral("LogonFailDelay"), QStringLiteral("0")));
        pair.client.st().userData().currentUserPeek()->Ring(false, true, false, true);
        QVERIFY(pair.pumpUntil([&] {
            return callOver(pair) && !statistics(pair.server, CallStatistics::CallSummary).isEmpty()
                   && !statistics(pair.client, CallStatistics::CallSummary).isEmpty();
        }));
        const StatLine server = statistics(pair.server, CallStatistics::CallSummary).at(0);
        QCOMPARE(server["ENDED"], QStringLiteral("REFUSED"));
        QCOMPARE(server["USER"], QStringLiteral("alpha"));
        QCOMPARE(server["SENT"], QStringLiteral("0"));
        const StatLine client = statistics(pair.client, CallStatistics::CallSummary).at(0);
        QCOMPARE(client["ENDED"], QStringLiteral("REFUSED"));
        QCOMPARE(client["CALL"], QStringLiteral("OUT"));
    }
};

QTEST_GUILESS_MAIN(TestStatistics)
#include "test_statistics.moc"
