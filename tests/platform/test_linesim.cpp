#include "platform/RoutedSerialControl.h"
#include "platform/VirtualModem.h"
#include "support/ManualClock.h"

#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

// tools/linesim as a program: a relay between a caller (the test) and a far end (the test
// again), with the far end's reply coming back clean and the caller's bytes damaged.
class TestLineSim : public QObject {
    Q_OBJECT

    static QString program() { return qEnvironmentVariable("NELK_BUILD_DIR") + QStringLiteral("/tools/linesim"); }

    // Gives the same bytes for the same seed on each run. The state wraps at 32 bits, and the top
    // byte is used because the low bits of such a generator repeat quickly. With seed 1 the state
    // becomes 1015568748, and its top byte, 60, is the first one.
    static QByteArray pattern(int size, quint32 seed)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i) {
            seed = seed * 1664525u + 1013904223u;
            bytes[i] = char(seed >> 24);
        }
        return bytes;
    }

    // ok stays false until the call has run to its end, so a test checks it before trusting the
    // bytes; after an early return they may be incomplete.
    struct Result {
        QByteArray atFar;     // what the far end got from the caller
        QByteArray atCaller;  // what the caller got from the far end
        bool ok = false;
    };

    // One call through linesim: the far end greets, the caller writes `up` in pieces of
    // `chunk` bytes once greeted, then hangs up; the call is over when linesim has closed
    // both ends and exited.
    Result call(const QStringList& faults, const QByteArray& up, int chunk, const QByteArray& greeting)
    {
        Result r;
        QTcpServer far;
        if (!far.listen(QHostAddress::LocalHost, 0))
            return r;
        QPointer<QTcpSocket> farSide;
        bool farClosed = false;
        connect(&far, &QTcpServer::newConnection, this, [&] {
            farSide = far.nextPendingConnection();
            farSide->write(greeting);
            connect(farSide, &QTcpSocket::readyRead, this, [&] { r.atFar += farSide->readAll(); });
            connect(farSide, &QTcpSocket::disconnected, this, [&] {
                r.atFar += farSide->readAll();
                farClosed = true;
            });
        });

        QProcess sim;
        sim.start(program(),
                  QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--target"),
                              QStringLiteral("127.0.0.1:%1").arg(far.serverPort()), QStringLiteral("--once")}
                      + faults);
        if (!sim.waitForStarted())
            return r;
        QByteArray banner;
        if (!QTest::qWaitFor([&] { return (banner += sim.readAllStandardOutput()).contains('\n'); }, 5000))
            return r;
        const quint16 port = quint16(banner.mid(banner.lastIndexOf(':') + 1).trimmed().toUInt());

        QTcpSocket caller;
        connect(&caller, &QTcpSocket::readyRead, this, [&] { r.atCaller += caller.readAll(); });
        caller.connectToHost(QHostAddress::LocalHost, port);
        if (!QTest::qWaitFor([&] { return r.atCaller.size() >= greeting.size(); }, 5000))
            return r;
        for (qsizetype at = 0; at < up.size() && caller.state() == QAbstractSocket::ConnectedState; at += chunk) {
            caller.write(up.mid(at, chunk));
            if (!QTest::qWaitFor([&] { return caller.bytesToWrite() == 0; }, 5000))
                break;
        }
        caller.disconnectFromHost();
        r.ok = QTest::qWaitFor([&] { return farClosed && sim.state() == QProcess::NotRunning; }, 10000);
        if (sim.state() != QProcess::NotRunning) {
            sim.kill();
            sim.waitForFinished();
        }
        return r;
    }

