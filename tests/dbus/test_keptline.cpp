// A call a bus client keeps up with SendFiles(..., False) is nobody's to end: it ends by the
// inactivity limit like any other call, and the client sees it end in the station's events.
// The calling station runs in this process on the manual clock (the two programs of a pair
// over loopback), with its automation objects on the test's session bus; the client is a
// connection of its own, calling as any program would and never blocking the station.
#include "automation/RodiZudedi.h"
#include "automation/dbus/DBusExport.h"
#include "link/Station.h"
#include "store/Connection.h"
#include "store/Status.h"
#include "support/StationPair.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

using namespace nelk;
using namespace nelk::test;

namespace {

const QString kService = QStringLiteral("org.nelk.KeptLine");
const QString kRoot = QStringLiteral("/RodiZudedi");
const QString kRodi = QStringLiteral("org.nelk.RodiZudedi");
const int kWait = 60000;  // real ms for a reply; only a hang reaches it

struct Heard {
    qint16 type;
    QString en;
};

}  // namespace

// The events of the station, as a client on the bus hears them.
class Listener : public QObject {
    Q_OBJECT
public:
    QList<Heard> heard;

public Q_SLOTS:
    void onStatus(qint16 type, qint16 number, const QString& en, const QString& ru)
    {
        Q_UNUSED(number);
        Q_UNUSED(ru);
        heard.append({type, en});
    }
};

class TestKeptLine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void callKeptUpEndsByTheInactivityLimit()
    {
        StationPair p;
        DBusExport automation(p.client.st(), QDBusConnection::sessionBus());
        QString why;
        QVERIFY2(automation.start(kService, &why), qPrintable(why));
        QDBusConnection client = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("client"));
        const auto disconnect = qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("client")); });
        Listener listener;
        QVERIFY(client.connect(kService, kRoot, kRodi, QStringLiteral("StatusChanged"), &listener,
                               SLOT(onStatus(qint16, qint16, QString, QString))));
        const auto call = [&](const QString& member, const QVariantList& args) {
            QDBusMessage m = QDBusMessage::createMethodCall(kService, kRoot, kRodi, member);
            m.setArguments(args);
            QDBusPendingCall pending = client.asyncCall(m, 600000);
            // Waiting moves no time of the stations: the member pumps their clock itself.
            const bool answered = QTest::qWaitFor([&] { return pending.isFinished(); }, kWait);
            return answered ? pending.reply() : QDBusMessage();
        };
        // What the client reads of the link: org.nelk.Station's properties.
        const auto station = [&](const QString& name) {
            QDBusMessage m = QDBusMessage::createMethodCall(kService, QStringLiteral("/RodiZudedi/Station"),
                                                            QStringLiteral("org.freedesktop.DBus.Properties"),
                                                            QStringLiteral("Get"));
            m << QStringLiteral("org.nelk.Station") << name;
            QDBusPendingCall pending = client.asyncCall(m);
            const bool answered = QTest::qWaitFor([&] { return pending.isFinished(); }, kWait);
            const QDBusMessage reply = answered ? pending.reply() : QDBusMessage();
            return reply.arguments().isEmpty() ? QVariant() : reply.arguments().first().value<QDBusVariant>().variant();
        };

        const QString file = p.userFolder(p.client) + QStringLiteral("/kept.bin");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(3000, 'k'));
        f.close();
        const QDBusMessage sent = call(QStringLiteral("SendFiles"), {QVariant::fromValue(QDBusVariant(file)), false});
        QCOMPARE(sent.type(), QDBusMessage::ReplyMessage);
        QCOMPARE(sent.arguments().value(0), QVariant(true));
        const qint64 answeredAt = p.clock.elapsedMs();

        // Up after the answer, and the file goes across on it.
        QCOMPARE(station(QStringLiteral("Carrier")), QVariant(true));
        QCOMPARE(station(QStringLiteral("LoggedOn")), QVariant(true));
        QVERIFY(p.pumpUntil(
            [&] { return !p.server.onlySession(p.userFolder(p.server), QStringLiteral("InBox")).isEmpty(); }, 60000));
        const qint64 deliveredAt = p.clock.elapsedMs();

        // Then nothing moves: the limit ends it, on both sides, and the line is free again.
        QVERIFY2(p.pumpUntil([&] { return !p.client.st().LinkSession && !p.server.st().LinkSession; }, 200000),
                 qPrintable(p.client.events().join(QLatin1Char('|'))));
        const qint64 endedAt = p.clock.elapsedMs();
        QVERIFY2(
            endedAt - deliveredAt >= Station::InactivityLimit - Station::InactivityTimerInterval
                && endedAt - answeredAt <= Station::InactivityLimit + 12000,
            qPrintable(
                QStringLiteral("answered %1, delivered %2, ended %3").arg(answeredAt).arg(deliveredAt).arg(endedAt)));
        QCOMPARE(station(QStringLiteral("Carrier")), QVariant(false));

        // The client heard it end by the limit: the delivery once complete, then the hang-up,
        // its Disconnect step and a summary that names the time limit.
        p.pumpFor(1000);
        QStringList heard;
        for (const Heard& h : std::as_const(listener.heard))
            heard << (h.type == StatusTypes::Disconnect ? QStringLiteral("(Disconnect)") : h.en);
        const qsizetype sentAt = heard.indexOf(QRegularExpression(QStringLiteral("FILE SENT: kept\\.bin\\|.*")));
        QVERIFY2(sentAt >= 0, qPrintable(heard.join(QLatin1Char('|'))));
        const QStringList after = heard.mid(sentAt + 1);
        QCOMPARE(after.mid(0, 3), (QStringList{"COMPLETE", "STOP PORT", "(Disconnect)"}));
        QVERIFY2(after.size() == 4 && after[3].startsWith(QLatin1String("CALL SUMMARY: "))
                     && after[3].endsWith(QLatin1String("|ENDED=TIME LIMIT")),
                 qPrintable(after.join(QLatin1Char('|'))));

        // Nothing holds the line: the next member that needs it runs.
        const QDBusMessage again = call(QStringLiteral("SendFiles"), {QVariant::fromValue(QDBusVariant(file)), true});
        QCOMPARE(again.type(), QDBusMessage::ReplyMessage);
        QCOMPARE(again.arguments().value(0), QVariant(true));
    }
};

QTEST_GUILESS_MAIN(TestKeptLine)
#include "test_keptline.moc"
