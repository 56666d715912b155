// A host written in C, built against the installed Courel (header under include/courel/,
// flags from pkg-config, libcourel.so.1), receives the status events of a real call between
// two nelk programs, and gets them again after its nelk ended and started anew.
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
    QString m_host;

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
        m_host = m_prefix.path() + QStringLiteral("/chost");
        const QString built = run(
            QStringLiteral("PKG_CONFIG_PATH='%1/lib/pkgconfig' && export PKG_CONFIG_PATH && "
                           "cc -std=c99 -Wall -Werror -o '%2' '%3/tests/e2e/chost/host.c' "
                           "$(pkg-config --cflags --libs courel) -Wl,-rpath,\"$(pkg-config --variable=libdir courel)\"")
                .arg(m_prefix.path(), m_host, qEnvironmentVariable("NELK_SOURCE_DIR")),
            &code);
        QVERIFY2(code == 0, qPrintable(built));
        // It runs the library of the prefix, by its versioned name.
        const QString linked = run(QStringLiteral("ldd '%1'").arg(m_host), &code);
        QVERIFY2(linked.contains(QStringLiteral("libcourel.so.1 => %1/lib/").arg(m_prefix.path())), qPrintable(linked));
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

    void eventsOfACallAndAfterARestart()
    {
        Stations s;
        s.prepare();
        QVERIFY(QFile::remove(s.branch.path(QStringLiteral("TASKS.ini"))));
        QVERIFY2(s.start(), (s.office.output + s.branch.output).constData());
        QProcess host;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NELK_DBUS_SERVICE"), s.branch.service);
        host.setProcessEnvironment(env);
        host.start(m_host, QStringList());
        QByteArray err;
        QByteArray out;
        const auto hostOut = [&] {
            out += host.readAllStandardOutput();
            return QString::fromUtf8(out);
        };
        QVERIFY(QTest::qWaitFor(
            [&] {
                err += host.readAllStandardError();
                return err.contains("attached") || host.state() == QProcess::NotRunning;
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

        ::kill(pid_t(host.processId()), SIGTERM);
        QVERIFY(host.waitForFinished(kWait));
        QCOMPARE(host.exitCode(), 0);
        QCOMPARE(s.branch.stop(), 0);
        QCOMPARE(s.office.stop(), 0);
    }
};

QTEST_GUILESS_MAIN(TestCourelCHost)
#include "test_courelchost.moc"
