// nelk on a desktop (a private X server) whose line is taken by another program: its start-up
// shows the failure in a message box, and SIGTERM still ends it, with exit code 0, as it does
// headless or with its port open.
#include "e2e/TwoPrograms.h"

#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>

using namespace nelk::test;

class TestDesktopEnd : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sigtermEndsAStationWhosePortFailed()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            QSKIP("Xvfb not installed (xvfb, see scripts/bootstrap)");
        QProcess display;
        display.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                             QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                             QStringLiteral("640x480x24")});
        QVERIFY(display.waitForStarted(30000));
        QByteArray number;
        QVERIFY(QTest::qWaitFor([&] { return (number += display.readAllStandardOutput()).contains('\n'); }, 30000));

        QTcpServer taken;
        QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
        Nelk station(QStringLiteral("desktop"));
        station.configure();
        QFile ini(station.path(QStringLiteral("NELK.ini")));
        QVERIFY(ini.open(QIODevice::ReadOnly));
        const QByteArray settings =
            ini.readAll()
                .replace("EnabledMessages=False", "EnabledMessages=True")
                .replace("Listen=127.0.0.1:0", "Listen=127.0.0.1:" + QByteArray::number(taken.serverPort()));
        ini.close();
        station.write(QStringLiteral("NELK.ini"), settings);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NELK_HOME"), station.home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), station.home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("NELK_DBUS_SERVICE"), station.service);
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + QString::fromLatin1(number.trimmed()));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        station.process.setProcessEnvironment(env);
        station.process.setProcessChannelMode(QProcess::MergedChannels);
        station.process.start(buildDir() + QStringLiteral("/src/nelk"), QStringList());
        QVERIFY(station.process.waitForStarted(30000));
        // Up to its start-up, where the port fails: the message box stands then.
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(station.path(QStringLiteral("nelk.lock"))); }, 30000));
        QTest::qWait(1500);
        ::kill(pid_t(station.process.processId()), SIGTERM);
        const bool ended = station.process.waitForFinished(5000);
        const QByteArray output = station.process.readAll();
        QVERIFY2(ended, output.constData());
        QCOMPARE(station.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(station.process.exitCode(), 0);
        display.terminate();
        display.waitForFinished(10000);
    }
};

QTEST_GUILESS_MAIN(TestDesktopEnd)
#include "test_desktopend.moc"
