#include "e2e/StartLine.h"
#include "link/SettingsFile.h"
#include "link/Station.h"
#include "store/User.h"
#include "store/UserData.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// The nelk program as a whole: started in its own program folder, ended by a signal; two of
// them calling each other over their virtual modems when a scheduled task says so.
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
        // Its own name on the session bus, so that two programs of a test never meet there.
        env.insert(QStringLiteral("NELK_DBUS_SERVICE"),
                   QStringLiteral("org.nelk.NELK.test.h%1").arg(qHash(home.path())));
        p.setProcessEnvironment(env);
        p.setProgram(program());
    }

    // A file that cannot be opened reads as empty. Polling a log relies on this, since the log
    // need not exist at the first look.
    static QByteArray readAll(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static void writeAll(const QString& path, const QByteArray& bytes)
    {
        // Drops the last path component: "/tmp/x/Users/USERS.ini" gives "/tmp/x/Users". mkpath
        // also succeeds when the folder is already there.
        QDir().mkpath(path.section(QLatin1Char('/'), 0, -2));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // Writes a program folder: its modem on a line the system picks, the peer's number in the
    // phonebook, and user "alpha" whose phone is the peer's number. Returns alpha's folder.
    static QString prepareHome(const QTemporaryDir& home, const QString& peerNumber, quint16 peerPort)
    {
        nelk::Station st(home.path());
        nelk::SettingsFile& ini = st.settings();
        const QString nelkStem = QStringLiteral("NELK");
        ini.WriteSetting(nelkStem, QStringLiteral("Ports"), QStringLiteral("Com1"), QStringLiteral("virtual"));
        ini.WriteSetting(nelkStem, QStringLiteral("VirtualModem"), QStringLiteral("Listen"),
                         QStringLiteral("127.0.0.1:0"));
        ini.WriteSetting(nelkStem, QStringLiteral("Phonebook"), peerNumber,
                         QStringLiteral("127.0.0.1:%1").arg(peerPort));
        ini.WriteSetting(nelkStem, QStringLiteral("Messages"), QStringLiteral("EnabledMessages"),
                         QStringLiteral("False"));
        st.userData().Add(1, QStringLiteral("alpha"), QStringLiteral("secret"), QString(), peerNumber);
        st.userData().SaveUsers();
        return st.userData().currentUserPeek()->UserFolderFullPath();
    }

    // Starts the program and waits for its start-up line; *port: the line its modem took,
    // *output: what it wrote on stdout so far.
    static void startAndWait(QProcess& p, const QTemporaryDir& home, quint16* port = nullptr,
                             QByteArray* output = nullptr)
    {
        prepare(p, home);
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
        QVERIFY(
            QTest::qWaitFor([&] { return !nelk::test::startLine(out += p.readAllStandardOutput()).isEmpty(); }, 30000));
        if (port) {
            *port = nelk::test::listeningPort(out);
            QVERIFY2(*port != 0, out.constData());
        }
        if (output)
            *output = out;
    }

    // Returns after the process has ended, so files read afterwards are in their final state. The
    // program has to catch the signal: Qt reports a process killed by an unhandled SIGTERM as
    // CrashExit, which fails the check.
    static void endBySignal(QProcess& p)
    {
        ::kill(pid_t(p.processId()), SIGTERM);
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
    }

    // The one session folder below a box, with the files in it.
    static QMap<QString, QByteArray> sessionFiles(const QString& userFolder, const QString& box)
    {
        // Keys are "session/name", so equal file names in two sessions stay apart and a caller can
        // check by size() that there was just one file. A missing box gives an empty map.
        QMap<QString, QByteArray> files;
        const QDir dir(userFolder + QLatin1Char('/') + box);
        for (const QString& session : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QDir s(dir.filePath(session));
            for (const QString& name : s.entryList(QDir::Files))
                files.insert(session + QLatin1Char('/') + name, readAll(s.filePath(name)));
        }
        return files;
    }

private Q_SLOTS:
    void endsCleanlyOnSignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("SIGTERM") << int(SIGTERM) << QStringList();
        QTest::newRow("SIGINT, started by the automation service")
            << int(SIGINT) << QStringList{QStringLiteral("-Embedding")};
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
        QVERIFY2(written.contains("[Messages]\r\nEnabledEvents=True\r\nEnabledMessages=True\r\nAppTitle=NELK\r\n"),
                 written.constData());
        QVERIFY2(written.contains("[Sheduler]\r\nEnabled=False\r\n"), written.constData());
        QVERIFY2(written.contains("[Log]\r\nEnabled=True\r\n"), written.constData());
        QVERIFY(readAll(home.path() + QStringLiteral("/TASKS.ini")).contains("Parameter=far ahead"));
    }

    // Headless, what went wrong reaches stderr as one line whatever EnabledMessages says, and
    // the start-up line tells whether the port is open.
    void failuresReachStderr_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QByteArray>("portState");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("line taken")
            << QByteArray("Listen=127.0.0.1:%taken%") << QByteArray("port 1 closed")
            << QByteArray("NELK: status 11 0:  | Ошибка открытия порта: порт открыт другим приложением\n");
        QTest::newRow("port number that is no number")
            << QByteArray("Listen=127.0.0.1:0\r\n[Properties]\r\nCommPort=abc") << QByteArray("port 1 open")
            << QByteArray("NELK: status 11 13: Type mismatch | Ошибка чтения свойств связи");
    }
    void failuresReachStderr()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QByteArray, portState);
        QFETCH(QByteArray, line);
        QTcpServer taken;
        QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
        QTemporaryDir home;
        writeAll(home.path() + QStringLiteral("/NELK.ini"),
                 "[Messages]\r\nEnabledMessages=False\r\n[VirtualModem]\r\n"
                     + settings.replace("%taken%", QByteArray::number(taken.serverPort())) + "\r\n");
        QProcess p;
        QByteArray out;
        startAndWait(p, home, nullptr, &out);
        endBySignal(p);
        QVERIFY2(nelk::test::startLine(out).contains(", " + portState), out.constData());
        const QByteArray err = p.readAllStandardError();
        QVERIFY2(err.contains(line), err.constData());
    }

    // A station whose line is taken by another program says at start-up that it will try again,
    // takes the line as soon as it is free, and then answers callers; comm.log tells both.
    void takenLineIsTakenOnceFree()
    {
        auto taken = std::make_unique<QTcpServer>();
        QVERIFY(taken->listen(QHostAddress::LocalHost, 0));
        const quint16 line = taken->serverPort();
        QTemporaryDir home;
        writeAll(home.path() + QStringLiteral("/NELK.ini"),
                 "[Messages]\r\nEnabledMessages=False\r\n[VirtualModem]\r\nListen=127.0.0.1:" + QByteArray::number(line)
                     + "\r\nRingInterval=200\r\n[Properties]\r\nPortRetry=1\r\nCountInDial=1\r\n");
        writeAll(home.path() + QStringLiteral("/Users/USERS.ini"), "[1]\r\nUserName=ivan\r\nPassword=a\r\n");
        QProcess p;
        QByteArray out;
        startAndWait(p, home, nullptr, &out);
        QVERIFY2(nelk::test::startLine(out).contains(", port 1 closed, trying again every 1 s"), out.constData());
        taken.reset();

        QByteArray seen;
        QVERIFY(QTest::qWaitFor(
            [&] {
                QTcpSocket caller;
                caller.connectToHost(QHostAddress::LocalHost, line);
                if (!caller.waitForConnected(200))
                    return false;
                for (int i = 0; i < 100 && !seen.contains("USER:"); ++i) {
                    caller.waitForReadyRead(50);
                    seen += caller.readAll();
                }
                return seen.contains("USER:");
            },
            30000));
        endBySignal(p);
        const QByteArray log = readAll(home.path() + QStringLiteral("/comm.log"));
        QVERIFY2(log.contains("PORT 1 CLOSED: TRYING AGAIN EVERY 1 S"), log.constData());
        QCOMPARE(log.count("PORT 1 CLOSED"), 1);
        QVERIFY(log.contains("PORT 1 OPEN AGAIN"));
    }

    // A failure of the program's own start is in comm.log as well as on stderr, though it
    // comes before the log would be opened otherwise: here no session bus to export on.
    void ownStartFailuresReachTheLog()
    {
        QTemporaryDir home;
        writeAll(home.path() + QStringLiteral("/NELK.ini"), "[VirtualModem]\r\nListen=127.0.0.1:0\r\n");
        QProcess p;
        prepare(p, home);
        QProcessEnvironment env = p.processEnvironment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        p.setProcessEnvironment(env);
        p.start();
        QVERIFY(p.waitForStarted(30000));
        QByteArray out;
        QVERIFY(QTest::qWaitFor([&] { return (out += p.readAllStandardOutput()).contains("NELK: started"); }, 60000));
        endBySignal(p);
        const QByteArray err = p.readAllStandardError();
        QVERIFY2(err.contains("NELK: automation is off"), err.constData());
        const QByteArray log = readAll(home.path() + QStringLiteral("/comm.log"));
        QVERIFY2(log.contains("\t11\t0\tautomation is off"), log.constData());
    }

    // One program per program folder: a second one says so and ends, touching no file.
    void secondProgramOnTheFolderEndsUntouched()
    {
        QTemporaryDir home;
        writeAll(home.path() + QStringLiteral("/NELK.ini"), "[VirtualModem]\r\nListen=127.0.0.1:0\r\n");
        writeAll(home.path() + QStringLiteral("/TASKS.ini"),
                 "[01.01.2099 10:00:00]\r\nTaskType=5\r\nParameter=far ahead\r\nDescription=\r\nStatus=0\r\n");
        QProcess first;
        startAndWait(first, home);
        QStringList names{QStringLiteral("NELK.ini"), QStringLiteral("TASKS.ini"), QStringLiteral("comm.log")};
        QMap<QString, QByteArray> before;
        for (const QString& name : names)
            before[name] = readAll(home.path() + QLatin1Char('/') + name);

        QProcess second;
        prepare(second, home);
        second.start();
        QVERIFY(second.waitForFinished(30000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QVERIFY(second.exitCode() != 0);
        const QByteArray err = second.readAllStandardError();
        QVERIFY2(err.contains("is in use by another nelk program"), err.constData());
        QVERIFY2(err.contains("уже работает"), err.constData());
        QVERIFY(!second.readAllStandardOutput().contains("NELK: started"));
        // The first one heard of it (on a desktop it shows its window then).
        QByteArray told;
        QTRY_VERIFY((told += first.readAllStandardOutput()).contains("a second copy was started"));
        for (const QString& name : names)
            QVERIFY2(readAll(home.path() + QLatin1Char('/') + name) == before[name], qPrintable(name));
        endBySignal(first);
    }

    // The user a caller logged on as is the current user at the end, and NELK.ini keeps him
    // for the next start.
    void currentUserIsWrittenBack()
    {
        QTemporaryDir home;
        writeAll(home.path() + QStringLiteral("/NELK.ini"),
                 "[VirtualModem]\r\nListen=127.0.0.1:0\r\nRingInterval=200\r\n[Properties]\r\nCountInDial=1\r\n");
        writeAll(home.path() + QStringLiteral("/Users/USERS.ini"),
                 "[1]\r\nUserName=ivan\r\nPassword=a\r\n[2]\r\nUserName=petr\r\nPassword=b\r\n");
        QProcess p;
        quint16 port = 0;
        startAndWait(p, home, &port);
        QTcpSocket caller;
        caller.connectToHost(QHostAddress::LocalHost, port);
        QByteArray seen;
        // Collects input until the text turns up, so a prompt split over several reads is still
        // found. The buffer is never cleared: each awaited text must be one that has not been seen
        // before, or the wait ends at once.
        const auto until = [&](const QByteArray& text) {
            return QTest::qWaitFor(
                [&] {
                    caller.waitForReadyRead(10);
                    seen += caller.readAll();
                    return seen.contains(text);
                },
                30000);
        };
        QVERIFY2(until("USER:"), seen.constData());
        caller.write("petr\r");
        QVERIFY2(until("PASSWORD:"), seen.constData());
        caller.write("b\r");
        // This prompt shows that the logon went through; a signal sent earlier could end the
        // program before petr became the current user.
        QVERIFY2(until("COMMAND:"), seen.constData());
        endBySignal(p);
        const QByteArray ini = readAll(home.path() + QStringLiteral("/NELK.ini"));
        // petr is section [2] of USERS.ini, and NELK.ini started without a [Users] section, so the
        // 2 can only come from this logon.
        QVERIFY2(ini.contains("[Users]\r\nCurrentUser=2\r\n"), ini.constData());
    }

    // SIGHUP reads TASKS.ini again instead of ending the program: what the operator wrote
    // there is what the end saves.
    void sighupReloadsTheTaskList()
    {
        QTemporaryDir home;
        writeAll(home.path() + QStringLiteral("/NELK.ini"), "[VirtualModem]\r\nListen=127.0.0.1:0\r\n");
        writeAll(home.path() + QStringLiteral("/TASKS.ini"),
                 "[01.01.2099 10:00:00]\r\nTaskType=5\r\nParameter=old\r\nDescription=\r\nStatus=0\r\n");
        QProcess p;
        startAndWait(p, home);
        writeAll(home.path() + QStringLiteral("/TASKS.ini"),
                 "[02.01.2099 10:00:00]\r\nTaskType=5\r\nParameter=edited\r\nDescription=\r\nStatus=0\r\n");
        ::kill(pid_t(p.processId()), SIGHUP);
        QVERIFY(QTest::qWaitFor(
            [&] { return readAll(home.path() + QStringLiteral("/comm.log")).contains("RELOAD: TASKS"); }, 30000));
        QCOMPARE(p.state(), QProcess::Running);
        endBySignal(p);
        const QByteArray tasks = readAll(home.path() + QStringLiteral("/TASKS.ini"));
        QVERIFY2(tasks.contains("Parameter=edited") && !tasks.contains("Parameter=old"), tasks.constData());
    }

    // A user list with an ID beyond 16 bits in the middle: after a run every user is still there.
    void usersPastAnUnusableIdSurviveARun()
    {
        QTemporaryDir home;
        writeAll(home.path() + QStringLiteral("/NELK.ini"), "[VirtualModem]\r\nListen=127.0.0.1:0\r\n");
        // 40000 is above 32767, the largest signed 16-bit value. It stands before [3], so a reader
        // that gave up there would lose "after" as well.
        writeAll(home.path() + QStringLiteral("/Users/USERS.ini"),
                 "[1]\r\nUserName=first\r\n[40000]\r\nUserName=big\r\n[3]\r\nUserName=after\r\n");
        QProcess p;
        startAndWait(p, home);
        endBySignal(p);
        const QByteArray users = readAll(home.path() + QStringLiteral("/Users/USERS.ini"));
        for (const char* name : {"UserName=first", "UserName=big", "UserName=after"})
            QVERIFY2(users.contains(name), users.constData());
    }

    void scheduledTaskCallsTheOtherProgram()
    {
        QTemporaryDir serverHome;
        QTemporaryDir clientHome;
        // The server is never dialled back: its phonebook entry is a line nobody answers.
        const QString atServer = prepareHome(serverHome, QStringLiteral("200"), 1);
        QVERIFY(!atServer.isEmpty());
        QByteArray payload;
        for (int i = 0; i < 700; ++i)
            payload.append(char(i * 31));
        writeAll(atServer + QStringLiteral("/OutBox/report.bin"), payload);

        QProcess server;
        quint16 serverPort = 0;
        startAndWait(server, serverHome, &serverPort);
        if (QTest::currentTestFailed())
            return;
        const QString atClient = prepareHome(clientHome, QStringLiteral("100"), serverPort);
        QVERIFY(!atClient.isEmpty());
        // Due since a minute: the client's first tick places the call.
        const QString due = QDateTime::currentDateTime().addSecs(-60).toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
        writeAll(clientHome.path() + QStringLiteral("/TASKS.ini"),
                 QStringLiteral("[%1]\r\nTaskType=0\r\nParameter=alpha /NS\r\nDescription=nightly\r\nStatus=0\r\n")
                     .arg(due)
                     .toUtf8());
        QProcess client;
        startAndWait(client, clientHome);
        if (QTest::currentTestFailed())
            return;

        const QString clientLog = clientHome.path() + QStringLiteral("/comm.log");
        QVERIFY2(QTest::qWaitFor([&] { return readAll(clientLog).contains("\tSTOP PORT\t"); }, 120000),
                 readAll(clientLog).constData());
        endBySignal(client);
        endBySignal(server);
        if (QTest::currentTestFailed())
            return;

        const QByteArray log = readAll(clientLog);
        QVERIFY2(log.contains("\t16\t0\tTASK: "), log.constData());
        QVERIFY2(log.contains("\t17\t1\tRING alpha(100)\t"), log.constData());
        QVERIFY2(log.contains("\t13\t0\tCOMPLETE\t"), log.constData());
        const auto received = sessionFiles(atClient, QStringLiteral("InBox"));
        QCOMPARE(received.size(), 1);
        QVERIFY(received.firstKey().endsWith(QLatin1String("/report.bin")));
        QCOMPARE(received.first(), payload);
        QCOMPARE(sessionFiles(atServer, QStringLiteral("Sent")).size(), 1);
        // The call connected: the task is fulfilled and the file holds no task any more.
        const QByteArray tasks = readAll(clientHome.path() + QStringLiteral("/TASKS.ini"));
        QVERIFY2(!tasks.contains("nightly"), tasks.constData());
    }

    // --help and --version answer on stdout and end with 0 before any start-up: the program
    // folder stays untouched. The same words in another form are still an unknown command line.
    void infoOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        QTest::newRow("help") << QStringList{QStringLiteral("--help")} << QStringLiteral("Usage: nelk [-Embedding]");
        QTest::newRow("h") << QStringList{QStringLiteral("-h")} << QStringLiteral("NELK_HOME");
        QTest::newRow("version") << QStringList{QStringLiteral("--version")}
                                 << QStringLiteral("nelk " NELK_VERSION_TEXT "\n");
    }
    void infoOptions()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        QTemporaryDir parent;
        const QString home = parent.path() + QStringLiteral("/home");
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NELK_HOME"), home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.start(program(), arguments);
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        QVERIFY2(out.contains(expected), qPrintable(out));
        QVERIFY(!QFileInfo::exists(home));
    }

    void unknownCommandLineShowsTheUsage_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("unknown") << QStringList{QStringLiteral("--what")};
        QTest::newRow("help with more") << QStringList{QStringLiteral("--help"), QStringLiteral("x")};
        QTest::newRow("upper case") << QStringList{QStringLiteral("--VERSION")};
    }
    void unknownCommandLineShowsTheUsage()
    {
        QTemporaryDir home;
        QProcess p;
        QFETCH(QStringList, arguments);
        prepare(p, home);
        p.setArguments(arguments);
        p.start();
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 2);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(err.contains(QStringLiteral("/INSTALL")), qPrintable(err));
        // An English usage line that leads on to --help, beside the Russian one.
        QVERIFY2(err.contains(QStringLiteral("Usage: nelk")) && err.contains(QStringLiteral("--help")),
                 qPrintable(err));
        QVERIFY2(err.contains(QStringLiteral("Использование: nelk")), qPrintable(err));
        QVERIFY(!QFile::exists(home.path() + QStringLiteral("/NELK.ini")));
    }
};

// Gives the tests a QCoreApplication, whose event loop qWaitFor runs while it polls, without
// needing a display.
QTEST_GUILESS_MAIN(TestProgram)
#include "test_program.moc"
