// A file crossing a slow line, watched on the bus of the program that fetches it: Progress at
// most once a second by the program's own clock, PropertiesChanged for the Station's transfer
// properties, and every event of the call carrying the call's name, to a listener and to a
// messenger that asked for it, while the old signal and the old messenger keep their four values.
#include "../e2e/TwoPrograms.h"
#include "BusClient.h"
#include "PrivateBus.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QSignalSpy>

using namespace nelk::test;

namespace {

const QString kRoot = QStringLiteral("/RodiZudedi");
const QString kRodi = QStringLiteral("org.nelk.RodiZudedi");
const QString kStation = QStringLiteral("/RodiZudedi/Station");

struct Tick {
    QString session;
    QString file;
    int direction;
    qint64 bytes;
    qint64 size;
    qint64 rate;
    double seconds;
};

struct SessionEvent {
    qint16 type;
    qint16 number;
    QString en;
    QString session;
};

// Both modems at 9600 bit/s: the file takes seconds on the line.
void slowLine(const Nelk& program)
{
    QFile f(program.path(QStringLiteral("NELK.ini")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QByteArray ini = f.readAll();
    f.close();
    ini.replace("[VirtualModem]\r\n", "[VirtualModem]\r\nSpeed=9600\r\n");
    program.write(QStringLiteral("NELK.ini"), ini);
}

}  // namespace

class Watcher : public QObject {
    Q_OBJECT
public:
    QList<Tick> ticks;
    QList<SessionEvent> events;
    QList<QVariantMap> changes;
    int oldSignals = 0;
public Q_SLOTS:
    void onProgress(const QString& session, const QString& file, qint32 direction, qint64 bytes, qint64 size,
                    qint64 rate, double seconds)
    {
        ticks.append({session, file, direction, bytes, size, rate, seconds});
    }
    void onStatus(qint16 type, qint16 number, const QString& en, const QString& ru, const QString& session)
    {
        Q_UNUSED(ru);
        events.append({type, number, en, session});
    }
    void onOldStatus(qint16, qint16, const QString&, const QString&) { ++oldSignals; }
    void onChanged(const QString& interface, const QVariantMap& changed, const QStringList&)
    {
        if (interface == QLatin1String("org.nelk.Station"))
            changes.append(changed);
    }
};

// A messenger that takes the call's name as a fifth value, and one of the old kind.
class SessionMessenger : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "test.SessionMessenger")
public:
    QList<SessionEvent> events;
    int withoutSession = 0;
public Q_SLOTS:
    void RaisePassEvent(qint16 type, qint16 number, const QString& en, const QString&, const QString& session)
    {
        events.append({type, number, en, session});
    }
    void RaisePassEvent(qint16, qint16, const QString&, const QString&) { ++withoutSession; }
};

