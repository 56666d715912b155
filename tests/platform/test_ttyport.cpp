#include "platform/RoutedSerialControl.h"
#include "platform/RunTimeError.h"
#include "platform/TtySerialPort.h"
#include "support/ManualClock.h"

#include <QSerialPort>
#include <QTest>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace nelk;

namespace {

// A pseudo-terminal pair: the control opens the slave as Com2, the test plays the far end
// on the master.
struct Pty {
    Pty()
    {
        char name[128] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            path = QString::fromLocal8Bit(name);
            ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        }
    }
    ~Pty()
    {
        if (master >= 0)
            ::close(master);
        if (slave >= 0)
            ::close(slave);
    }
    QByteArray read()
    {
        QByteArray all;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            all.append(buf, n);
        }
        return all;
    }
    void write(const QByteArray& bytes)
    {
        QCOMPARE(::write(master, bytes.constData(), bytes.size()), ssize_t(bytes.size()));
    }

    int master = -1;
    // Kept open for the whole test, so the terminal lives on after the control closes its own
    // handle, and its termios can be read through this one.
    int slave = -1;
    QString path;
};

struct Control {
    // Maps Com2 to the given device and selects it, but leaves opening to the test. The handler
    // reads all input at each event, so text holds the received bytes in order and the control's
    // buffer stays empty.
    explicit Control(const QString& device)
        : control(clock, [this](const QString& section, const QString& key) {
              return ini.value(section + QLatin1Char('/') + key);
          })
    {
        ini[QStringLiteral("Ports/Com2")] = device;
        control.setCommPort(2);
        control.setOnComm([this] {
            events << control.commEvent();
            text += control.input();
        });
    }
    // Opens the port and gives 0, or the number of the error that refused it.
    int openFailure()
    {
        try {
            control.setPortOpen(true);
        } catch (const RunTimeError& e) {
            return e.number();
        }
        return 0;
    }

    ManualClock clock;
    QMap<QString, QString> ini;
    RoutedSerialControl control;
    QList<int> events;
    QByteArray text;
};

}  // namespace

