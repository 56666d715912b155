// Hosts written in C (one waiting in Courel_ProcessEvents, one in a poll() of its own on
// Courel's descriptor), built against the installed Courel (header under include/courel/,
// flags from pkg-config, libcourel.so.1), receive the status events of a real call between
// two nelk programs, and get them again after their nelk ended and started anew.
#include "dbus/BusClient.h"
#include "e2e/TwoPrograms.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace nelk::test;

namespace {

const int kWait = 60000;  // ms; only a hang reaches it

QString run(const QString& command, int* code)
{
    QProcess sh;
    sh.setProcessChannelMode(QProcess::MergedChannels);
    sh.start(QStringLiteral("sh"), {QStringLiteral("-c"), command});
    sh.waitForFinished(300000);
    *code = sh.exitStatus() == QProcess::NormalExit ? sh.exitCode() : -1;
    return QString::fromUtf8(sh.readAll());
}

}  // namespace

class TestCourelCHost : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_prefix;

private Q_SLOTS:
    void initTestCase()
    {
        // A plain C host cannot load an instrumented library before the sanitizers' runtime.
        if (qEnvironmentVariableIsSet("ASAN_OPTIONS"))
            QSKIP("the C host is built without the sanitizers the library of this build needs");
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        int code = 0;
        const QString installed = run(QStringLiteral("'%1' --install '%2' --prefix '%3'")
                                          .arg(qEnvironmentVariable("NELK_CMAKE"), buildDir(), m_prefix.path()),
                                      &code);
        QVERIFY2(code == 0, qPrintable(installed));
        QVERIFY(QFileInfo(m_prefix.path() + QStringLiteral("/include/courel/courel.h")).isFile());
        for (const QString& name : {QStringLiteral("host"), QStringLiteral("pollhost")}) {
            const QString host = m_prefix.path() + QLatin1Char('/') + name;
            const QString built = run(QStringLiteral("PKG_CONFIG_PATH='%1/lib/pkgconfig' && export PKG_CONFIG_PATH && "
                                                     "cc -std=c99 -Wall -Werror -o '%2' '%3/tests/e2e/chost/%4.c' "
                                                     "$(pkg-config --cflags --libs courel) "
                                                     "-Wl,-rpath,\"$(pkg-config --variable=libdir courel)\"")
                                          .arg(m_prefix.path(), host, qEnvironmentVariable("NELK_SOURCE_DIR"), name),
                                      &code);
            QVERIFY2(code == 0, qPrintable(built));
            // It runs the library of the prefix, by its versioned name.
            const QString linked = run(QStringLiteral("ldd '%1'").arg(host), &code);
            QVERIFY2(linked.contains(QStringLiteral("libcourel.so.1 => %1/lib/").arg(m_prefix.path())),
                     qPrintable(linked));
        }
        // The host with a loop of its own waits on the descriptor alone.
        const QString used = run(QStringLiteral("nm -u '%1/pollhost'").arg(m_prefix.path()), &code);
        QVERIFY2(code == 0 && used.contains(QLatin1String("Courel_Dispatch")), qPrintable(used));
        QVERIFY2(!used.contains(QLatin1String("Courel_ProcessEvents")), qPrintable(used));
        // Nothing but the C interface leaves the library.
        const QString symbols =
            run(QStringLiteral("nm -D --defined-only '%1/lib/libcourel.so.1'").arg(m_prefix.path()), &code);
        QVERIFY2(code == 0, qPrintable(symbols));
        for (const QString& line : symbols.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QString name = line.section(QLatin1Char(' '), -1);
            QVERIFY2(name.startsWith(QLatin1String("Courel_")) || name.startsWith(QLatin1String("Dll"))
                         || name == QLatin1String("COUREL_1"),
                     qPrintable(line));
        }
    }

    // One host waits in Courel_ProcessEvents, the other in a poll() of its own on the descriptor.
    void eventsOfACallAndAfterARestart_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("ProcessEvents") << QStringLiteral("host");
        QTest::newRow("descriptor") << QStringLiteral("pollhost");
    }

    void eventsOfACallAndAfterARestart()
    {
        QFETCH(QString, host);
        const QString program = m_prefix.path() + QLatin1Char('/') + host;
        Stations s;
        s.prepare();
        QVERIFY(QFile::remove(s.branch.path(QStringLiteral("TASKS.ini"))));
        QVERIFY2(s.start(), (s.office.output + s.branch.output).constData());
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NELK_DBUS_SERVICE"), s.branch.service);
        process.setProcessEnvironment(env);
        process.start(program, QStringList());
        QByteArray err;
        QByteArray out;
        const auto hostOut = [&] {
            out += process.readAllStandardOutput();
            return QString::fromUtf8(out);
        };
        QVERIFY(QTest::qWaitFor(
            [&] {
                err += process.readAllStandardError();
                return err.contains("attached") || process.state() == QProcess::NotRunning;
            },
            kWait));
        QVERIFY2(err.contains("attached"), err.constData());

        const Bus branch{s.branch.service};
        const QString rodi = QStringLiteral("org.nelk.RodiZudedi");
        QCOMPARE(branch.value(QStringLiteral("/RodiZudedi/UserData"),
                              QStringLiteral("org.nelk.UserData.AssignCurrentUser"),
                              {n(0), QStringLiteral("branch"), true}),
                 QVariant(true));
        QCOMPARE(branch.value(QStringLiteral("/RodiZudedi"), rodi + QStringLiteral(".ReceiveFiles"), {true}),
                 QVariant(true));
        QVERIFY(QTest::qWaitFor([&] { return s.branch.callEnded(); }, kWait));
        QTRY_VERIFY_WITH_TIMEOUT(hostOut().contains(QStringLiteral("0.0\tSTOP PORT\tОстановка связи\n")), kWait);
        QVERIFY2(hostOut().contains(QStringLiteral("4.3\tLOGON COMPLETE\t")), qPrintable(hostOut()));
        QVERIFY2(hostOut().contains(QStringLiteral("8.1\tFILE=")), qPrintable(hostOut()));
        QVERIFY(!out.contains(kPassword));

        // NELK ends and starts again: the host is told, and gets the events of the new one.
        QCOMPARE(s.branch.stop(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(hostOut().endsWith(QStringLiteral("Courel\tDETACHED\t%1\n").arg(s.branch.service)),
                                 kWait);
        s.branch.output.clear();
        QVERIFY2(s.branch.start(), s.branch.output.constData());
        QTRY_VERIFY_WITH_TIMEOUT(hostOut().contains(QStringLiteral("Courel\tATTACHED\t%1\n").arg(s.branch.service)),
                                 kWait);
        branch.call(QStringLiteral("/RodiZudedi"), rodi + QStringLiteral(".RaiseEventChangeStatus"),
                    {n(12), n(5), QStringLiteral("after the restart"), QStringLiteral("после перезапуска")});
        QTRY_VERIFY_WITH_TIMEOUT(hostOut().endsWith(QStringLiteral("12.5\tafter the restart\tпосле перезапуска\n")),
                                 kWait);

        ::kill(pid_t(process.processId()), SIGTERM);
        QVERIFY(process.waitForFinished(kWait));
        QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
        QCOMPARE(s.branch.stop(), 0);
        QCOMPARE(s.office.stop(), 0);
    }
};

QTEST_GUILESS_MAIN(TestCourelCHost)
#include "test_courelchost.moc"
