#include "automation/OleDate.h"
#include "automation/RodiZudedi.h"
#include "automation/Sheduler.h"
#include "automation/Task.h"
#include "automation/Tasks.h"
#include "link/Station.h"
#include "platform/CodePage.h"
#include "protocol/LineLayer.h"
#include "protocol/ServerAdmin.h"
#include "store/Connection.h"
#include "store/Status.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"
#include "support/TestStation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace nelk;
using namespace nelk::test;

namespace {

// The leading CR LF is part of the prompt. A reply that ends its own line, such as DATE, is
// therefore followed by an empty line, while "BAD_TASK" has the prompt on the very next line.
const QString kPrompt = QStringLiteral("\r\nCOMMAND:");

// The answering side in a call, user "Ivan" logged on, this call's session "2026.01.15 100000".
struct Admin {
    // Sets by hand the state a real call would have reached, since no logon takes place here. The
    // pointer returned by Add, not the one passed in, becomes the current user and is the one
    // userFolder() asks.
    Admin()
    {
        t.serial->setPortOpen(true);
        t.serial->setCarrier(true, false);
        st().link.LinkMode = StatusTypes::Server;
        auto u = std::make_shared<User>(st());
        u->setUserName(QStringLiteral("Ivan"));
        user = st().userData().Users()->Add(u);
        st().userData().setCurrentUser(user);
        st().LinkSession = std::make_shared<Connection>(st());
        st().LinkSession->Status = StatusTypes::CommandMode;
        st().LinkSession->SessionMode = StatusTypes::Server;
        // Has the same form as the folder names under Sent, which lets lastSent() create a folder
        // that counts as this call's own.
        st().LinkSession->setIDConnName(QStringLiteral("2026.01.15 100000"));
    }
    Station& st() { return *t.station; }
    QString userFolder() const { return user->UserFolderFullPath(); }
    // What the caller reads after sending the line.
    QString exec(const QString& line)
    {
        // Drops what set-up or an earlier command wrote, so the returned text belongs to this line
        // alone.
        t.serial->takeWritten();
        st().lineLayer().ExecuteCommand(line);
        return st().codePage().decode(t.serial->takeWritten());
    }
    // QVERIFY returns only from this helper: a failure is recorded, but the calling test runs on.
    void mkdir(const QString& path) { QVERIFY(QDir().mkpath(path)); }
    Tasks& tasks() { return st().sheduler().tasks(); }

    TestStation t;
    std::shared_ptr<User> user;
};

QString taskText(const Task& task)
{
    return generalDateText(task.Instant()) + '|' + QString::number(task.TaskTypeValue()) + '|' + task.Parameter() + '|'
           + task.Description();
}

}  // namespace

