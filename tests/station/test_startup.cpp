#include "automation/RodiZudedi.h"
#include "automation/Sheduler.h"
#include "automation/Task.h"
#include "automation/Tasks.h"
#include "link/SettingsFile.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "station/Startup.h"
#include "store/Connection.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"
#include "store/clsLog.h"
#include "support/TestStation.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace nelk;
using nelk::test::TestStation;

namespace {

QString setting(Station& st, const char* section, const char* key)
{
    return st.settings().ReadSetting(QStringLiteral("NELK"), QLatin1String(section), QLatin1String(key));
}

}  // namespace

class TestStartup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startUpReadsTheSettings_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<bool>("messages");
        QTest::addColumn<bool>("events");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("sheduler");
        QTest::addColumn<bool>("log");
        QTest::addColumn<qint64>("logMaxSize");
        QTest::addColumn<int>("logKeep");
        const qint64 tenMiB = 10 * 1024 * 1024;
        QTest::newRow("no settings file") << QByteArray() << true << true << "NELK" << true << true << tenMiB << 5;
        QTest::newRow("all off") << QByteArray(
            "[Messages]\r\nEnabledMessages=False\r\nEnabledEvents=0\r\nAppTitle=Станция\r\n"
            "[Sheduler]\r\nEnabled=False\r\n[Log]\r\nEnabled=False\r\nMaxSize=4096\r\nKeep=0\r\n")
                                 << false << false << "Станция" << false << false << qint64(4096) << 0;
        QTest::newRow("only the exact False disables")
            << QByteArray("[Messages]\r\nEnabledMessages=-1\r\nEnabledEvents=true\r\n"
                          "[Sheduler]\r\nEnabled=false\r\n[Log]\r\nEnabled=FALSE\r\nMaxSize=0\r\nKeep=12\r\n")
            << true << true << "NELK" << true << true << qint64(0) << 12;
        QTest::newRow("unreadable values keep the default")
            << QByteArray("[Messages]\r\nEnabledMessages=maybe\r\n[Log]\r\nMaxSize=10 MB\r\nKeep=five\r\n") << true
            << true << "NELK" << true << true << tenMiB << 5;
    }
    void startUpReadsTheSettings()
    {
        QFETCH(QByteArray, ini);
        QFETCH(bool, messages);
        QFETCH(bool, events);
        QFETCH(QString, title);
        QFETCH(bool, sheduler);
        QFETCH(bool, log);
        QFETCH(qint64, logMaxSize);
        QFETCH(int, logKeep);
        TestStation ts;
        if (!ini.isEmpty())
            ts.writeFile(QStringLiteral("NELK.ini"), ini);
        Station& st = *ts.station;
        QVERIFY(st.startup().FormLoad(QString()));
        QCOMPARE(st.rodi().EnabledMessages(), messages);
        QCOMPARE(st.rodi().EnabledEvents(), events);
        QCOMPARE(st.startup().applicationTitle(), title);
        QCOMPARE(st.sheduler().Enabled(), sheduler);
        QCOMPARE(st.rodi().LogFile().Enabled(), log);
        QCOMPARE(st.rodi().LogFile().maxSize(), logMaxSize);
        QCOMPARE(st.rodi().LogFile().keep(), logKeep);
    }

    // A reload under a call waits for the call to end, then reads the files again.
    void reloadWaitsForTheCallToEnd()
    {
        TestStation ts;
        ts.writeFile(QStringLiteral("NELK.ini"), "[Log]\r\nEnabled=True\r\n");
        ts.writeFile(QStringLiteral("Users/USERS.ini"), "[1]\r\nUserName=ivan\r\n");
        Station& st = *ts.station;
        QVERIFY(st.startup().FormLoad(QString()));
        st.rodi().setExtCourel(&ts.messenger);
        ts.writeFile(QStringLiteral("NELK.ini"), "[Log]\r\nEnabled=False\r\n");
        ts.writeFile(QStringLiteral("Users/USERS.ini"), "[1]\r\nUserName=ivan\r\n[2]\r\nUserName=petr\r\n");
        ts.writeFile(QStringLiteral("TASKS.ini"),
                     "[01.01.2099 10:00:00]\r\nTaskType=5\r\nParameter=new\r\nDescription=\r\nStatus=0\r\n");
        st.LinkSession = std::make_shared<Connection>(st);

        st.startup().Reload();
        ts.clock->advance(5000);
        QCOMPARE(st.sheduler().tasks().Count(), 0);
        QVERIFY(st.rodi().LogFile().Enabled());

        st.LinkSession.reset();
        ts.clock->advance(1000);
        QCOMPARE(st.sheduler().tasks().Count(), 1);
        QCOMPARE(st.sheduler().tasks().at(1).Parameter(), QStringLiteral("new"));
        QVERIFY(!st.rodi().LogFile().Enabled());
        QVERIFY(st.userData().Users()->GetUserFromName(QStringLiteral("petr")));
        QCOMPARE(ts.messenger.events.back().descrEn, QStringLiteral("RELOAD: TASKS, USERS, SETTINGS"));
    }

    void startUpLoadsTasksAndStartsTheTimers()
    {
        TestStation ts;
        ts.writeFile(QStringLiteral("TASKS.ini"), "[01.03.2026 08:00:00]\r\nTaskType=5\r\nParameter=p\r\nStatus=0\r\n");
        Station& st = *ts.station;
        st.proto.AutoExchange = false;
        st.fileSelection.Files = QStringList{QStringLiteral("/x")};
        st.fileSelection.CurrentFile = 0;
        QVERIFY(st.startup().FormLoad(QStringLiteral("  -Embedding ")));
        QCOMPARE(st.sheduler().tasks().Count(), 1);
        QVERIFY(st.fileSelection.Files.isEmpty());
        QCOMPARE(st.fileSelection.CurrentFile, -1);
        QVERIFY(st.proto.AutoExchange);
        QCOMPARE(st.TickInterval, qint16(1000));
        QCOMPARE(st.TickTimer().Interval(), 1000);
        QCOMPARE(st.InactivityTimer().Interval(), 10000);
        QVERIFY(!st.LineTimer().isRunning());
        QVERIFY(!st.FrameTimer().isRunning());
        QCOMPARE(st.link.TooltipText, st.link.BannerText);
        QVERIFY(st.link.BannerText.startsWith(QLatin1String("Lindorel v ")));
        QVERIFY(ts.serial->portOpen());
        QCOMPARE(ts.tray->menuCaption(QStringLiteral("mEnabledDisabled")), QStringLiteral("Остановить"));
        // An armed scheduler with a task shows image 5.
        QCOMPARE(ts.tray->icon(), 5);
    }

    void startUpRestoresTheCurrentUser_data()
    {
        QTest::addColumn<QByteArray>("current");
        QTest::addColumn<QString>("user");
        QTest::newRow("by ID") << QByteArray("[Users]\r\nCurrentUser=2\r\n") << "Petr";
        QTest::newRow("none stored") << QByteArray() << "";
        QTest::newRow("not a number") << QByteArray("[Users]\r\nCurrentUser=x\r\n") << "";
    }
    void startUpRestoresTheCurrentUser()
    {
        QFETCH(QByteArray, current);
        QFETCH(QString, user);
        TestStation ts;
        ts.writeFile(QStringLiteral("Users/USERS.ini"), "[1]\r\nUserName=Ivan\r\n[2]\r\nUserName=Petr\r\n");
        if (!current.isEmpty())
            ts.writeFile(QStringLiteral("NELK.ini"), current);
        Station& st = *ts.station;
        QVERIFY(st.startup().FormLoad(QString()));
        const auto& cur = st.userData().currentUserPeek();
        QCOMPARE(cur ? cur->UserName() : QString(), user);
    }

    void menuSwitchesThePort()
    {
        TestStation ts;
        Station& st = *ts.station;
        QVERIFY(st.startup().FormLoad(QString()));
        st.startup().mEnabledDisabled();
        QVERIFY(!ts.serial->portOpen());
        QCOMPARE(ts.tray->menuCaption(QStringLiteral("mEnabledDisabled")), QStringLiteral("Активизировать"));
        QCOMPARE(ts.tray->icon(), 4);
        st.startup().mEnabledDisabled();
        QVERIFY(ts.serial->portOpen());
    }

    void portHeldByAnotherProgramIsReportedAndStartUpGoesOn()
    {
        TestStation ts;
        ts.serial->failOpenWith = 8005;
        Station& st = *ts.station;
        QVERIFY(st.startup().FormLoad(QString()));
        QVERIFY(!ts.serial->portOpen());
        QVERIFY(ts.dialogs->messageTexts().contains(
            QStringLiteral("Ошибка открытия порта: порт открыт другим приложением")));
        QVERIFY(st.TickTimer().isRunning());
        QVERIFY(st.InactivityTimer().isRunning());
    }

    // What fails while the program starts is in comm.log too, not only on a screen: the user
    // list by its name and reason, a task the load cannot take, the port.
    void startUpFailuresReachTheLog_data()
    {
        QTest::addColumn<QString>("users");  // "dir": USERS.ini is a folder
        QTest::addColumn<QByteArray>("tasks");
        QTest::addColumn<int>("failOpen");
        QTest::addColumn<QString>("logged");
        QTest::newRow("user list unreadable")
            << "dir" << QByteArray() << 0 << "USERS.ini cannot be read: %U: it is a folder";
        QTest::newRow("user list unparsable")
            << "[1]\r\nUserName=ivan\r\nPassword=a\r\nthis is no line of an INI file\r\n[2\r\n"
            << QByteArray() << 0 << "USERS.ini cannot be parsed: %U: line 4, 5 is neither [ID] nor name=value";
        QTest::newRow("task with a bad type") << QString() << QByteArray("[01.01.2026]\r\nTaskType=x\r\nStatus=0\r\n")
                                              << 0 << "TASK [01.01.2026] NOT LOADED: TaskType=x";
        QTest::newRow("port held by another program")
            << QString() << QByteArray() << 8005 << "\t11\t0\t\tОшибка открытия порта";
    }
    void startUpFailuresReachTheLog()
    {
        QFETCH(QString, users);
        QFETCH(QByteArray, tasks);
        QFETCH(int, failOpen);
        QFETCH(QString, logged);
        TestStation ts;
        const QString list = ts.path(QStringLiteral("Users/USERS.ini"));
        if (users == QLatin1String("dir"))
            QVERIFY(QDir().mkpath(list));
        else if (!users.isEmpty())
            ts.writeFile(QStringLiteral("Users/USERS.ini"), users.toUtf8());
        if (!tasks.isEmpty())
            ts.writeFile(QStringLiteral("TASKS.ini"), tasks);
        ts.serial->failOpenWith = failOpen;
        ts.writeFile(QStringLiteral("NELK.ini"), "[Messages]\r\nEnabledMessages=False\r\n");
        QVERIFY(ts.station->startup().FormLoad(QString()));
        const QString log = QString::fromUtf8(ts.readFile(QStringLiteral("comm.log")));
        QVERIFY2(log.contains(QString(logged).replace(QLatin1String("%U"), list)), qPrintable(log));
        QVERIFY(!log.contains(QLatin1String("Password=a")));
    }

    // A port that cannot be opened at start-up is tried again every [Properties] PortRetry
    // seconds; the first failure and the recovery are reported, the tries in between are not,
    // and the recovered port gets the modem's settings as at the start.
    void closedPortIsTriedAgain_data()
    {
        QTest::addColumn<QByteArray>("retry");
        QTest::addColumn<int>("seconds");  // 0: never
        QTest::newRow("default") << QByteArray() << 30;
        QTest::newRow("every 5 s") << QByteArray("5") << 5;
        QTest::newRow("never") << QByteArray("0") << 0;
        QTest::newRow("not a number") << QByteArray("soon") << 30;
    }
    void closedPortIsTriedAgain()
    {
        QFETCH(QByteArray, retry);
        QFETCH(int, seconds);
        TestStation ts;
        ts.writeFile(QStringLiteral("NELK.ini"),
                     "[Messages]\r\nEnabledMessages=False\r\n[Properties]\r\nPortRetry=" + retry + "\r\n");
        Station& st = *ts.station;
        st.rodi().setExtCourel(&ts.messenger);
        ts.serial->failOpenWith = 8005;
        QVERIFY(st.startup().FormLoad(QString()));
        QVERIFY(!ts.serial->portOpen());
        QCOMPARE(st.startup().portRetrySeconds(), seconds);
        const auto count = [&](const QString& start) {
            int n = 0;
            for (const auto& e : ts.messenger.events)
                n += e.descrEn.startsWith(start) || e.descrRu.startsWith(start);
            return n;
        };
        const QString closed = seconds ? QStringLiteral("PORT 1 CLOSED: TRYING AGAIN EVERY %1 S").arg(seconds)
                                       : QStringLiteral("PORT 1 CLOSED: NOT TRIED AGAIN");
        QCOMPARE(count(closed), 1);
        const int failures = count(QStringLiteral("Ошибка открытия порта"));
        ts.clock->advance(qint64(std::max(seconds, 30)) * 1000 * 4);
        QVERIFY(!ts.serial->portOpen());
        QCOMPARE(count(closed), 1);
        QCOMPARE(count(QStringLiteral("Ошибка открытия порта")), failures);

        ts.serial->failOpenWith = 0;
        ts.serial->takeWritten();
        ts.clock->advance(qint64(std::max(seconds, 30)) * 1000);
        QCOMPARE(ts.serial->portOpen(), seconds > 0);
        QCOMPARE(count(QStringLiteral("PORT 1 OPEN AGAIN")), seconds > 0 ? 1 : 0);
        if (seconds == 0)
            return;
        QVERIFY(ts.serial->takeWritten().contains("ATS0="));

        // Closed on purpose, it stays closed and nothing is reported.
        st.startup().mEnabledDisabled();
        ts.clock->advance(qint64(std::max(seconds, 30)) * 1000 * 2);
        QVERIFY(!ts.serial->portOpen());
        QCOMPARE(count(closed), 1);
    }

    void otherCommandLinesEndAtOnce_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("firstMessage");
        QTest::newRow("unknown") << "--help" << 2 << "Использование: nelk [-Embedding | /INSTALL]";
        QTest::newRow("other letter case") << "-embedding" << 2 << "Использование: nelk [-Embedding | /INSTALL]";
        QTest::newRow("install, nothing to copy") << " /install " << 1 << "Отсутствует файл ";
        QTest::newRow("install, backslash") << "\\INSTALL" << 1 << "Отсутствует файл ";
    }
    void otherCommandLinesEndAtOnce()
    {
        QFETCH(QString, line);
        QFETCH(int, exitCode);
        QFETCH(QString, firstMessage);
        TestStation ts;
        Station& st = *ts.station;
        QVERIFY(!st.startup().FormLoad(line));
        QCOMPARE(st.startup().exitCode(), exitCode);
        QVERIFY(!ts.dialogs->shown.empty());
        QVERIFY2(ts.dialogs->shown.front().text.contains(firstMessage), qPrintable(ts.dialogs->shown.front().text));
        QVERIFY(!st.TickTimer().isRunning());
        QCOMPARE(st.sheduler().tasks().Count(), 0);
    }

    void installCopiesTheCompanionFiles()
    {
        QTemporaryDir data;
        qputenv("XDG_DATA_HOME", data.path().toUtf8());
        TestStation ts;
        Station& st = *ts.station;
        ts.writeFile(QStringLiteral("NELK.ini"), "[Users]\r\nUsersFolder=.\\people\r\n");
        ts.writeFile(QStringLiteral("people/libcourel.so"), "lib v2");
        ts.writeFile(QStringLiteral("people/org.nelk.NELK.service"), "service v2");
        const QString service = data.path() + QStringLiteral("/dbus-1/services/org.nelk.NELK.service");

        QVERIFY(!st.startup().FormLoad(QStringLiteral("/INSTALL")));
        QCOMPARE(st.startup().exitCode(), 0);
        QCOMPARE(ts.readFile(QStringLiteral("libcourel.so")), QByteArray("lib v2"));
        QFile f(service);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("service v2"));
        f.close();
        QVERIFY(ts.dialogs->shown.empty());

        // Both targets exist now: the operator is asked, No keeps the old file, Yes replaces it.
        ts.writeFile(QStringLiteral("libcourel.so"), "old lib");
        ts.writeFile(QStringLiteral("people/org.nelk.NELK.service"), "service v3");
        ts.dialogs->messageAnswers = {Dialogs::No, Dialogs::Yes};
        st.startup().InstallMode(QStringLiteral("/INSTALL"));
        QCOMPARE(
            ts.dialogs->messageTexts(),
            QStringList({QStringLiteral("Файл '%1' существует! Заменить?").arg(ts.path(QStringLiteral("libcourel.so"))),
                         QStringLiteral("Файл '%1' существует! Заменить?").arg(service)}));
        QCOMPARE(ts.readFile(QStringLiteral("libcourel.so")), QByteArray("old lib"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("service v3"));
        qunsetenv("XDG_DATA_HOME");
    }

    // A file the users' root folder lacks comes from the first companion folder that has it
    // (the build's, then the install's); the root folder's own copy still wins.
    void installFindsTheCompanionsWhereTheBuildPutThem()
    {
        QTemporaryDir data;
        qputenv("XDG_DATA_HOME", data.path().toUtf8());
        TestStation ts;
        Startup& s = ts.station->startup();
        ts.writeFile(QStringLiteral("build/addin/libcourel.so"), "built lib");
        ts.writeFile(QStringLiteral("prefix/lib/libcourel.so"), "installed lib");
        ts.writeFile(QStringLiteral("prefix/share/dbus-1/services/org.nelk.NELK.service"), "installed service");
        ts.writeFile(QStringLiteral("build/src/org.nelk.NELK.service/inside"), "a folder of that name is no file");
        s.setCompanionFolders(Startup::addinLibraryName(),
                              {ts.path(QStringLiteral("build/addin")), ts.path(QStringLiteral("prefix/lib"))});
        s.setCompanionFolders(Startup::serviceFileName(), {ts.path(QStringLiteral("build/src")),
                                                           ts.path(QStringLiteral("prefix/share/dbus-1/services"))});
        const QString service = data.path() + QStringLiteral("/dbus-1/services/org.nelk.NELK.service");
        const auto readService = [&] {
            QFile f(service);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };

        s.InstallMode(QStringLiteral("/INSTALL"));
        QCOMPARE(s.exitCode(), 0);
        QCOMPARE(ts.readFile(QStringLiteral("libcourel.so")), QByteArray("built lib"));
        QCOMPARE(readService(), QByteArray("installed service"));
        QVERIFY(ts.dialogs->shown.empty());

        ts.writeFile(QStringLiteral("Users/libcourel.so"), "the operator's lib");
        ts.dialogs->messageAnswers = {Dialogs::Yes, Dialogs::No};
        s.InstallMode(QStringLiteral("/INSTALL"));
        QCOMPARE(ts.readFile(QStringLiteral("libcourel.so")), QByteArray("the operator's lib"));

        // Found nowhere: the root folder's path is reported missing.
        QDir(ts.path(QStringLiteral("prefix"))).removeRecursively();
        QFile::remove(service);
        ts.dialogs->shown.clear();
        s.InstallMode(QStringLiteral("/INSTALL"));
        QCOMPARE(s.exitCode(), 1);
        QVERIFY2(ts.dialogs->messageTexts().contains(QStringLiteral("Отсутствует файл ")
                                                     + ts.path(QStringLiteral("Users/org.nelk.NELK.service"))
                                                     + QLatin1Char('!')),
                 qPrintable(ts.dialogs->messageTexts().join(QLatin1Char('\n'))));
        qunsetenv("XDG_DATA_HOME");
    }

    void copyFileReportsWhatItCouldNotCopy()
    {
        TestStation ts;
        Startup& s = ts.station->startup();
        const QString missing = ts.path(QStringLiteral("none.so"));
        QCOMPARE(s.CopyFile(missing, ts.path(QStringLiteral("t.so")), false, QStringLiteral("LL")),
                 ts.path(QStringLiteral("t.so")));
        ts.writeFile(QStringLiteral("src.so"), "x");
        const QString blocked = ts.path(QStringLiteral("src.so/inside"));  // below a file: no folder can be made
        s.CopyFile(ts.path(QStringLiteral("src.so")), blocked, false, QStringLiteral("LL"));
        QCOMPARE(ts.dialogs->messageTexts(),
                 QStringList({QStringLiteral("Отсутствует файл ") + missing + QLatin1Char('!'),
                              QStringLiteral("Не удалось скопировать файл '%1' в '%2'!")
                                  .arg(ts.path(QStringLiteral("src.so")), blocked)}));
    }

    void shutdownWritesBackAndEndsOnTheThirdTick()
    {
        TestStation ts;
        Station& st = *ts.station;
        ts.writeFile(QStringLiteral("NELK.ini"), "[Messages]\r\nEnabledMessages=False\r\n[Log]\r\nEnabled=False\r\n");
        QVERIFY(st.startup().FormLoad(QString()));
        st.sheduler().tasks().Add(ts.clock->now().addDays(1), 5, QStringLiteral("tomorrow"));
        int quits = 0;
        st.startup().setQuitRoutine([&] { ++quits; });

        st.startup().Shutdown();
        QCOMPARE(setting(st, "Messages", "EnabledEvents"), QStringLiteral("True"));
        QCOMPARE(setting(st, "Messages", "EnabledMessages"), QStringLiteral("False"));
        QCOMPARE(setting(st, "Messages", "AppTitle"), QStringLiteral("NELK"));
        QCOMPARE(setting(st, "Sheduler", "Enabled"), QStringLiteral("True"));
        QCOMPARE(setting(st, "Log", "Enabled"), QStringLiteral("False"));
        QVERIFY(ts.readFile(QStringLiteral("TASKS.ini")).contains("Parameter=tomorrow"));
        QCOMPARE(st.sheduler().tasks().Count(), 0);
        QVERIFY(!st.hasUserData());
        QVERIFY(!st.TickTimer().isRunning());
        QVERIFY(!st.InactivityTimer().isRunning());
        QVERIFY(ts.tray->removed);
        QVERIFY(st.startup().ShutdownPending());
        // A carrier lost after the end began must not save the released, empty list.
        ts.serial->setCarrier(true, false);
        ts.serial->setCarrier(false, true);
        QVERIFY(ts.readFile(QStringLiteral("TASKS.ini")).contains("Parameter=tomorrow"));

        st.startup().Shutdown();  // a second request while the end is pending changes nothing
        ts.clock->advance(2);
        QCOMPARE(quits, 0);
        ts.clock->advance(1);
        QCOMPARE(quits, 1);
        ts.clock->advance(10);
        QCOMPARE(quits, 1);
    }

    void trayMessagesOpenTheMenuOnce()
    {
        TestStation ts;
        Startup& s = ts.station->startup();
        int opened = 0;
        s.windows().popMenu = [&] {
            ++opened;
            s.TrayMouseMessage(517);  // arrives while the menu is open
        };
        s.TrayMouseMessage(512);
        QCOMPARE(opened, 0);
        s.TrayMouseMessage(513);
        QCOMPARE(opened, 1);
        s.TrayMouseMessage(517);
        QCOMPARE(opened, 2);
    }

    void exitItemEndsTheProgram()
    {
        TestStation ts;
        Startup& s = ts.station->startup();
        int quits = 0;
        s.setQuitRoutine([&] { ++quits; });
        s.mExit();
        ts.clock->advance(3);
        QCOMPARE(quits, 1);
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "test_startup.moc"