class TestProgress : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void progressOfAFileOnASlowLine()
    {
        Stations st;
        st.office.configure();
        st.branch.configure();
        st.office.knowUser(QStringLiteral("branch"), QStringLiteral("branch"));
        st.branch.knowUser(QStringLiteral("office"), QStringLiteral("office"));
        // 4800 bytes at 960 bytes a second: some five seconds on the line.
        const QByteArray file = pattern(4800, 9);
        st.office.write(QStringLiteral("Users/branch/OutBox/slow.bin"), file);
        slowLine(st.office);
        QVERIFY(st.office.start());
        st.branch.configure(QStringLiteral("127.0.0.1:%1").arg(st.office.port));
        slowLine(st.branch);
        QVERIFY(st.branch.start());
        Bus branch{st.branch.service};

        Watcher watcher;
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(bus.connect(st.branch.service, kStation, QStringLiteral("org.nelk.Station"), QStringLiteral("Progress"),
                            &watcher, SLOT(onProgress(QString, QString, qint32, qint64, qint64, qint64, double))));
        QVERIFY(bus.connect(st.branch.service, kRoot, kRodi, QStringLiteral("StatusChangedInSession"), &watcher,
                            SLOT(onStatus(qint16, qint16, QString, QString, QString))));
        QVERIFY(bus.connect(st.branch.service, kRoot, kRodi, QStringLiteral("StatusChanged"), &watcher,
                            SLOT(onOldStatus(qint16, qint16, QString, QString))));
        QVERIFY(bus.connect(st.branch.service, kStation, QStringLiteral("org.freedesktop.DBus.Properties"),
                            QStringLiteral("PropertiesChanged"), &watcher,
                            SLOT(onChanged(QString, QVariantMap, QStringList))));
        SessionMessenger messenger;
        QVERIFY(bus.registerObject(QStringLiteral("/SessionMessenger"), &messenger, QDBusConnection::ExportAllSlots));
        QCOMPARE(branch
                     .call(kRoot, kRodi + QStringLiteral(".SetExtCourelWithSession"),
                           {bus.baseService(), QVariant::fromValue(QDBusObjectPath("/SessionMessenger"))})
                     .type(),
                 QDBusMessage::ReplyMessage);

        // The operator's view of the same call.
        QProcess watch;
        watch.setProcessChannelMode(QProcess::MergedChannels);
        watch.start(buildDir() + QStringLiteral("/tools/nelkctl"),
                    {QStringLiteral("--service"), st.branch.service, QStringLiteral("watch")});
        QByteArray watched;
        QVERIFY(QTest::qWaitFor(
            [&] {
                watched += watch.readAll();
                return watched.contains("waiting for the next one") || watch.state() == QProcess::NotRunning;
            },
            30000));
        QVERIFY2(watched.contains("waiting for the next one"), watched.constData());

        QCOMPARE(branch.value(QStringLiteral("/RodiZudedi/UserData"),
                              QStringLiteral("org.nelk.UserData.AssignCurrentUser"),
                              {n(0), QStringLiteral("branch"), true}),
                 QVariant(true));
        QCOMPARE(branch.value(kRoot, kRodi + QStringLiteral(".CheckConnection"), {false, false, false, false}),
                 QVariant(true));
        QCOMPARE(branch.value(kRoot, kRodi + QStringLiteral(".ReceiveFiles"), {true}), QVariant(true));
        branch.call(kRoot, kRodi + QStringLiteral(".StopPort"));
        QTRY_VERIFY_WITH_TIMEOUT(
            !watcher.events.isEmpty() && watcher.events.back().type == 19 && watcher.events.back().number == 3, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(messenger.events.size(), watcher.events.size(), 10000);

        // Progress: the file, growing, no more often than once a second of the program's clock.
        QVERIFY2(watcher.ticks.size() >= 2, qPrintable(QString::number(watcher.ticks.size())));
        for (qsizetype i = 0; i < watcher.ticks.size(); ++i) {
            const Tick& t = watcher.ticks[i];
            QCOMPARE(t.file, QStringLiteral("slow.bin"));
            QCOMPARE(t.direction, 2);
            QCOMPARE(t.size, qint64(file.size()));
            QVERIFY(t.bytes > 0 && t.bytes <= t.size);
            QVERIFY(t.rate > 0);
            QVERIFY(!t.session.isEmpty());
            if (i > 0) {
                QVERIFY2(t.seconds - watcher.ticks[i - 1].seconds >= 0.999,
                         qPrintable(QStringLiteral("%1 after %2").arg(t.seconds).arg(watcher.ticks[i - 1].seconds)));
                QVERIFY(t.bytes >= watcher.ticks[i - 1].bytes);
            }
        }
        // The Station's properties were announced while it crossed.
        bool announced = false;
        for (const QVariantMap& change : watcher.changes)
            announced = announced
                        || (change.value(QStringLiteral("TransferBytes")).toLongLong() > 0
                            && change.value(QStringLiteral("TransferSize")).toLongLong() == file.size());
        QVERIFY(announced);

        // Every event from the connection to the summary carries the call's name, the same as
        // the progress; the old signal still came for each of them.
        qsizetype connect = -1;
        for (qsizetype i = 0; i < watcher.events.size(); ++i)
            if (watcher.events[i].en == QLatin1String("Connect"))
                connect = i;
        QVERIFY(connect >= 0);
        const QString session = watcher.ticks.front().session;
        for (qsizetype i = connect; i < watcher.events.size(); ++i) {
            QCOMPARE(watcher.events[i].session, session);
            QCOMPARE(messenger.events[i].session, session);
            QCOMPARE(messenger.events[i].en, watcher.events[i].en);
        }
        QCOMPARE(messenger.withoutSession, 0);
        QCOMPARE(watcher.oldSignals, watcher.events.size());
        bool statistics = false;
        for (const SessionEvent& e : watcher.events)
            statistics =
                statistics
                || (e.type == 19 && e.number == 1 && e.en.startsWith(QStringLiteral("FILE RECEIVED: slow.bin|")));
        QVERIFY(statistics);

        // watch printed the file as it crossed, its statistics and the summary, and ended with
        // the call.
        QVERIFY(QTest::qWaitFor(
            [&] {
                watched += watch.readAll();
                return watch.state() == QProcess::NotRunning;
            },
            30000));
        watched += watch.readAll();
        QCOMPARE(watch.exitStatus(), QProcess::NormalExit);
        QCOMPARE(watch.exitCode(), 0);
        QVERIFY2(watched.contains("receiving slow.bin  ") && watched.contains(" B/s  ") && watched.contains(" left\n"),
                 watched.constData());
        QVERIFY2(watched.contains("\nFILE RECEIVED: slow.bin|USER=branch|BYTES=4800|"), watched.constData());
        QVERIFY2(watched.contains("\nCALL SUMMARY: USER=branch|CALL=OUT|"), watched.constData());
        QVERIFY2(!watched.contains("LOGON COMPLETE"), watched.constData());

        QCOMPARE(st.branch.stop(), 0);
        QCOMPARE(st.office.stop(), 0);
    }
};

int main(int argc, char** argv)
{
    enterPrivateBus(argc, argv);
    QCoreApplication app(argc, argv);
    TestProgress test;
    const int result = QTest::qExec(&test, argc, argv);
    leavePrivateBus();
    return result;
}

#include "test_progress.moc"