class TestServerAdmin : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The clock reads 15.01.2026 10:00:00.
    void addTask_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("task");  // "" when none is added

        QTest::newRow("no bar at all") << "16.01.2026 12:00"
                                       << "BAD_TASK"
                                       << "";
        QTest::newRow("instant not a date") << "tomorrow|0|Ivan|"
                                            << "BAD_TASK_INSTANT>tomorrow"
                                            << "";
        QTest::newRow("bad hh:mm shown with today") << "25:00|5|x|"
                                                    << "BAD_TASK_INSTANT>15.01.2026 25:00"
                                                    << "";
        QTest::newRow("no bar after the type") << "16.01.2026 12:00|5"
                                               << "BAD_TASK_TYPE"
                                               << "";
        QTest::newRow("type of two digits") << "16.01.2026 12:00|12|x|"
                                            << "BAD_TASK_TYPE>12"
                                            << "";
        QTest::newRow("type not a digit") << "16.01.2026 12:00|a|x|"
                                          << "BAD_TASK_TYPE>a"
                                          << "";
        QTest::newRow("empty type") << "16.01.2026 12:00||x|"
                                    << "BAD_TASK_TYPE>"
                                    << "";
        QTest::newRow("ring without user") << "16.01.2026 12:00|0|Ivan"
                                           << "BAD_USER"
                                           << "";
        QTest::newRow("ring unknown user") << "16.01.2026 12:00|0|Petr|"
                                           << "BAD_USER>Petr"
                                           << "";
        QTest::newRow("ring user of another case") << "16.01.2026 12:00|0|IVAN|"
                                                   << "BAD_USER>IVAN"
                                                   << "";
        QTest::newRow("shell without path") << "16.01.2026 12:00|2|"
                                            << "BAD_PATH"
                                            << "";
        QTest::newRow("shell missing program") << "16.01.2026 12:00|2|/no/such/prog -x|"
                                               << "BAD_PATH>/no/such/prog -x"
                                               << "";

        QTest::newRow("a value the task file cannot hold") << "16.01.2026 12:00|5|a; b|"
                                                           << "ERROR_TASK_ADD>(5) Invalid procedure call or argument"
                                                           << "";
        QTest::newRow("a description ending in a blank") << "16.01.2026 12:00|5|x|note |"
                                                         << "ERROR_TASK_ADD>(5) Invalid procedure call or argument"
                                                         << "";
        QTest::newRow("ring, no-send flag, description") << "16.01.2026 12:00|0|Ivan /NS|Call him|"
                                                         << ""
                                                         << "16.01.2026 12:00:00|0|Ivan /NS|Call him";
        QTest::newRow("date alone is midnight; description needs its bar") << "16.01.2026|5|Hello there|unclosed"
                                                                           << ""
                                                                           << "16.01.2026|5|Hello there|";
        QTest::newRow("hh:mm is today") << "12:30|3|"
                                        << ""
                                        << "15.01.2026 12:30:00|3||";
        QTest::newRow("hh:mm:ss is today") << "12:30:15|4|x|d|"
                                           << ""
                                           << "15.01.2026 12:30:15|4|x|d";
        QTest::newRow("a day of 1899 is no date") << "30.12.1899 07:15|5||"
                                                  << ""
                                                  << "15.01.2026 07:15:00|5||";
        QTest::newRow("date with seconds") << "17.01.2026 08:05:09|1||"
                                           << ""
                                           << "17.01.2026 08:05:09|1||";
        QTest::newRow("type without a name") << "17.01.2026 08:00|9|any|thing|"
                                             << ""
                                             << "17.01.2026 08:00:00|9|any|thing";
        QTest::newRow("message without parameter") << "17.01.2026 08:00|5|"
                                                   << ""
                                                   << "17.01.2026 08:00:00|5||";
        QTest::newRow("shell program with arguments") << "17.01.2026 08:00|2|/usr/bin/touch Some File|"
                                                      << ""
                                                      << "17.01.2026 08:00:00|2|/usr/bin/touch Some File|";
        QTest::newRow("shell program from PATH") << "17.01.2026 08:00|2|touch x|"
                                                 << ""
                                                 << "17.01.2026 08:00:00|2|touch x|";
    }
    void addTask()
    {
        QFETCH(QString, argument);
        QFETCH(QString, reply);
        QFETCH(QString, task);
        Admin a;
        QCOMPARE(a.exec("ADDTASK " + argument), reply + kPrompt);
        if (task.isEmpty()) {
            QCOMPARE(a.tasks().Count(), 0);
        } else {
            QCOMPARE(a.tasks().Count(), 1);
            QCOMPARE(taskText(a.tasks().at(1)), task);
            QVERIFY(!a.tasks().at(1).FulFilled());
        }
    }

    // The task file keeps one pending task per instant: a second one would be lost.
    void addTaskForATakenInstant()
    {
        Admin a;
        QCOMPARE(a.exec("ADDTASK 16.01.2026 12:00|5|first|"), kPrompt);
        // "12:00" and "12:00:00" are one instant, and the other type makes no difference: the
        // clash is decided by the time, not by the text or the kind of task.
        QCOMPARE(a.exec("ADDTASK 16.01.2026 12:00:00|3|"),
                 "ERROR_TASK_ADD>(457) This key is already associated with an element of this collection" + kPrompt);
        // Once the first task is fulfilled its instant is free again. Both tasks then stay in the
        // collection, hence the count of 2.
        a.tasks().at(1).setFulFilled(true);
        QCOMPARE(a.exec("ADDTASK 16.01.2026 12:00|3|"), kPrompt);
        QCOMPARE(a.tasks().Count(), 2);
    }

    void tasksListing()
    {
        Admin a;
        // NO_TASKS is said only of an empty collection; one that holds nothing but fulfilled tasks
        // gives no text at all, as the next step shows.
        QCOMPARE(a.exec("TASKS"), "NO_TASKS\r" + kPrompt);

        Task* done = a.tasks().Add(QDateTime(QDate(2026, 1, 15), QTime(9, 0)), 5, "old");
        done->setFulFilled(true);
        QCOMPARE(a.exec("TASKS"), kPrompt);  // only fulfilled tasks: nothing but the prompt

        Task* ring = a.tasks().Add(QDateTime(QDate(2026, 1, 16), QTime(8, 30, 5)), 0, "Ivan /NS", "Morning");
        // Status and tries are the last two fields of a listed task, here "1|3". The task added
        // below keeps its defaults and ends in "0|0".
        ring->setStatus(RunTypes::Running);
        ring->setCountTry(3);
        a.tasks().Add(QDateTime(QDate(2026, 1, 17), QTime(0, 0)), 4);
        // Entries end in a bare CR, unlike the CR LF of other replies, and the midnight task shows
        // no time.
        QCOMPARE(a.exec("tasks"), "16.01.2026 08:30:05|0|Ivan /NS|Morning|1|3\r17.01.2026|4|||0|0\r" + kPrompt);
    }

    void date_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QString>("reply");
        QTest::newRow("day time") << QDateTime(QDate(2026, 3, 7), QTime(9, 5, 3)) << "07.03.2026 09:05:03";
        QTest::newRow("midnight: the date alone") << QDateTime(QDate(2026, 12, 31), QTime(0, 0)) << "31.12.2026";
    }
    void date()
    {
        QFETCH(QDateTime, now);
        QFETCH(QString, reply);
        Admin a;
        a.t.clock->setDateTime(now);
        // A line that still carries the prompt text in front, as when it is sent back with the
        // command, runs as plain DATE.
        QCOMPARE(a.exec("COMMAND:DATE"), reply + "\r\n" + kPrompt);
    }

    void shellArgument_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("commandLine");
        QTest::addColumn<int>("style");
        QTest::newRow("no bar: hidden") << "prog a b"
                                        << "prog a b" << 0;
        QTest::newRow("normal with focus") << "prog a |1"
                                           << "prog a" << 1;
        QTest::newRow("maximised") << "prog|3"
                                   << "prog" << 3;
        QTest::newRow("minimised without focus") << "prog| 6 "
                                                 << "prog" << 6;
        QTest::newRow("style 5 is hidden") << "prog|5"
                                           << "prog" << 0;
        QTest::newRow("style 7 is hidden") << "prog|7"
                                           << "prog" << 0;
        QTest::newRow("not a number is hidden") << "prog|max"
                                                << "prog" << 0;
        QTest::newRow("first bar splits") << "prog|1|2"
                                          << "prog" << 0;
        QTest::newRow("empty") << ""
                               << "" << 0;
    }
    void shellArgument()
    {
        QFETCH(QString, argument);
        QFETCH(QString, commandLine);
        QFETCH(int, style);
        const ServerAdmin::ShellRequest r = ServerAdmin::ParseShellArgument(argument);
        QCOMPARE(r.commandLine, commandLine);
        QCOMPARE(r.windowStyle, style);
    }

    void shellFailures_data()
    {
        QTest::addColumn<QString>("argument");  // upper-cased, as the line layer hands it over
        QTest::addColumn<QString>("reply");
        QTest::newRow("missing program path") << "/NO/SUCH/PROGRAM -V"
                                              << "BAD_PATH\r\n";
        QTest::newRow("missing bare program") << "NO_SUCH_PROGRAM_XYZ"
                                              << "BAD_PATH\r\n";
        QTest::newRow("a folder") << "/TMP"
                                  << "NOT_EXECUTABLE\r\n";
        QTest::newRow("a file that is no program") << "./NELK_PLAIN.TXT"
                                                   << "NOT_EXECUTABLE\r\n";
        QTest::newRow("a program file that cannot start") << "./NELK_BROKEN|1"
                                                          << "NOT_EXECUTABLE\r\n";
        QTest::newRow("nothing to run") << ""
                                        << "NOT_EXECUTABLE\r\n";
    }
    void shellFailures()
    {
        QFETCH(QString, argument);
        QFETCH(QString, reply);
        Admin a;
        a.t.writeFile("nelk_plain.txt", "text\n");
        a.t.writeFile("nelk_broken", "\x7f"
                                     "ELF garbage");
        QFile::setPermissions(a.t.path("nelk_broken"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        a.t.serial->takeWritten();
        QVERIFY(!a.st().serverAdmin().RunShell(argument));
        QCOMPARE(a.st().codePage().decode(a.t.serial->takeWritten()), reply + kPrompt);
    }

    // The command line reaches the program word by word; nothing in it is shell syntax.
    void shellInterpretsNothing()
    {
        Admin a;
        a.t.serial->takeWritten();
        // Gives the program two arguments, "$(ECHO X)" without its quotes and ";ID". The program
        // is found in spite of its case, while the arguments stay upper-cased, and so do the names
        // of the files they create.
        QVERIFY(a.st().serverAdmin().RunShell("/USR/BIN/TOUCH \"$(ECHO X)\" ;ID |1"));
        QCOMPARE(a.st().codePage().decode(a.t.serial->takeWritten()), "OK\r\n" + kPrompt);
        QCOMPARE(a.st().serverAdmin().lastShell().windowStyle, 1);
        // The files may appear after the OK has been sent, so the test polls for up to ten
        // seconds. The absence of X is checked only afterwards, when touch is known to have
        // worked.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(a.t.path("$(ECHO X)")) && QFileInfo::exists(a.t.path(";ID")), 10000);
        QVERIFY(!QFileInfo::exists(a.t.path("X")));
    }

    // Each command raises its one status event before it acts; CDLASTCNT raises none.
    void events_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("event");  // "" for none
        QTest::newRow("CD") << "cd /tmp"
                            << "5,1 CD /TMP | Смена текущего каталога /TMP";
        QTest::newRow("DIR") << "dir"
                             << "5,2 DIR | Просмотр каталога ";
        QTest::newRow("DRIVES") << "DRIVES"
                                << "5,4 DRIVES | Просмотр дисков";
        QTest::newRow("SHELL") << "Shell /bin/true"
                               << "5,5 SHELL /BIN/TRUE | Запуск программы /BIN/TRUE";
        QTest::newRow("CURDIR") << "CURDIR"
                                << "5,6 CURDIR | Текущий каталог";
        QTest::newRow("CDOUTBOX") << "CDOUTBOX"
                                  << "5,7 CDOUTBOX | Текущий каталог - OutBox";
        QTest::newRow("CDLASTCNT") << "CDLASTCNT"
                                   << "";
        QTest::newRow("ADDTASK keeps the case of its text")
            << "AddTask 12:00|5|Hi|"
            << "5,8 ADDTASK 12:00|5|HI| | Добавление задачи 12:00|5|Hi|";
        QTest::newRow("TASKS") << "TASKS"
                               << "5,9 TASKS | Просмотр списка задач";
        QTest::newRow("DATE") << "DATE"
                              << "5,10 DATE | Просмотр текущей даты";
    }
    void events()
    {
        QFETCH(QString, line);
        QFETCH(QString, event);
        Admin a;
        a.mkdir(a.userFolder() + "/Sent/2026.01.14 080000");
        a.st().serverAdmin().setVolumeSource([] { return QList<ServerAdmin::Volume>{{"/", 1, 2, true}}; });
        a.st().rodi().setExtCourel(&a.t.messenger);
        a.exec(line);
        QStringList seen;
        for (const auto& e : a.t.messenger.events)
            seen << QStringLiteral("%1,%2 %3 | %4").arg(e.type).arg(e.number).arg(e.descrEn, e.descrRu);
        QCOMPARE(seen, event.isEmpty() ? QStringList{} : QStringList{event});
    }

    void drives()
    {
        Admin a;
        a.st().serverAdmin().setVolumeSource([] {
            return QList<ServerAdmin::Volume>{{"/", 100, 2000, true}, {"/media/data", 5, 6, true}};
        });
        QCOMPARE(a.exec("DRIVES"), "/|SIZE=100/2000/media/data|SIZE=5/6" + kPrompt);

        // A volume that cannot tell its size ends the reply with the error line.
        a.st().serverAdmin().setVolumeSource([] {
            return QList<ServerAdmin::Volume>{
                {"/", 100, 2000, true}, {"/media/cdrom", 0, 0, false}, {"/home", 1, 2, true}};
        });
        QCOMPARE(a.exec("DRIVES"), "/|SIZE=100/2000\r\nERROR: EXECUTECOMMAND: 71 (Disk not ready)\r\n" + kPrompt);
        QCOMPARE(a.st().LinkSession->Status, qint32(StatusTypes::CommandMode));
    }

    void changeFolder()
    {
        Admin a;
        const QString real = a.t.path("Data/Reports");
        a.mkdir(real);
        const QString before = a.exec("CURDIR");
        // Until a folder is chosen CURDIR shows the OutBox in this short form. After CD or
        // CDOUTBOX it shows the full path in upper case.
        QCOMPARE(before, "./Ivan/OutBox\r\n" + kPrompt);

        // Typed in another case and relative to the working folder.
        const QString cwd = QDir::currentPath();
        // The working folder belongs to the whole process. It is put back before the first
        // comparison, because a failed QCOMPARE leaves the test at once and would strand later
        // tests in a temporary folder.
        QDir::setCurrent(a.t.dir.path());
        const QString relative = a.exec("cd data/reports");
        QDir::setCurrent(cwd);
        QCOMPARE(relative, real + kPrompt);
        QCOMPARE(a.st().proto.CurrentFolder, real);
        // Wrong case and ".." are both resolved, so the reply and the stored folder have the
        // spelling found on disk.
        QCOMPARE(a.exec("CD " + real.toUpper() + "/../REPORTS"), real + kPrompt);

        QCOMPARE(a.exec("CD /NO/SUCH/FOLDER"), "BAD_PATH: /NO/SUCH/FOLDER" + kPrompt);
        QCOMPARE(a.exec("CD DATA/REPORTS/NONE"), "BAD_PATH: DATA/REPORTS/NONE" + kPrompt);
        a.t.writeFile("Data/file.txt", "x");
        QCOMPARE(a.exec("CD DATA/FILE.TXT"), "BAD_PATH: DATA/FILE.TXT" + kPrompt);
        // A blank name is refused like a missing one and does not mean "stay here" or "go home".
        QCOMPARE(a.exec("CD  "), "BAD_PATH: " + kPrompt);
        QCOMPARE(a.st().proto.CurrentFolder, real);  // kept through every refusal
        QCOMPARE(a.exec("CURDIR"), real.toUpper() + "\r\n" + kPrompt);

        QCOMPARE(a.exec("CDOUTBOX"), a.userFolder() + "/OutBox" + kPrompt);
        QCOMPARE(a.exec("CURDIR"), (a.userFolder() + "/OutBox").toUpper() + "\r\n" + kPrompt);
    }

    void lastSent()
    {
        Admin a;
        const QString sent = a.userFolder() + "/Sent/";
        a.mkdir(sent + "2026.01.15 100000");       // this call's own
        QCOMPARE(a.exec("CDLASTCNT"), QString());  // first call: silence, not even a prompt
        QVERIFY(a.st().proto.CurrentFolder.isEmpty());

        a.mkdir(sent + "2026.01.10 235959");
        a.mkdir(sent + "2026.01.14 080000");
        a.mkdir(sent + "2025.12.31 120000");
        QCOMPARE(a.exec("CDLASTCNT"), sent + "2026.01.14 080000" + kPrompt);
        QCOMPARE(a.st().proto.CurrentFolder, sent + "2026.01.14 080000");

        QVERIFY(QDir(sent).removeRecursively());
        QCOMPARE(a.exec("CDLASTCNT"), "\r\nERROR: EXECUTECOMMAND: 76 (Path not found)\r\n" + kPrompt);
    }
};

QTEST_GUILESS_MAIN(TestServerAdmin)
#include "test_serveradmin.moc"
