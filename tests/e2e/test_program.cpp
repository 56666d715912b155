#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// The nelk program as a whole: started in its own program folder, ended by a signal.
class TestProgram : public QObject {
    Q_OBJECT
private:
    static QString program() { return qEnvironmentVariable("NELK_BUILD_DIR") + QStringLiteral("/src/nelk"); }

    static void prepare(QProcess& p, const QTemporaryDir& home)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NELK_HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.setProgram(program());
    }

    static QByteArray readAll(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private Q_SLOTS:
    void endsCleanlyOnSignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("SIGTERM") << int(SIGTERM) << QStringList();
        QTest::newRow("SIGINT, started by the automation service") << int(SIGINT) << QStringList{QStringLiteral("-Embedding")};
    }
    void endsCleanlyOnSignal()
    {
        QFETCH(int, signal);
        QFETCH(QStringList, arguments);
        QTemporaryDir home;
        // The scheduler switched off on purpose: the program must write back what it read.
        QFile ini(home.path() + QStringLiteral("/NELK.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[Sheduler]\r\nEnabled=False\r\n[VirtualModem]\r\nListen=127.0.0.1:0\r\n");
        ini.close();
        QFile tasks(home.path() + QStringLiteral("/TASKS.ini"));
        QVERIFY(tasks.open(QIODevice::WriteOnly));
        tasks.write("[01.01.2099 10:00:00]\r\nTaskType=5\r\nParameter=far ahead\r\nDescription=\r\nStatus=0\r\n");
        tasks.close();

        QProcess p;
        prepare(p, home);
        p.setArguments(arguments);
        p.start();
        QVERIFY(p.waitForStarted(30000));
        QByteArray out;
        QVERIFY(QTest::qWaitFor(
            [&] {
                out += p.readAllStandardOutput();
                return out.contains("NELK: started") || p.state() == QProcess::NotRunning;
            },
            60000));
        QVERIFY2(out.contains("NELK: started"), out.constData());

        ::kill(pid_t(p.processId()), signal);
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);

        const QByteArray written = readAll(home.path() + QStringLiteral("/NELK.ini"));
        QVERIFY2(written.contains("[Messages]\r\nEnabledEvents=True\r\nEnabledMessages=True\r\nAppTitle=NELK\r\n"), written.constData());
        QVERIFY2(written.contains("[Sheduler]\r\nEnabled=False\r\n"), written.constData());
        QVERIFY2(written.contains("[Log]\r\nEnabled=True\r\n"), written.constData());
        QVERIFY(readAll(home.path() + QStringLiteral("/TASKS.ini")).contains("Parameter=far ahead"));
    }

    void unknownCommandLineShowsTheUsage()
    {
        QTemporaryDir home;
        QProcess p;
        prepare(p, home);
        p.setArguments({QStringLiteral("--what")});
        p.start();
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 2);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(err.contains(QStringLiteral("/INSTALL")), qPrintable(err));
        QVERIFY(!QFile::exists(home.path() + QStringLiteral("/NELK.ini")));
    }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "test_program.moc"
