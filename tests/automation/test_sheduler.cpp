#include "automation/OleDate.h"
#include "automation/RodiZudedi.h"
#include "automation/Sheduler.h"
#include "automation/Task.h"
#include "automation/Tasks.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "platform/RunTimeError.h"
#include "protocol/Dialer.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"
#include "support/TestStation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace nelk;
using nelk::test::TestStation;

namespace {

// A station whose status events reach a recording messenger.
struct Fixture {
    // Reports sent through OptionalMsgBox turn into events only while this switch is on, and it is
    // off on a fresh station. Without it the recorder would miss them.
    Fixture()
    {
        st.rodi().setExtCourel(&ts.messenger);
        st.rodi().setEnabledEvents(true);
    }
    QDateTime now() const { return ts.clock->now(); }
    // Hands back what the user list returned rather than the local object; the ring test checks
    // that result for null before using it.
    std::shared_ptr<User> addUser(const QString& name, const QString& phone)
    {
        auto u = std::make_shared<User>(st);
        u->setUserName(name);
        u->setPhone(phone);
        return st.userData().Users()->Add(u);
    }
    QString tasksIni() const { return QString::fromUtf8(ts.readFile(QStringLiteral("TASKS.ini"))); }
    // Returned as a mutable reference so that a test can clear the recording just before the step
    // it examines and then count from zero.
    std::vector<RecordingMessenger::Event>& events() { return ts.messenger.events; }
    // Counts recorded events of one type. The tests below rely on 16 for a task being started, 17
    // for dialling, 12 for a message task's text and 11 for an error.
    int countEvents(qint16 type) const
    {
        int n = 0;
        for (const auto& e : ts.messenger.events)
            n += e.type == type;
        return n;
    }

    // Must stay first: members initialise in declaration order, and each reference below is bound
    // through the one before it. Moving ts down would bind them through an object that does not
    // exist yet.
    TestStation ts;
    Station& st = *ts.station;
    Sheduler& sheduler = st.sheduler();
    Tasks& tasks = sheduler.tasks();
};

}  // namespace