class TestTtyPort : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void ptyIsACarrierAlwaysLineBothWays()
    {
        Pty pty;
        QVERIFY(!pty.path.isEmpty());
        Control c(pty.path);
        QCOMPARE(c.openFailure(), 0);
        QVERIFY(c.control.cdHolding());
        c.clock.advance(1000);  // line polling finds no modem lines to report
        QVERIFY(c.events.isEmpty());

        // Each byte value twice, 512 bytes in all. Any terminal processing left on, such as CR and
        // LF translation, flow control characters or echo, would change or swallow some of them.
        QByteArray all;
        for (int v = 0; v < 256; ++v)
            all.append(char(v));
        all += all;
        c.control.output(all);
        QByteArray far;
        QTRY_COMPARE_WITH_TIMEOUT((far += pty.read()).size(), all.size(), 5000);
        QCOMPARE(far, all);

        // A terminal program on the far end starts the session itself.
        pty.write("CONNECT 9600\r\n");
        pty.write(all);
        // The 14 is the length of "CONNECT 9600" with its CR and LF.
        QTRY_COMPARE_WITH_TIMEOUT(c.text.size(), all.size() + 14, 5000);
        QCOMPARE(c.text, "CONNECT 9600\r\n" + all);
        QVERIFY(c.events.contains(SerialControl::EvReceive));
        QVERIFY(c.control.cdHolding());

        c.control.setPortOpen(false);
        QVERIFY(!c.control.cdHolding());
    }

    void lineChangesBecomeEvents_data()
    {
        using E = SerialControl::Event;
        QTest::addColumn<int>("before");  // TIOCM_* bits
        QTest::addColumn<int>("after");
        QTest::addColumn<bool>("counters");       // the device counts rings and errors
        QTest::addColumn<QList<int>>("counted");  // rng, frame, overrun, parity, brk, buf_overrun since the last poll
        QTest::addColumn<bool>("carrierAlways");
        QTest::addColumn<QList<int>>("events");
        const QList<int> none{0, 0, 0, 0, 0, 0};
        QTest::newRow("carrier comes") << 0 << int(TIOCM_CAR) << true << none << false << QList<int>{E::EvCD};
        QTest::newRow("carrier goes") << int(TIOCM_CAR | TIOCM_DSR) << int(TIOCM_DSR) << true << none << false
                                      << QList<int>{E::EvCD};
        QTest::newRow("direct cable ignores DCD") << 0 << int(TIOCM_CAR) << true << none << true << QList<int>{};
        QTest::newRow("CTS and DSR") << int(TIOCM_CTS) << int(TIOCM_DSR) << true << none << false
                                     << QList<int>{E::EvCTS, E::EvDSR};
        QTest::newRow("ring indicator on, no counters")
            << 0 << int(TIOCM_RNG) << false << none << false << QList<int>{E::EvRing};
        QTest::newRow("ring indicator off, no counters")
            << int(TIOCM_RNG) << 0 << false << none << false << QList<int>{};
        QTest::newRow("two short rings between polls")
            << 0 << 0 << true << QList<int>{2, 0, 0, 0, 0, 0} << false << QList<int>{E::EvRing, E::EvRing};
        QTest::newRow("every line error")
            << 0 << 0 << true << QList<int>{0, 1, 3, 1, 1, 2} << false
            << QList<int>{E::ErBreak, E::ErFrame, E::ErRxParity, E::ErOverrun, E::ErRxOver};
        QTest::newRow("errors without counters go unseen")
            << 0 << 0 << false << QList<int>{0, 1, 1, 1, 1, 1} << false << QList<int>{};
    }

    void lineChangesBecomeEvents()
    {
        QFETCH(int, before);
        QFETCH(int, after);
        QFETCH(bool, counters);
        QFETCH(QList<int>, counted);
        QFETCH(bool, carrierAlways);
        QFETCH(QList<int>, events);
        TtySerialPort::LineSnapshot a{true, before, counters, 5, 5, 5, 5, 5, 5};
        TtySerialPort::LineSnapshot b{true,           after,          counters,       5 + counted[0], 5 + counted[1],
                                      5 + counted[2], 5 + counted[3], 5 + counted[4], 5 + counted[5]};
        QCOMPARE(TtySerialPort::eventsBetween(a, b, carrierAlways), events);
    }

    // The modem's settings are written and the port closed at once (as the settings apply
    // does): every byte still reaches the device.
    void writtenBytesOutliveTheClose()
    {
        Pty pty;
        QVERIFY(!pty.path.isEmpty());
        Control c(pty.path);
        QCOMPARE(c.openFailure(), 0);
        c.control.output("ATL1\rATS0=2\r");
        c.control.setPortOpen(false);
        // A single read with no waiting, so the bytes must have left the control before the close
        // returned.
        QCOMPARE(pty.read(), QByteArray("ATL1\rATS0=2\r"));
    }

    void settingsReachTheDevice()
    {
        Pty pty;
        Control c(pty.path);
        c.control.setSettings(QStringLiteral("19200,n,8,2"));
        // Value 3 switches on both kinds of flow control, RTS/CTS and XON/XOFF, as the two flags
        // below show. Made before the port is open, these settings have to be applied by opening
        // it.
        c.control.setHandshaking(3);
        QCOMPARE(c.openFailure(), 0);
        // The termios belong to the terminal, not to a handle, so the test's own descriptor shows
        // what the control has set.
        termios tio{};
        QCOMPARE(::tcgetattr(pty.slave, &tio), 0);
        QCOMPARE(cfgetospeed(&tio), speed_t(B19200));
        QCOMPARE(tio.c_cflag & CSIZE, tcflag_t(CS8));
        QVERIFY(tio.c_cflag & CSTOPB);
        QVERIFY(tio.c_cflag & CRTSCTS);
        QVERIFY(tio.c_iflag & IXON);

        // With the port open, changes must reach the device at once, without opening it again.
        c.control.setSettings(QStringLiteral("2400,n,8,1"));
        c.control.setHandshaking(0);
        QCOMPARE(::tcgetattr(pty.slave, &tio), 0);
        QCOMPARE(cfgetospeed(&tio), speed_t(B2400));
        QVERIFY(!(tio.c_cflag & CSTOPB));
        QVERIFY(!(tio.c_cflag & CRTSCTS));
        QCOMPARE(c.control.settings(), QStringLiteral("2400,n,8,1"));
    }

    void refusedSettings_data()
    {
        QTest::addColumn<QString>("settings");
        QTest::newRow("4 data bits") << QStringLiteral("9600,n,4,1");
        QTest::newRow("1.5 stop bits with 8 data bits") << QStringLiteral("9600,n,8,1.5");
        QTest::newRow("2 stop bits with 5 data bits") << QStringLiteral("9600,n,5,2");
        // A pseudo-terminal carries eight bits without parity and nothing else.
        QTest::newRow("refused by the device") << QStringLiteral("19200,e,7,1");
    }

    void refusedSettings()
    {
        QFETCH(QString, settings);
        Pty pty;
        Control c(pty.path);
        QCOMPARE(c.openFailure(), 0);
        try {
            c.control.setSettings(settings);
            QFAIL("accepted");
        } catch (const RunTimeError& e) {
            QCOMPARE(e.number(), Err::InvalidSettings);
        }
        // A refusal changes nothing: the control still reports its former settings and the device
        // still has them, even where the string also asked for another speed.
        QCOMPARE(c.control.settings(), QStringLiteral("9600,n,8,1"));
        termios tio{};
        QCOMPARE(::tcgetattr(pty.slave, &tio), 0);
        QCOMPARE(cfgetospeed(&tio), speed_t(B9600));
        QCOMPARE(tio.c_cflag & CSIZE, tcflag_t(CS8));

        // Refused at open, the port stays closed.
        c.control.setPortOpen(false);
        // The first control is closed by now, as a port it still held would be refused to this one
        // with PortAlreadyOpen.
        Control d(pty.path);
        // While the port is closed these strings are accepted; it takes the opening to find out
        // that they cannot be used.
        d.control.setSettings(settings);
        QCOMPARE(d.openFailure(), Err::InvalidSettings);
        QVERIFY(!d.control.portOpen());
    }

    void heldPortIsAlreadyOpen()
    {
        Pty pty;
        // Both controls are in this process, so a lock that only kept other processes out would
        // not be enough.
        Control first(pty.path), second(pty.path);
        QCOMPARE(first.openFailure(), 0);
        QCOMPARE(second.openFailure(), Err::PortAlreadyOpen);
        QVERIFY(!second.control.portOpen());
        first.control.setPortOpen(false);
        QCOMPARE(second.openFailure(), 0);
    }

    void portHeldByAnotherProgram()
    {
        Pty pty;
        // The child reports on ready whether it has the port, and waits on release until the
        // parent closes its end.
        int ready[2], release[2];
        QCOMPARE(::pipe(ready), 0);
        QCOMPARE(::pipe(release), 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // The other program: holds the port until told, then ends without unlocking.
            ::close(ready[0]);
            ::close(release[1]);
            // Never closed or destroyed: _exit runs no destructors, so the lock file stays behind
            // as it would after a crash.
            QSerialPort port(pty.path);
            const char ok = port.open(QIODevice::ReadWrite) ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            // Nothing is ever written to this pipe. The read returns when the parent closes the
            // write end.
            char c;
            (void)!::read(release[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        // Let it go and reap it whatever this test finds.
        struct Reaper {
            int release;
            pid_t child;
            // Runs when a failed check leaves the test early, so the child is not left waiting.
            // After now() the descriptor is -1 and the child is already reaped, so waitpid returns
            // at once.
            ~Reaper()
            {
                if (release >= 0)
                    ::close(release);
                int status = 0;
                ::waitpid(child, &status, 0);
            }
            // Closing comes first, because the child ends only when its pipe does; waiting before
            // that would hang.
            void now()
            {
                ::close(release);
                release = -1;
                int status = 0;
                ::waitpid(child, &status, 0);
            }
        } reaper{release[1], child};
        char held = 0;
        // Blocks until the child has tried to open the port. The parent has closed its own write
        // end, so a child that died early gives 0 bytes here rather than a hang.
        QCOMPARE(::read(ready[0], &held, 1), ssize_t(1));
        ::close(ready[0]);
        QCOMPARE(held, 'y');

        Control c(pty.path);
        QCOMPARE(c.openFailure(), Err::PortAlreadyOpen);
        QVERIFY(!c.control.portOpen());

        // The child has to be reaped as well as ended, since a zombie would keep its process
        // number in use and the lock would still seem to be held.
        reaper.now();
        // A real port drops the exclusive mode its holder set when that holder's last handle
        // closes; a pseudo-terminal keeps it while this test holds the other end, and only
        // root may open through it. Drop it, so that what is left is the lock file.
        QCOMPARE(::ioctl(pty.slave, TIOCNXCL), 0);
        // The lock it left behind names a program that is gone.
        QCOMPARE(c.openFailure(), 0);
    }
};

QTEST_GUILESS_MAIN(TestTtyPort)
#include "test_ttyport.moc"
