#include "link/SettingsFile.h"
#include "platform/RoutedSerialControl.h"
#include "platform/RunTimeError.h"
#include "platform/VirtualModem.h"
#include "support/ManualClock.h"
#include "support/TestStation.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace nelk;

namespace {

// A control over a NELK.ini held in a map ("Section/Key").
struct Control {
    // The lookup reads the map each time it is called, so entries added after construction still
    // count. A key that is not there gives a null string, which stands for "unset".
    Control()
        : control(clock, [this](const QString& section, const QString& key) {
              return ini.value(section + QLatin1Char('/') + key);
          })
    {
        // Port 0 lets the system pick a free port, so no test depends on a fixed one.
        ini[QStringLiteral("VirtualModem/Listen")] = QStringLiteral("127.0.0.1:0");
    }

    // Gives the number of the RunTimeError that the call throws, or 0 if it returns normally.
    // Another kind of exception passes through and fails the test.
    int failure(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const RunTimeError& e) {
            return e.number();
        }
        return 0;
    }

    // The clock and the map come before the control because its constructor takes the one and its
    // lookup reads the other.
    ManualClock clock;
    QMap<QString, QString> ini;
    RoutedSerialControl control;
};

}  // namespace

class TestSerialControl : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void portsGoWhereThePortsSectionSays_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("mapping");
        QTest::addColumn<QString>("route");
        // Without an entry Com1 is the virtual modem and a higher ComN is /dev/ttyS(N-1), so Com16
        // gives /dev/ttyS15.
        QTest::newRow("Com1 unset") << 1 << QString() << QStringLiteral("virtual");
        QTest::newRow("Com2 unset") << 2 << QString() << QStringLiteral("/dev/ttyS1");
        QTest::newRow("Com16 unset") << 16 << QString() << QStringLiteral("/dev/ttyS15");
        // Blanks around the word and its case make no difference.
        QTest::newRow("Com3 virtual") << 3 << QStringLiteral(" Virtual ") << QStringLiteral("virtual");
        QTest::newRow("Com1 a tty") << 1 << QStringLiteral("/dev/ttyUSB0") << QStringLiteral("/dev/ttyUSB0");
    }

    void portsGoWhereThePortsSectionSays()
    {
        QFETCH(int, port);
        QFETCH(QString, mapping);
        QFETCH(QString, route);
        Control c;
        // A null mapping leaves the key out of the map altogether, which is not the same as
        // storing an empty value.
        if (!mapping.isNull())
            c.ini[QStringLiteral("Ports/Com%1").arg(port)] = mapping;
        QCOMPARE(c.control.routeOf(qint16(port)), route);
    }

    void portErrors_data()
    {
        QTest::addColumn<QString>("mapping");  // of Com3
        QTest::addColumn<int>("error");
        QTest::newRow("missing device") << QStringLiteral("/dev/nelk-no-such-tty") << Err::InvalidPortNumber;
        QTest::newRow("not a device") << QStringLiteral("COM3") << Err::InvalidPortNumber;
    }

    void portErrors()
    {
        QFETCH(QString, mapping);
        QFETCH(int, error);
        Control c;
        c.ini[QStringLiteral("Ports/Com3")] = mapping;
        // Choosing the port does not touch the device: a bad mapping is only reported when the
        // port is opened.
        c.control.setCommPort(3);
        QCOMPARE(c.failure([&] { c.control.setPortOpen(true); }), error);
        QVERIFY(!c.control.portOpen());
        QVERIFY(!c.control.cdHolding());
        c.control.output("ATZ\r");  // a closed port swallows writes
        QCOMPARE(c.control.outBufferCount(), 0);
    }

    void portNumberRules()
    {
        Control c;
        QCOMPARE(c.failure([&] { c.control.setCommPort(0); }), Err::InvalidPortNumber);
        QCOMPARE(c.failure([&] { c.control.setCommPort(17); }), Err::InvalidPortNumber);
        QCOMPARE(c.control.commPort(), qint16(1));
        // Com1 has no entry here, so this opens the virtual modem and needs no hardware.
        c.control.setPortOpen(true);
        QCOMPARE(c.failure([&] { c.control.setCommPort(2); }), Err::PortAlreadyOpen);
        QCOMPARE(c.control.commPort(), qint16(1));
    }

    void settingsStrings_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("kept");  // empty: refused with 8015
        QTest::newRow("plain") << QStringLiteral("9600,n,8,1") << QStringLiteral("9600,n,8,1");
        QTest::newRow("1.5 stop bits") << QStringLiteral("115200,e,7,1.5") << QStringLiteral("115200,e,7,1.5");
        // The parity letter is kept in lower case, so the string read back can differ from the one
        // given.
        QTest::newRow("upper-case parity") << QStringLiteral("2400,O,7,2") << QStringLiteral("2400,o,7,2");
        QTest::newRow("unknown parity") << QStringLiteral("9600,x,8,1") << QString();
        QTest::newRow("9 data bits") << QStringLiteral("9600,n,9,1") << QString();
        QTest::newRow("3 stop bits") << QStringLiteral("9600,n,8,3") << QString();
        QTest::newRow("no speed") << QStringLiteral(",n,8,1") << QString();
        QTest::newRow("short") << QStringLiteral("9600,n,8") << QString();
        QTest::newRow("empty") << QString() << QString();
    }

    void settingsStrings()
    {
        QFETCH(QString, given);
        QFETCH(QString, kept);
        Control c;
        // No row uses this value, so a refused string that still changed the settings would show
        // up below.
        c.control.setSettings(QStringLiteral("4800,n,8,1"));
        const int error = c.failure([&] { c.control.setSettings(given); });
        QCOMPARE(error, kept.isEmpty() ? Err::InvalidSettings : 0);
        QCOMPARE(c.control.settings(), kept.isEmpty() ? QStringLiteral("4800,n,8,1") : kept);
    }

    void eventsArriveFromTheEventLoopInOrder()
    {
        Control c;
        QList<int> seen;
        // True while the calls that cause events are running. A handler called from within them
        // would fail its check.
        bool inside = false;
        c.control.setOnComm([&] {
            seen << c.control.commEvent();
            QVERIFY(!inside);
        });
        inside = true;
        c.control.setPortOpen(true);
        c.control.output("AT\r");
        inside = false;
        // The modem has been given a whole command, yet neither an event nor a byte may show
        // before the event loop runs.
        QVERIFY(seen.isEmpty());
        QCOMPARE(c.control.inBufferCount(), 0);
        QTRY_VERIFY(!seen.isEmpty());
        QCOMPARE(seen, QList<int>{SerialControl::EvReceive});  // echo and result: one data event
        // The echo "AT\r" is followed by the result "\r\nOK\r\n"; reading takes it all and leaves
        // the count at 0.
        QCOMPARE(c.control.input(), QByteArray("AT\r\r\nOK\r\n"));
        QCOMPARE(c.control.inBufferCount(), 0);
    }

    void aStationTakesItsLineFromNelkIni()
    {
        quint16 free;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            free = probe.serverPort();
        }
        test::TestStation ts(false);
        SettingsFile& ini = ts.station->settings();
        QVERIFY(ini.WriteSetting(QStringLiteral("NELK"), QStringLiteral("Ports"), QStringLiteral("Com4"),
                                 QStringLiteral("virtual")));
        QVERIFY(ini.WriteSetting(QStringLiteral("NELK"), QStringLiteral("VirtualModem"), QStringLiteral("Listen"),
                                 QStringLiteral("127.0.0.1:%1").arg(free)));
        auto* control = dynamic_cast<RoutedSerialControl*>(&ts.station->serial());
        QVERIFY(control);
        control->setCommPort(4);
        control->setPortOpen(true);
        QVERIFY(control->virtualModem());
        QCOMPARE(control->virtualModem()->listenPort(), free);
        QCOMPARE(control->routeOf(2), QStringLiteral("/dev/ttyS1"));
        control->setPortOpen(false);
    }

    // What does not fit is lost whole lines at a time, reported once: the program gets a run of
    // complete lines, and the line the limit cut is dropped up to its end.
    void aProgramThatStopsReadingLosesWholeLines()
    {
        Control c;
        QList<int> events;
        c.control.setOnComm([&] { events << c.control.commEvent(); });  // never reads
        c.control.setPortOpen(true);
        QTcpSocket caller;
        caller.connectToHost(QHostAddress::LocalHost, c.control.virtualModem()->listenPort());
        QTRY_VERIFY(events.contains(SerialControl::EvRing));
        // One line switches the echo off and answers the call.
        c.control.output("ATE0A\r");
        QByteArray heard;
        // The macro evaluates its expression again and again, so the text has to be gathered
        // across tries.
        QTRY_VERIFY((heard += caller.readAll()).contains("CONNECT"));
        QTRY_VERIFY(c.control.cdHolding());
        // Empties the buffer of the modem's own replies, so that what is read later is the flood
        // alone.
        c.control.input();

        // Half as much again as the buffer holds, in numbered lines that show afterwards which
        // ones were kept.
        QByteArray flood;
        for (int i = 0; flood.size() < RoutedSerialControl::InBufferSize * 3 / 2; ++i)
            flood += "line " + QByteArray::number(i) + '\r';
        caller.write(flood);
        QTRY_COMPARE_WITH_TIMEOUT(events.count(SerialControl::ErRxOver), 1, 10000);
        QTest::qWait(200);  // the rest of the flood arrives and is dropped
        const QByteArray kept = c.control.input();
        // A line is "line ", a few digits and a CR, under 20 bytes, so dropping the one that was
        // cut leaves the buffer almost full.
        QVERIFY(kept.size() > RoutedSerialControl::InBufferSize - 20);
        // Whole lines of the flood, in their order; those between are lost whole.
        QVERIFY(kept.endsWith('\r'));
        int last = -1;
        // Without its last CR the text splits into lines with no empty piece at the end.
        for (const QByteArray& line : kept.chopped(1).split('\r')) {
            QVERIFY2(line.startsWith("line "), line.constData());
            const int n = line.mid(5).toInt();
            // Rising, not consecutive: gaps are allowed, repeats and swaps are not.
            QVERIFY(n > last);
            last = n;
        }
        // Once read, there is room again; a line cut by the limit is not half delivered.
        caller.write(QByteArray(RoutedSerialControl::InBufferSize + 10, 'y') + "\rDATE\r");
        // Nothing is read during this wait, which gives the long line time to run into the limit.
        QTest::qWait(300);
        QByteArray after;
        QTRY_VERIFY_WITH_TIMEOUT((after += c.control.input()).endsWith("DATE\r"), 10000);
        // Either the program read the long line as it came, or it was lost whole.
        const QByteArray whole = QByteArray(RoutedSerialControl::InBufferSize + 10, 'y') + "\rDATE\r";
        QVERIFY2(after == "DATE\r" || after == whole, after.left(40).constData());
        // If the long line got through, the count stays at the one overrun of the flood; if it was
        // lost, that makes a second.
        QCOMPARE(events.count(SerialControl::ErRxOver), after == whole ? 1 : 2);
        QVERIFY(c.control.cdHolding());
    }

    void closingDropsWhatIsStillQueued()
    {
        Control c;
        int events = 0;
        c.control.setOnComm([&] { ++events; });
        c.control.setPortOpen(true);
        c.control.output("AT\r");
        c.control.setPortOpen(false);
        // Runs whatever is still posted, so an event that outlived the close would be counted.
        QCoreApplication::processEvents();
        QCOMPARE(events, 0);
        QCOMPARE(c.control.inBufferCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSerialControl)
#include "test_serialcontrol.moc"