private Q_SLOTS:
    // Qt Test runs this before the other tests and skips them if it fails, so a missing program is
    // reported once with its path.
    void initTestCase()
    {
        if (!QFileInfo(program()).isExecutable())
            QFAIL(qPrintable(QStringLiteral("no linesim at %1 (NELK_BUILD_DIR)").arg(program())));
    }

    void helpTellsHow()
    {
        QProcess sim;
        sim.start(program(), {QStringLiteral("--help")});
        QVERIFY(sim.waitForFinished(5000));
        QCOMPARE(sim.exitCode(), 0);
        const QByteArray help = sim.readAllStandardOutput();
        for (const char* option : {"--listen", "--target", "--seed", "--corrupt", "--drop", "--duplicate",
                                   "--cut-after", "--speed", "--delay"})
            QVERIFY2(help.contains(option), option);
    }

    void cleanLinePassesBothWays_data()
    {
        QTest::addColumn<QStringList>("line");
        QTest::newRow("plain") << QStringList();
        QTest::newRow("paced and delayed") << QStringList{QStringLiteral("--speed"), QStringLiteral("2000000"),
                                                          QStringLiteral("--delay"), QStringLiteral("20")};
    }

    void cleanLinePassesBothWays()
    {
        QFETCH(QStringList, line);
        // The directions differ in size and seed, so bytes sent back to the wrong side could not
        // pass. The second block serves as the greeting, and the upload begins once all 3000 bytes
        // of it have arrived.
        const QByteArray up = pattern(30000, 1), down = pattern(3000, 2);
        const Result r = call(line, up, 1000, down);
        QVERIFY(r.ok);
        QCOMPARE(r.atFar, up);
        QCOMPARE(r.atCaller, down);
    }

    void carriesACallBetweenTwoModems()
    {
        struct Port {
            explicit Port(nelk::ManualClock& clock)
                : control(clock,
                          [this](const QString& section, const QString& key) { return ini.value(section + '/' + key); })
            {
                ini[QStringLiteral("VirtualModem/Listen")] = QStringLiteral("127.0.0.1:0");
                control.setOnComm([this] { text += control.input(); });
                control.setPortOpen(true);
            }
            QMap<QString, QString> ini;
            nelk::RoutedSerialControl control;
            QByteArray text;
        };
        nelk::ManualClock clock;
        Port a(clock), b(clock);
        QProcess sim;
        sim.start(program(), {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--target"),
                              QStringLiteral("127.0.0.1:%1").arg(b.control.virtualModem()->listenPort()),
                              QStringLiteral("--once")});
        QByteArray banner;
        QVERIFY(QTest::qWaitFor([&] { return (banner += sim.readAllStandardOutput()).contains('\n'); }, 5000));
        a.ini[QStringLiteral("Phonebook/100")] = QString::fromLatin1(banner.mid(banner.indexOf("on ") + 3).trimmed());

        a.control.output("ATDT100\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(b.text.contains("RING"), 5000);
        b.control.output("ATA\r");
        QTRY_VERIFY_WITH_TIMEOUT(a.text.contains("CONNECT 9600\r\n"), 5000);
        a.text.clear();
        b.text.clear();
        const QByteArray up = pattern(5000, 4), down = pattern(700, 5);
        a.control.output(up);
        b.control.output(down);
        QTRY_COMPARE_WITH_TIMEOUT(b.text, up, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(a.text, down, 5000);

        b.control.setDtrEnable(false);
        // The carrier outlives the line by S10: time moves on while the test waits.
        QTRY_VERIFY_WITH_TIMEOUT((clock.advance(100), a.text.endsWith("\r\nNO CARRIER\r\n")), 5000);
        QVERIFY(!a.control.cdHolding());
        QTRY_COMPARE_WITH_TIMEOUT(sim.state(), QProcess::NotRunning, 5000);  // --once: the call is over
    }

    void faultsRepeatWithTheSeed_data()
    {
        QTest::addColumn<QStringList>("faults");
        QTest::addColumn<int>("farSize");  // -1: any
        QTest::newRow("corrupt") << QStringList{QStringLiteral("--corrupt"), QStringLiteral("0.05")} << 20000;
        QTest::newRow("drop") << QStringList{QStringLiteral("--drop"), QStringLiteral("0.05")} << -1;
        QTest::newRow("duplicate") << QStringList{QStringLiteral("--duplicate"), QStringLiteral("0.05")} << -1;
        QTest::newRow("all at once") << QStringList{QStringLiteral("--corrupt"),   QStringLiteral("0.02"),
                                                    QStringLiteral("--drop"),      QStringLiteral("0.02"),
                                                    QStringLiteral("--duplicate"), QStringLiteral("0.02")}
                                     << -1;
        QTest::newRow("cut") << QStringList{QStringLiteral("--cut-after"), QStringLiteral("7777"),
                                            QStringLiteral("--corrupt"), QStringLiteral("0.01")}
                             << 7777;
    }

    void faultsRepeatWithTheSeed()
    {
        QFETCH(QStringList, faults);
        QFETCH(int, farSize);
        const QByteArray up = pattern(20000, 3), greeting("CONNECT 9600\r\n");
        // Damage is limited to the caller's bytes. call() waits for the full length of the
        // greeting, so bytes dropped from it would stall the call.
        const QStringList damaged = QStringList{QStringLiteral("--only"), QStringLiteral("up")} + faults;
        const QStringList seed7 = damaged + QStringList{QStringLiteral("--seed"), QStringLiteral("7")};
        const QStringList seed8 = damaged + QStringList{QStringLiteral("--seed"), QStringLiteral("8")};

        const Result first = call(seed7, up, 20000, greeting);
        // 20000 bytes in pieces of 61 make 328 writes instead of one. The same damage must result,
        // so faults have to depend on the position in the stream and not on how the data was
        // split.
        const Result again = call(seed7, up, 61, greeting);  // other packets, same damage
        const Result other = call(seed8, up, 20000, greeting);
        QVERIFY(first.ok && again.ok && other.ok);
        QCOMPARE(first.atCaller, greeting);  // the clean direction
        QVERIFY(first.atFar != up);
        QCOMPARE(again.atFar, first.atFar);
        QVERIFY(other.atFar != first.atFar);
        // A row with -1 still requires a length other than 20000. Drops and duplicates could
        // cancel out in principle, but with the seed fixed at 7 the outcome is the same on each
        // run.
        if (farSize >= 0)
            QCOMPARE(first.atFar.size(), farSize);
        else
            QVERIFY(first.atFar.size() != up.size());
    }
};

QTEST_GUILESS_MAIN(TestLineSim)
#include "test_linesim.moc"