class TestSheduler : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The whole part of an OLE date counts days from 30 December 1899 and the fraction is the time
    // of day, so 46037.5 is noon on day 46037.
    void oleDates_data()
    {
        QTest::addColumn<double>("ole");
        QTest::addColumn<QDateTime>("when");
        QTest::newRow("epoch") << 0.0 << QDateTime(QDate(1899, 12, 30), QTime(0, 0));
        QTest::newRow("no-date value") << 1.0 << QDateTime(QDate(1899, 12, 31), QTime(0, 0));
        QTest::newRow("noon") << 46037.5 << QDateTime(QDate(2026, 1, 15), QTime(12, 0));
        // The fraction runs forward even for negative values: -1 selects 29 December and .25 adds
        // six hours, giving 06:00. Plain subtraction of 1.25 days would give 28 December 18:00
        // instead.
        QTest::newRow("before epoch, time forward") << -1.25 << QDateTime(QDate(1899, 12, 29), QTime(6, 0));
    }
    // Each row is checked in both directions, so the two conversions have to stay exact inverses,
    // including before the epoch.
    void oleDates()
    {
        QFETCH(double, ole);
        QFETCH(QDateTime, when);
        QCOMPARE(fromOleDate(ole), when);
        QCOMPARE(toOleDate(when), ole);
    }

    // Covers the contract of Add, Item and Remove: accepted ranges, key rules, error numbers and
    // their effect on the tick timer.
    void addChecksItsArguments()
    {
        Fixture f;
        // Stopped first so that the isRunning check below proves that Add itself restarts the
        // tick.
        f.st.TickTimer().stop();
        // The parameter arrives as a variant and is kept as text, so the number 42 reads back as
        // "42".
        Task* t = f.tasks.Add(f.now(), 5, QVariant(42), QStringLiteral("d"), QStringLiteral("k1"));
        QCOMPARE(t->Parameter(), QStringLiteral("42"));
        QVERIFY(!t->FulFilled());
        QCOMPARE(t->Status(), RunTypes::Wait);
        QVERIFY(f.st.TickTimer().isRunning());
        // Keys ignore letter case: "K1" finds the task added as "k1".
        QCOMPARE(f.tasks.Item(QStringLiteral("K1")), t);
        // Positions count from 1, not 0.
        QCOMPARE(f.tasks.Item(1), t);

        // Turns a thrown RunTimeError into its number and yields 0 when nothing is thrown, so a
        // call that wrongly succeeds fails the comparison.
        auto errorOf = [](const std::function<void()>& call) {
            try {
                call();
            } catch (const RunTimeError& e) {
                return e.number();
            }
            return 0;
        };
        // A task type has to fit in a byte, 0 to 255. The values just outside, 256 and -1, raise
        // error 6 instead of wrapping round to a valid type.
        QCOMPARE(errorOf([&] { f.tasks.Add(f.now(), 256); }), 6);
        QCOMPARE(errorOf([&] { f.tasks.Add(f.now(), -1); }), 6);
        // A key already in the list raises 457; the existing task is not replaced.
        QCOMPARE(errorOf([&] { f.tasks.Add(f.now(), 0, {}, {}, QStringLiteral("k1")); }), 457);
        // The three rejected calls must leave the list as it was, with the first task alone in it.
        QCOMPARE(f.tasks.Count(), 1);
        // A position past the end and an unknown key fail with different numbers, 9 and 5, so
        // callers can tell them apart.
        QCOMPARE(errorOf([&] { f.tasks.Item(2); }), 9);
        QCOMPARE(errorOf([&] { f.tasks.Item(QStringLiteral("nope")); }), 5);

        // Remove restarts the tick too, even when it empties the list; a later tick then finds
        // nothing to do and stops the timer.
        f.st.TickTimer().stop();
        f.tasks.Remove(QStringLiteral("k1"));
        QCOMPARE(f.tasks.Count(), 0);
        QVERIFY(f.st.TickTimer().isRunning());
    }

    void saveAndLoadRoundTrip()
    {
        Fixture f;
        const QDateTime at(QDate(2026, 3, 1), QTime(8, 30, 15));
        f.tasks.Add(at, 0, QStringLiteral("Иван /NS"), QStringLiteral("CALLBACK"));
        Task* running = f.tasks.Add(at.addSecs(60), 2, QStringLiteral("touch x"), QStringLiteral("Запуск"));
        running->setStatus(RunTypes::Running);
        running->setCountTry(5);
        Task* failed = f.tasks.Add(at.addSecs(120), 5, QStringLiteral("m"));
        failed->setStatus(RunTypes::Error);
        f.tasks.Add(at.addSecs(180), 3)->setFulFilled(true);
        f.tasks.Add(QDateTime(QDate(2026, 3, 2), QTime(0, 0)), 4);
        f.tasks.Add(at, 5, QStringLiteral("same instant, later task"));

        QVERIFY(f.tasks.Save());
        QCOMPARE(
            f.tasksIni(),
            QStringLiteral(
                "[01.03.2026 08:30:15]\r\nTaskType=0\r\nParameter=Иван "
                "/NS\r\nDescription=CALLBACK\r\nStatus=0\r\nCountTry=0\r\n\r\n"
                "[01.03.2026 08:31:15]\r\nTaskType=2\r\nParameter=touch "
                "x\r\nDescription=Запуск\r\nStatus=1\r\nCountTry=5\r\n\r\n"
                "[01.03.2026 08:32:15]\r\nTaskType=5\r\nParameter=m\r\nDescription=\r\nStatus=2\r\nCountTry=0\r\n\r\n"
                "[02.03.2026]\r\nTaskType=4\r\nParameter=\r\nDescription=\r\nStatus=0\r\nCountTry=0\r\n\r\n"));

        QVERIFY(f.tasks.Load());
        QCOMPARE(f.tasks.Count(), 3);
        const Task& ring = f.tasks.at(1);
        QCOMPARE(ring.Instant(), at);
        QCOMPARE(ring.TaskType(), TaskTypes::Ring);
        QCOMPARE(ring.Parameter(), QStringLiteral("Иван /NS"));
        QCOMPARE(ring.Description(), QStringLiteral("CALLBACK"));
        const Task& shell = f.tasks.at(2);
        QCOMPARE(shell.Status(), RunTypes::Wait);
        QCOMPARE(shell.CountTry(), quint8(0));
        QCOMPARE(f.tasks.at(3).Instant(), QDateTime(QDate(2026, 3, 2), QTime(0, 0)));

        // Saving again drops the failed task from the file as well.
        QVERIFY(f.tasks.Save());
        QVERIFY(!f.tasksIni().contains(QLatin1String("08:32:15")));
    }

    // The semicolon in the first parameter makes Save return false, yet the second task is still
    // written: one task that cannot be stored does not end the save.
    void saveFailsForATaskTheFileCannotHold()
    {
        Fixture f;
        f.tasks.Add(f.now(), 2, QStringLiteral("prog a;b"));
        f.tasks.Add(f.now().addSecs(1), 5, QStringLiteral("fine"));
        QVERIFY(!f.tasks.Save());
        QVERIFY(f.tasksIni().contains(QLatin1String("Parameter=fine")));
        QCOMPARE(f.tasks.Count(), 2);  // nothing lost: the caller does not reload
    }

    // One section the load cannot take, between two good ones: it is reported by name in both
    // languages, the tasks around it load, and the next save writes it back as it stood.
    void loadErrors_data()
    {
        QTest::addColumn<QByteArray>("bad");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("russian");
        QTest::newRow("section name not a date")
            << QByteArray("[abc]\r\nTaskType=5\r\nStatus=0\r\n")
            << QStringLiteral("TASK [abc] NOT LOADED: THE SECTION NAME IS NOT A DATE")
            << QStringLiteral("Ошибка загрузки задачи c идентификатором abc не является датой!");
        QTest::newRow("TaskType not a number")
            << QByteArray("[02.03.2026]\r\nTaskType=x\r\nParameter=p\r\nStatus=0\r\n")
            << QStringLiteral("TASK [02.03.2026] NOT LOADED: TaskType=x is not a number from 0 to 255")
            << QStringLiteral("Ошибка загрузки задачи c идентификатором 02.03.2026: TaskType=x не число от 0 до 255");
        QTest::newRow("TaskType missing")
            << QByteArray("[02.03.2026]\r\nStatus=0\r\n")
            << QStringLiteral("TASK [02.03.2026] NOT LOADED: TaskType is missing")
            << QStringLiteral("Ошибка загрузки задачи c идентификатором 02.03.2026: нет ключа TaskType");
        QTest::newRow("TaskType beyond a byte")
            << QByteArray("[02.03.2026]\r\nTaskType=300\r\nStatus=0\r\n")
            << QStringLiteral("TASK [02.03.2026] NOT LOADED: TaskType=300 is not a number from 0 to 255")
            << QStringLiteral("Ошибка загрузки задачи c идентификатором 02.03.2026: TaskType=300 не число от 0 до 255");
        QTest::newRow("TaskType negative")
            << QByteArray("[02.03.2026]\r\nTaskType=-1\r\nStatus=0\r\n")
            << QStringLiteral("TASK [02.03.2026] NOT LOADED: TaskType=-1 is not a number from 0 to 255")
            << QStringLiteral("Ошибка загрузки задачи c идентификатором 02.03.2026: TaskType=-1 не число от 0 до 255");
        QTest::newRow("Status not a number")
            << QByteArray("[02.03.2026 10:00:00]\r\nTaskType=1\r\nStatus=running\r\n")
            << QStringLiteral("TASK [02.03.2026 10:00:00] NOT LOADED: Status=running is not a number")
            << QStringLiteral("Ошибка загрузки задачи c идентификатором 02.03.2026 10:00:00: Status=running не число");
        QTest::newRow("Status missing") << QByteArray("[02.03.2026]\r\nTaskType=1\r\n")
                                        << QStringLiteral("TASK [02.03.2026] NOT LOADED: Status is missing")
                                        << QStringLiteral(
                                               "Ошибка загрузки задачи c идентификатором 02.03.2026: нет ключа Status");
    }
    void loadErrors()
    {
        QFETCH(QByteArray, bad);
        QFETCH(QString, english);
        QFETCH(QString, russian);
        Fixture f;
        f.tasks.Add(f.now(), 5);  // replaced by the load
        const QByteArray before = "[01.03.2026 08:00:00]\r\nTaskType=5\r\nParameter=p\r\nDescription=\r\nStatus=0\r\n";
        const QByteArray after = "[04.03.2026]\r\nTaskType=3\r\nStatus=0\r\n";
        f.ts.writeFile(QStringLiteral("TASKS.ini"), before + bad + after);
        QVERIFY(!f.tasks.Load());
        QCOMPARE(f.tasks.Count(), 2);
        QCOMPARE(f.tasks.at(2).TaskType(), TaskTypes::Enabled);
        const Status last = f.st.rodi().LastStatus();
        QCOMPARE(last.Type, qint16(11));
        QCOMPARE(last.DescrEn, english);
        QCOMPARE(last.DescrRu, russian);

        // Kept as it stands, and once the file is loaded again not reported a second time.
        QVERIFY(f.tasks.Save());
        QVERIFY2(f.tasksIni().toUtf8().startsWith(bad), qPrintable(f.tasksIni()));
        QVERIFY(f.tasksIni().contains(QLatin1String("[04.03.2026]")));
        const size_t events = f.events().size();
        QVERIFY(!f.tasks.Load());
        QCOMPARE(f.tasks.Count(), 2);
        QCOMPARE(f.events().size(), events);
        f.tasks.forgetReports();
        QVERIFY(!f.tasks.Load());
        QCOMPARE(f.events().size(), events + 1);
    }

    void storedFailureIsDropped()
    {
        Fixture f;
        f.ts.writeFile(QStringLiteral("TASKS.ini"),
                       "[01.03.2026]\r\nTaskType=5\r\nStatus=0\r\n[02.03.2026]\r\nTaskType=1\r\nStatus=2\r\n");
        QVERIFY(f.tasks.Load());
        QCOMPARE(f.tasks.Count(), 1);
        QVERIFY(f.tasks.Save());
        QVERIFY(!f.tasksIni().contains(QLatin1String("02.03.2026")));
    }

    // A kept section holds its Instant: a task of the same one is not written over it.
    void keptSectionHoldsItsInstant()
    {
        Fixture f;
        f.ts.writeFile(QStringLiteral("TASKS.ini"), "[02.03.2026]\r\nTaskType=x\r\nStatus=0\r\n");
        QVERIFY(!f.tasks.Load());
        QVERIFY(f.tasks.holdsUnloaded(QStringLiteral("02.03.2026")));
        f.tasks.Add(QDateTime(QDate(2026, 3, 2), QTime(0, 0)), 5, QStringLiteral("over it"));
        f.tasks.Save();
        QCOMPARE(f.tasksIni(), QStringLiteral("[02.03.2026]\r\nTaskType=x\r\nStatus=0\r\n\r\n"));
    }

    void runWithoutCall_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("parameter");
        QTest::addColumn<bool>("fulFilled");
        QTest::addColumn<int>("errorNumber");  // of the ERROR TASK event; 0 = none
        QTest::newRow("Enabled") << 3 << QString() << true << 0;
        QTest::newRow("Disabled") << 4 << QString() << true << 0;
        QTest::newRow("Message") << 5 << QStringLiteral("Пора") << true << 0;
        QTest::newRow("ShellPRG started") << 2 << QStringLiteral("true") << true << 0;
        QTest::newRow("ShellPRG missing program") << 2 << QStringLiteral("/nonexistent/nelk-prog -x") << false << 53;
        QTest::newRow("ShellPRG unknown command") << 2 << QStringLiteral("nelk-no-such-program") << false << 53;
        QTest::newRow("ShellPRG not executable") << 2 << QStringLiteral("./TASKS.txt") << false << 5;
        QTest::newRow("ShellPRG empty") << 2 << QString() << false << 5;
        QTest::newRow("ShellPRG program in other letter case") << 2 << QStringLiteral("./BIN/OK-PROG --x") << true << 0;
        QTest::newRow("ShellPRG path with a blank") << 2 << QStringLiteral("./my tools/ok-prog") << true << 0;
        QTest::newRow("ShellPRG local program by bare name") << 2 << QStringLiteral("ok-prog") << false << 5;
        QTest::newRow("type without a name") << 9 << QStringLiteral("x") << false << 0;
    }
    void runWithoutCall()
    {
        QFETCH(int, type);
        QFETCH(QString, parameter);
        QFETCH(bool, fulFilled);
        QFETCH(int, errorNumber);
        Fixture f;
        f.ts.writeFile(QStringLiteral("TASKS.txt"), "not a program");
        for (const char* name : {"bin/ok-prog", "my tools/ok-prog", "ok-prog"}) {
            f.ts.writeFile(QLatin1String(name), "#!/bin/sh\nexit 0\n");
            QFile(f.ts.path(QLatin1String(name)))
                .setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        f.ts.clock->setDateTime(QDateTime(QDate(2026, 2, 1), QTime(9, 5, 0)));
        f.tasks.Add(f.now().addSecs(-5), 5, QStringLiteral("unrelated"));
        Task* t = f.tasks.Add(f.now(), type, parameter);
        const std::shared_ptr<Task> keep = f.tasks.shared(2);
        f.events().clear();

        t->Run();

        QVERIFY(!f.events().empty());
        const auto& first = f.events().front();
        QCOMPARE(first.type, qint16(16));
        QCOMPARE(first.number, qint16(type));
        QCOMPARE(first.descrEn, QStringLiteral("TASK: 01.02.2026 09:05:00"));
        QCOMPARE(first.descrRu, QStringLiteral("Выполнение задачи: 01.02.2026 09:05:00"));
        QCOMPARE(keep->FulFilled(), fulFilled);
        QCOMPARE(keep->Status(), errorNumber ? RunTypes::Error : RunTypes::Wait);
        if (errorNumber) {
            QCOMPARE(f.events().size(), size_t(2));
            QCOMPARE(f.events()[1].type, qint16(11));
            QCOMPARE(f.events()[1].number, qint16(errorNumber));
            QCOMPARE(f.events()[1].descrEn, QStringLiteral("ERROR TASK: 01.02.2026 09:05:00"));
            QCOMPARE(f.events()[1].descrRu, QStringLiteral("Ошибка при выполнении задачи: 01.02.2026 09:05:00"));
        }
        if (type == 5) {
            QCOMPARE(f.events().size(), size_t(2));
            QCOMPARE(f.events()[1].type, qint16(12));
            QCOMPARE(f.events()[1].number, qint16(0));
            QCOMPARE(f.events()[1].descrRu, parameter);
        }
        // Every named type but Ring and CallBack saves and reloads: the done task is gone,
        // a failed one stays in the file with Status 2 and is not loaded back.
        if (type <= 5) {
            QCOMPARE(f.tasks.Count(), 1);
            QCOMPARE(f.tasks.at(1).Parameter(), QStringLiteral("unrelated"));
            QCOMPARE(f.tasksIni().contains(QLatin1String("Status=2")), errorNumber != 0);
        } else {
            QCOMPARE(f.tasks.Count(), 2);
        }
    }

    // Type 3 opens the serial port and type 4 closes it. Both count as done at once and leave the
    // list through the reload, hence the final count of 0.
    void enabledAndDisabledTasksSwitchThePort()
    {
        Fixture f;
        f.tasks.Add(f.now(), 3)->Run();
        QVERIFY(f.ts.serial->portOpen());
        f.tasks.Add(f.now(), 4)->Run();
        QVERIFY(!f.ts.serial->portOpen());
        QCOMPARE(f.tasks.Count(), 0);
    }

    // RunTick is not called here; advancing the clock fires the timer that Add started. A task due
    // after 1500 ms is still early at the 1000 ms tick and runs at the 2000 ms one.
    void theTickTimerDrivesTheWalk()
    {
        Fixture f;
        f.tasks.Add(f.now().addMSecs(1500), 5, QStringLiteral("in a second and a half"));
        QVERIFY(f.st.TickTimer().isRunning());
        f.ts.clock->advance(1000);
        QCOMPARE(f.countEvents(12), 0);
        f.ts.clock->advance(1000);
        QCOMPARE(f.countEvents(12), 1);
        // Nothing left: the next tick stops the timer.
        f.ts.clock->advance(1000);
        QVERIFY(!f.st.TickTimer().isRunning());
    }

    // With messages switched on the task's text also appears in a dialog. The switch is off by
    // default, which is why the other message tasks show none.
    void messageTaskShowsABoxWhenMessagesAreOn()
    {
        Fixture f;
        f.st.rodi().setEnabledMessages(true);
        f.tasks.Add(f.now(), 5, QStringLiteral("Позвонить в банк"))->Run();
        QCOMPARE(f.ts.dialogs->messageTexts(), QStringList{QStringLiteral("Позвонить в банк")});
    }

    void shellTaskPassesArgumentsUninterpreted()
    {
        Fixture f;
        const QString odd = f.ts.path(QStringLiteral("a b;$HOME"));
        const QString plain = f.ts.path(QStringLiteral("c"));
        Task* t = f.tasks.Add(f.now(), 2, QStringLiteral("touch \"%1\" %2").arg(odd, plain));
        const std::shared_ptr<Task> keep = f.tasks.shared(1);
        t->Run();
        QVERIFY(keep->FulFilled());
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(odd) && QFileInfo::exists(plain); }, 20000));
        QCOMPARE(QDir(f.ts.dir.path()).entryList({QStringLiteral("a*")}, QDir::Files),
                 QStringList{QStringLiteral("a b;$HOME")});
    }

    // A ring task for an unknown name ends in Error before a try is counted. The start event is
    // raised but no error event, and no current task is left behind to block later calls.
    void ringForUnknownUserFailsSilently()
    {
        Fixture f;
        Task* t = f.tasks.Add(f.now(), 0, QStringLiteral("Nobody"));
        const std::shared_ptr<Task> keep = f.tasks.shared(1);
        t->Run();
        QCOMPARE(keep->Status(), RunTypes::Error);
        QCOMPARE(keep->CountTry(), quint8(0));
        QCOMPARE(f.countEvents(16), 1);
        QCOMPARE(f.countEvents(11), 0);
        QVERIFY(!f.sheduler.CurrentTask());
    }

    // The suffix /NS on the user name turns sending off, and blanks around the name are ignored,
    // so "  Иван  /NS" still finds Иван. Type 1 differs from type 0 in setting the call-back flag.
    void ringTaskDialsItsUser_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("parameter");
        QTest::addColumn<bool>("sendFlag");
        QTest::addColumn<bool>("callBackFlag");
        QTest::newRow("Ring") << 0 << "Иван" << true << false;
        QTest::newRow("Ring without sending") << 0 << "  Иван  /NS" << false << false;
        QTest::newRow("CallBack") << 1 << "Иван" << true << true;
        QTest::newRow("CallBack without sending") << 1 << "Иван /NS" << false << true;
    }
    void ringTaskDialsItsUser()
    {
        QFETCH(int, type);
        QFETCH(QString, parameter);
        QFETCH(bool, sendFlag);
        QFETCH(bool, callBackFlag);
        Fixture f;
        // A second user is added first, so taking the first entry instead of looking up the name
        // would fail the test.
        f.addUser(QStringLiteral("Пётр"), QStringLiteral("111"));
        const std::shared_ptr<User> ivan = f.addUser(QStringLiteral("Иван"), QStringLiteral("5551"));
        QVERIFY(ivan);
        // Cleared beforehand so that finding them true afterwards proves that Run sets both flags
        // itself.
        ivan->ReceiveFlag = false;
        ivan->ExitFlag = false;
        f.tasks.Add(f.now(), type, parameter);
        const std::shared_ptr<Task> t = f.tasks.shared(1);
        f.events().clear();

        t->Run();

        QCOMPARE(t->Status(), RunTypes::Running);
        // The try is counted when dialling starts, not when the outcome is known; TaskCallFailed
        // takes it back for outcomes that do not count.
        QCOMPARE(t->CountTry(), quint8(1));
        QCOMPARE(f.sheduler.CurrentTask(), t);
        QCOMPARE(f.st.userData().currentUserPeek(), ivan);
        QCOMPARE(ivan->SendFlag, sendFlag);
        QCOMPARE(ivan->CallBackFlag, callBackFlag);
        QVERIFY(ivan->ReceiveFlag);
        QVERIFY(ivan->ExitFlag);
        QCOMPARE(f.countEvents(17), 1);
        QCOMPARE(f.events().back().descrEn, QStringLiteral("RING Иван(5551)"));
        QVERIFY(f.ts.serial->portOpen());
        // Only the start "ATD" and the number followed by CRLF are fixed; what stands between them
        // is left open.
        QVERIFY2(f.ts.serial->written.contains("5551\r\n") && f.ts.serial->written.startsWith("ATD"),
                 f.ts.serial->written.constData());
    }

    void attemptLimit_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("counted");
        QTest::newRow("BUSY") << QByteArray("\r\nBUSY\r\n") << true;
        QTest::newRow("NO CARRIER") << QByteArray("\r\nNO CARRIER\r\n") << true;
        QTest::newRow("DELAYED") << QByteArray("\r\nDELAYED\r\n") << false;
    }
    void attemptLimit()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, counted);
        Fixture f;
        f.addUser(QStringLiteral("Ivan"), QStringLiteral("5551"));
        f.tasks.Add(f.now(), 0, QStringLiteral("Ivan"));
        const std::shared_ptr<Task> t = f.tasks.shared(1);
        for (int attempt = 1; attempt <= 12; ++attempt) {
            f.events().clear();
            t->Run();
            if (counted && attempt == 11)
                break;
            QCOMPARE(t->Status(), RunTypes::Running);
            QCOMPARE(int(t->CountTry()), counted ? attempt : 1);
            f.st.dialer().CheckErrorBeforeCD(answer);
            QCOMPARE(t->Status(), RunTypes::Wait);
        }
        if (!counted) {
            QCOMPARE(f.countEvents(11), 0);
            return;
        }
        QCOMPARE(t->Status(), RunTypes::Error);
        QCOMPARE(f.countEvents(17), 0);  // no dial
        QCOMPARE(f.events().back().type, qint16(11));
        QCOMPARE(f.events().back().number, qint16(1));
        const QString now = generalDateText(f.now());
        QCOMPARE(f.events().back().descrEn, QStringLiteral("ERROR TASK: COUNT TRY > 10 -") + now);
        QCOMPARE(f.events().back().descrRu,
                 QStringLiteral("Ошибка при выполнении задачи: количество попыток больше 10 -") + now);
        QVERIFY(f.tasksIni().contains(QLatin1String("Status=2")));
        QCOMPARE(f.tasks.Count(), 0);
    }

    // Status 0 is Wait and 1 is Running. Starting from 3 tries, a counted failure keeps 3, an
    // uncounted one goes back to 2, and a connection keeps 3 while marking the task fulfilled and
    // releasing it as current.
    void callOutcomeOfTheCurrentTask_data()
    {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("countTry");
        QTest::addColumn<bool>("fulFilled");
        QTest::addColumn<bool>("stillCurrent");
        QTest::newRow("busy: counted") << "counted" << 0 << 3 << false << true;
        QTest::newRow("delayed: not counted") << "uncounted" << 0 << 2 << false << true;
        QTest::newRow("connected") << "connected" << 1 << 3 << true << false;
    }
    void callOutcomeOfTheCurrentTask()
    {
        QFETCH(QString, outcome);
        QFETCH(int, status);
        QFETCH(int, countTry);
        QFETCH(bool, fulFilled);
        QFETCH(bool, stillCurrent);
        Fixture f;
        f.tasks.Add(f.now(), 0, QStringLiteral("Ivan"));
        const std::shared_ptr<Task> t = f.tasks.shared(1);
        // The state of a call in progress is set up by hand, so the outcome methods are tested
        // without a user, a port or a dial.
        t->setStatus(RunTypes::Running);
        t->setCountTry(3);
        f.sheduler.setCurrentTask(t);
        if (outcome == QLatin1String("connected"))
            f.sheduler.TaskExchangeDone();
        else
            f.sheduler.TaskCallFailed(outcome == QLatin1String("counted"));
        QCOMPARE(int(t->Status()), status);
        QCOMPARE(int(t->CountTry()), countTry);
        QCOMPARE(t->FulFilled(), fulFilled);
        QCOMPARE(f.sheduler.CurrentTask() == t, stillCurrent);

        // A failure report for a task that is no longer Running changes nothing.
        t->setStatus(RunTypes::Wait);
        // A connection has released the current task, so it is set again; otherwise the report
        // below would have no task to leave unchanged. Were the Running check absent, this
        // uncounted failure would lower the tries by one.
        f.sheduler.setCurrentTask(t);
        f.sheduler.TaskCallFailed(false);
        QCOMPARE(int(t->CountTry()), countTry);
    }

    // A task whose call met a refused logon is held across the reloads of the list and the
    // ticks, until the operator changes its user or the task; the file shows it as Status=3.
    void refusedTaskWaitsForTheOperator_data()
    {
        QTest::addColumn<QString>("mend");
        QTest::newRow("new password") << "password";
        QTest::newRow("new phone") << "phone";
        QTest::newRow("task changed") << "task";
        QTest::newRow("Status rewritten in the file") << "file";
    }
    void refusedTaskWaitsForTheOperator()
    {
        QFETCH(QString, mend);
        Fixture f;
        const std::shared_ptr<User> ivan = f.addUser(QStringLiteral("Ivan"), QStringLiteral("100"));
        f.tasks.Add(f.now().addSecs(-30), 0, QStringLiteral("Ivan"));
        const std::shared_ptr<Task> t = f.tasks.shared(1);
        t->setStatus(RunTypes::Running);
        f.sheduler.setCurrentTask(t);
        f.sheduler.TaskLogonRefused();
        QCOMPARE(t->Status(), RunTypes::Refused);
        f.sheduler.TaskCallFailed(true);  // the hang-up that follows changes nothing
        QCOMPARE(t->Status(), RunTypes::Refused);
        QVERIFY(f.events().back().descrEn.startsWith(QLatin1String("TASK HELD: LOGON REFUSED")));

        QVERIFY(f.tasks.Save());
        QVERIFY(f.tasksIni().contains(QLatin1String("Status=3")));
        QVERIFY(f.tasks.Load());
        f.sheduler.setCurrentTask({});
        for (int i = 0; i < 5; ++i) {
            f.ts.clock->advance(60000);
            f.sheduler.RunTick();
        }
        QCOMPARE(f.tasks.at(1).Status(), RunTypes::Refused);
        QVERIFY(f.st.TickTimer().isRunning());  // it watches for the mend

        if (mend == QLatin1String("password"))
            ivan->setUserPassword(QStringLiteral("new one"));
        else if (mend == QLatin1String("phone"))
            ivan->setPhone(QStringLiteral("200"));
        else if (mend == QLatin1String("task"))
            f.tasks.at(1).setParameter(QStringLiteral("Ivan /NS"));
        else
            f.ts.writeFile(QStringLiteral("TASKS.ini"),
                           f.tasksIni().replace(QLatin1String("Status=3"), QLatin1String("Status=0")).toUtf8());
        if (mend == QLatin1String("file"))
            QVERIFY(f.tasks.Load());
        f.sheduler.RunTick();
        QCOMPARE(f.tasks.at(1).Status(), RunTypes::Running);
    }

    // The current task has to come through a reload as the same object with its state and tries. A
    // fresh copy would start again as waiting with no tries, and the call's outcome would be
    // booked on a task outside the list.
    void reloadKeepsTheTaskWhoseCallIsBeingPlaced()
    {
        Fixture f;
        f.tasks.Add(f.now().addSecs(-30), 0, QStringLiteral("Ivan"));
        const std::shared_ptr<Task> t = f.tasks.shared(1);
        t->setStatus(RunTypes::Running);
        t->setCountTry(4);
        f.sheduler.setCurrentTask(t);
        QVERIFY(f.tasks.Save());
        QVERIFY(f.tasks.Load());
        QCOMPARE(f.tasks.Count(), 1);
        QCOMPARE(f.tasks.shared(1), t);
        QCOMPARE(t->Status(), RunTypes::Running);
        QCOMPARE(t->CountTry(), quint8(4));
    }

    // A tick adds 1000 ms to the running task's RunTime whether or not the clock moves. After ten
    // ticks it stands at 10000 and the task still runs; the eleventh resets it to 0 and lets the
    // task wait again.
    void tickServesTheRunningTaskThenLetsItWaitAgain()
    {
        Fixture f;
        f.tasks.Add(f.now().addSecs(3600), 5, QStringLiteral("later"));
        f.tasks.Add(f.now().addSecs(-1), 0, QStringLiteral("Ivan"));
        f.tasks.Add(f.now().addSecs(-1), 0, QStringLiteral("Petr"));
        const std::shared_ptr<Task> first = f.tasks.shared(2);
        const std::shared_ptr<Task> second = f.tasks.shared(3);
        first->setStatus(RunTypes::Running);
        second->setStatus(RunTypes::Running);
        for (int tick = 1; tick <= 10; ++tick) {
            f.sheduler.RunTick();
            QCOMPARE(first->RunTime(), tick * 1000);
        }
        QCOMPARE(first->Status(), RunTypes::Running);
        f.sheduler.RunTick();
        QCOMPARE(first->RunTime(), 0);
        QCOMPARE(first->Status(), RunTypes::Wait);
        // Only the first running task in list order is served; the second gains no time. No start
        // event is raised either, so the tick that ends the wait does not also redial.
        QCOMPARE(second->RunTime(), 0);
        QCOMPARE(f.countEvents(16), 0);
    }

    // While a call is being dialled the limit lies 10 seconds above the configured carrier wait:
    // 30 seconds give 40000 ms. A setting of 0 falls back to a default that gives 70000 ms.
    void aCallBeingDialledGetsTheModemsCarrierWait_data()
    {
        QTest::addColumn<int>("carrierWait");  // [Properties] CarrierDetectTimeout, seconds
        QTest::addColumn<int>("limitMs");
        QTest::newRow("default wait") << 0 << 70000;
        QTest::newRow("configured wait") << 30 << 40000;
    }
    void aCallBeingDialledGetsTheModemsCarrierWait()
    {
        QFETCH(int, carrierWait);
        QFETCH(int, limitMs);
        Fixture f;
        f.st.CurrentCommProps.CarrierDetectTimeout = qint16(carrierWait);
        f.addUser(QStringLiteral("Ivan"), QStringLiteral("5551"));
        f.tasks.Add(f.now(), 0, QStringLiteral("Ivan"));
        const std::shared_ptr<Task> t = f.tasks.shared(1);
        t->Run();
        QCOMPARE(f.st.link.LinkMode, qint32(StatusTypes::Client));
        // Discards the first dial, so any ATD found after the ticks would be a redial made during
        // the call.
        f.ts.serial->takeWritten();
        for (int tick = 1; tick <= limitMs / 1000; ++tick)
            f.sheduler.RunTick();
        QCOMPARE(t->Status(), RunTypes::Running);
        QCOMPARE(t->RunTime(), limitMs);
        QVERIFY(!f.ts.serial->takeWritten().contains("ATD"));  // never dialled over the call
        // The limit itself is still allowed; only the tick beyond it puts the task back to Wait.
        f.sheduler.RunTick();
        QCOMPARE(t->Status(), RunTypes::Wait);
    }

    // A task two seconds ahead is left alone until its time comes. Advancing the clock can fire
    // the timer as well, so the count of 1 also shows that a further RunTick does not repeat the
    // task.
    void tickRunsDueTasksOnly()
    {
        Fixture f;
        f.tasks.Add(f.now().addSecs(2), 5, QStringLiteral("soon"));
        f.tasks.Add(f.now().addSecs(3600), 5, QStringLiteral("later"));
        f.sheduler.RunTick();
        QCOMPARE(f.countEvents(16), 0);
        f.ts.clock->advance(2000);
        f.sheduler.RunTick();
        QCOMPARE(f.countEvents(12), 1);
        QCOMPARE(f.events().back().descrRu, QStringLiteral("soon"));
        QCOMPARE(f.tasks.Count(), 1);
        // The later task is still pending, so the tick must go on; stopping it here would mean
        // that task is never started.
        QVERIFY(f.st.TickTimer().isRunning());
    }

    // While the carrier is present a due task is held back, not dropped, and the timer keeps
    // running. The first tick after the carrier goes starts it.
    void tickRestsWhileACallIsUp()
    {
        Fixture f;
        f.tasks.Add(f.now().addSecs(-1), 5, QStringLiteral("due"));
        f.ts.serial->setCarrier(true, false);
        f.sheduler.RunTick();
        QCOMPARE(f.countEvents(16), 0);
        QVERIFY(f.st.TickTimer().isRunning());
        f.ts.serial->setCarrier(false, false);
        f.sheduler.RunTick();
        QCOMPARE(f.countEvents(16), 1);
    }

    // Fulfilled and failed tasks both count as settled, even when the failed one's time is still
    // ahead. With nothing else left the tick stops the timer, saves and reloads: the failed task
    // stays in the file, the fulfilled one goes, and the list ends empty.
    void allSettledStopsTheTickAndReloads()
    {
        Fixture f;
        f.tasks.Add(f.now(), 3)->setFulFilled(true);
        f.tasks.Add(f.now().addSecs(5), 1, QStringLiteral("Ivan"))->setStatus(RunTypes::Error);
        QVERIFY(f.st.TickTimer().isRunning());
        f.sheduler.RunTick();
        QVERIFY(!f.st.TickTimer().isRunning());
        QCOMPARE(f.tasks.Count(), 0);
        QVERIFY(f.tasksIni().contains(QLatin1String("TaskType=1\r\nParameter=Ivan")));
        QVERIFY(!f.tasksIni().contains(QLatin1String("TaskType=3")));
    }

    // Two separate reasons for the tick to stop: the sheduler is switched off although a task is
    // due, or it is on with an empty list.
    void switchedOffOrEmptyTheTickStops_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("withTask");
        QTest::newRow("off") << false << true;
        QTest::newRow("empty") << true << false;
    }
    void switchedOffOrEmptyTheTickStops()
    {
        QFETCH(bool, enabled);
        QFETCH(bool, withTask);
        Fixture f;
        if (withTask)
            f.tasks.Add(f.now().addSecs(-1), 5, QStringLiteral("due"));
        // Adding a task has already started the timer, so it is stopped to show that setEnabled
        // starts it again.
        f.st.TickTimer().stop();
        f.sheduler.setEnabled(enabled);
        QVERIFY(f.st.TickTimer().isRunning());  // the switch restarts the tick whatever its value
        f.sheduler.RunTick();
        QVERIFY(!f.st.TickTimer().isRunning());
        QCOMPARE(f.countEvents(16), 0);
    }
};

// No GUI application is created, since dialogs go to the test double. The moc include below is
// needed because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSheduler)
#include "test_sheduler.moc"
