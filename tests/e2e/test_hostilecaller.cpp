#include "automation/RodiZudedi.h"
#include "e2e/CallerLine.h"
#include "link/PortEvents.h"
#include "link/Station.h"
#include "platform/RoutedSerialControl.h"
#include "platform/VirtualModem.h"
#include "protocol/LineIntake.h"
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

#include <unistd.h>

using namespace nelk;
using namespace nelk::test;

namespace {

// An answering station on its virtual modem with one user ivan/secret; callers are plain TCP
// clients on its line.
struct Station1 {
    Station1()
    {
        t.writeFile("NELK.ini",
                    "[VirtualModem]\r\nListen=127.0.0.1:0\r\nRingInterval=1500\r\nKey=keys/station.key\r\n");
        st().userData().Add(1, QStringLiteral("ivan"), QStringLiteral("secret"));
        st().userData().setCurrentUser({});
        st().portEvents().setEnabled(true);
        st().rodi().LogFile().setEnabled(true);
        if (auto* routed = dynamic_cast<RoutedSerialControl*>(&st().serial()))
            if (VirtualModem* modem = routed->virtualModem())
                port = modem->listenPort();
    }
    Station& st() { return *t.station; }

    std::unique_ptr<CallerLine> call()
    {
        auto caller = std::make_unique<CallerLine>(*t.clock);
        caller->setStationHolds(
            [this] { return int(dynamic_cast<RoutedSerialControl&>(st().serial()).receivedCount()); });
        if (!caller->dial(port) || caller->take("\r\nUSER:").isEmpty()) {
            qWarning() << "no logon prompt:" << caller->pending().left(200);
            return {};
        }
        return caller;
    }
    std::unique_ptr<CallerLine> logOn()
    {
        auto caller = call();
        if (!caller)
            return {};
        caller->write("ivan\rsecret\r");
        if (caller->take("COMMAND:").isEmpty())
            return {};
        return caller;
    }
    // Writes a long text in pieces the port holds, letting the station read in between.
    void flood(CallerLine& caller, const QByteArray& text, qsizetype* mostBuffered = nullptr)
    {
        const qsizetype piece = 256 * 1024;
        for (qsizetype at = 0; at < text.size(); at += piece) {
            caller.write(text.mid(at, piece));
            caller.pumpUntil([this] { return st().serial().inBufferCount() == 0; });
            caller.pump(2);
            caller.pending().clear();
            if (mostBuffered)
                *mostBuffered = std::max(*mostBuffered, st().proto.InputBuffer.size());
        }
    }

    bool idle()
    {
        for (int i = 0; i < 20000 && st().LinkSession; ++i)
            t.clock->pump();
        return !st().LinkSession;
    }

    TestStation t{false};
    quint16 port = 0;
};

}  // namespace

class TestHostileCaller : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Half a megabyte of letters and as many backspaces at "USER:" are one name like any
    // other, and the station goes on to serve the next caller.
    void backspaceBurstThenNextCaller()
    {
        Station1 l;
        auto first = l.call();
        QVERIFY(first);
        l.flood(*first, QByteArray(512 * 1024, 'a'));
        l.flood(*first, QByteArray(512 * 1024, '\b'));
        first->write("\r");
        QVERIFY(!first->take("PASSWORD:").isEmpty());
        first.reset();
        QVERIFY(l.idle());
        l.t.clock->advance(1000);

        auto second = l.logOn();
        QVERIFY(second);
        second->write("DATE\r");
        QVERIFY(!second->take("\r\nCOMMAND:").isEmpty());
    }

    // A logged-on caller sending megabytes without a line end: the station holds no more than
    // one command line, answers the line as unknown once it ends, and serves the next command.
    void floodWithoutLineEnd()
    {
        Station1 l;
        auto caller = l.logOn();
        QVERIFY(caller);
        qsizetype most = 0;
        l.flood(*caller, QByteArray(4 * 1024 * 1024, 'z'), &most);
        QVERIFY(most <= LineIntake::CommandCap + 1);
        caller->write("\r");
        QVERIFY(!caller->take("UNKNOUN_COMMAND>" + QByteArray(64, 'Z') + "\r\nCOMMAND:").isEmpty());
        caller->write("CURDIR\r");
        QVERIFY(!caller->take("/OutBox\r\n\r\nCOMMAND:").isEmpty());
    }

    // Name, empty line and password in one write: the password is masked in the echo.
    void passwordAfterEmptyLineMasked()
    {
        Station1 l;
        auto caller = l.call();
        QVERIFY(caller);
        caller->write("ivan\r\rsecret\r");
        const QByteArray seen = caller->take("COMMAND:");
        QCOMPARE(seen, QByteArray("ivan\r\r******\rPASSWORD:COMMAND:"));
        QVERIFY(!l.t.readFile("comm.log").contains("secret"));
    }

    // Every password is answered after [Security] LogonFailDelay, right or wrong: the time
    // of the answer tells nothing. After the third wrong one of a call the call ends.
    void rightAndWrongAnsweredAfterTheSameDelay()
    {
        Station1 l;
        auto caller = l.call();
        QVERIFY(caller);
        QList<qint64> took;
        for (const QByteArray password : {"guess", "secret"}) {
            caller->write("ivan\r");
            QVERIFY(!caller->take("PASSWORD:").isEmpty());
            const qint64 sent = l.t.clock->elapsedMs();
            caller->write(password + "\r");
            QVERIFY(!caller->take(password == "guess" ? "USER:" : "COMMAND:").isEmpty());
            took << l.t.clock->elapsedMs() - sent;
        }
        for (qint64 ms : took) {
            QVERIFY2(ms >= 3000 && ms < 4000, QByteArray::number(ms).constData());
            QVERIFY(qAbs(ms - took.first()) < 500);
        }
    }

    // Wrong passwords count per user name across calls; a hang-up before the answer does not
    // undo one. The third locks that name out: its right password is then answered exactly as
    // a wrong one, while another user logs on in the same call; after LogonLockout seconds
    // the name logs on again.
    void lockoutCountsPerNameAcrossCalls()
    {
        Station1 l;
        l.st().userData().Add(2, QStringLiteral("petr"), QStringLiteral("pw2"));
        l.st().userData().setCurrentUser({});
        const auto guess = [&](CallerLine& caller, const QByteArray& password) {
            caller.write("ivan\r");
            if (caller.take("PASSWORD:").isEmpty())
                return QByteArray();
            caller.write(password + "\r");
            return caller.take("USER:");
        };
        // Two guesses, the second hung up on before its answer.
        auto first = l.call();
        QVERIFY(first);
        QCOMPARE(guess(*first, "guess1"), QByteArray("******\rUSER:"));
        first->write("ivan\r");
        QVERIFY(!first->take("PASSWORD:").isEmpty());
        first->write("guess2\r");
        first->pump(2);
        first.reset();
        QVERIFY(l.idle());
        l.t.clock->advance(2000);

        // The third, in the next call, locks ivan out.
        auto second = l.call();
        QVERIFY(second);
        QCOMPARE(guess(*second, "guess3"), QByteArray("******\rUSER:"));
        const qint64 lockedAt = l.t.clock->elapsedMs();
        const qint64 sent = l.t.clock->elapsedMs();
        QCOMPARE(guess(*second, "secret"), QByteArray("******\rUSER:"));
        QVERIFY(l.t.clock->elapsedMs() - sent >= 3000);
        QVERIFY(!l.st().proto.LoggedOn);
        second->write("petr\rpw2\r");
        QVERIFY(!second->take("COMMAND:").isEmpty());
        QVERIFY(l.st().proto.LoggedOn);
        second->write("END\r");
        QVERIFY(second->pumpUntil([&] { return !second->connected(); }));
        second.reset();
        QVERIFY(l.idle());
        l.t.clock->advance(2000);

        auto third = l.call();
        QVERIFY(third);
        QCOMPARE(guess(*third, "secret"), QByteArray("******\rUSER:"));
        third.reset();
        QVERIFY(l.idle());
        l.t.clock->advance(2000);
        QVERIFY(l.t.clock->elapsedMs() - lockedAt < 30000);

        l.t.clock->advance(30000);
        QVERIFY(l.logOn());
        const QByteArray log = l.t.readFile("comm.log");
        QVERIFY2(log.contains("LOGON LOCKOUT: ivan REFUSED FOR 30 S"), log.constData());
        QVERIFY(!log.contains("petr REFUSED"));
        for (const char* password : {"secret", "pw2", "guess"})
            QVERIFY(!log.contains(password));
    }

    // Lines typed behind a wrong password wait for its answer and are served after it.
    void typedAheadWaitsForTheDelay()
    {
        Station1 l;
        l.t.writeFile("NELK.ini", l.t.readFile("NELK.ini") + "[Security]\r\nLogonFailDelay=5\r\n");
        auto caller = l.call();
        QVERIFY(caller);
        const qint64 sent = l.t.clock->elapsedMs();
        caller->write("ivan\rguess\rivan\rsecret\r");
        QCOMPARE(caller->take("COMMAND:"), QByteArray("ivan\r*****\rivan\r******\rPASSWORD:USER:PASSWORD:COMMAND:"));
        QVERIFY(l.t.clock->elapsedMs() - sent >= 5000);
    }

    // A script's whole call in one write: logon, a command and END, served in order once the
    // password has been answered.
    void scriptTypesItsWholeCallAhead()
    {
        Station1 l;
        auto caller = l.call();
        QVERIFY(caller);
        caller->write("ivan\rsecret\rFILES /CNT\rEND\r");
        QCOMPARE(caller->take("OK\r\n"),
                 QByteArray("ivan\r******\rFILES /CNT\rEND\rPASSWORD:COMMAND:0\r\nCOMMAND:OK\r\n"));
        QVERIFY(caller->pumpUntil([&] { return !caller->connected(); }));
        QVERIFY(l.idle());
    }

    // The same script, writing as soon as it has seen CONNECT.
    void scriptWritesAtConnect()
    {
        Station1 l;
        CallerLine caller(*l.t.clock);
        caller.setStationHolds(
            [&l] { return int(dynamic_cast<RoutedSerialControl&>(l.st().serial()).receivedCount()); });
        QVERIFY(caller.dial(l.port));
        QVERIFY(!caller.take("CONNECT").isEmpty());
        caller.write("ivan\rsecret\rFILES /CNT\rEND\r");
        const QByteArray seen = caller.take("OK\r\n");
        QVERIFY2(seen.endsWith("USER:ivan\r******\rFILES /CNT\rEND\rPASSWORD:COMMAND:0\r\nCOMMAND:OK\r\n"),
                 seen.constData());
        QVERIFY(caller.pumpUntil([&] { return !caller.connected(); }));
        QVERIFY(!l.t.readFile("comm.log").contains("secret"));
    }

    // Names flooding "USER:" reach the log a few lines per call, each name cut short; the rest
    // is one count at the hang-up.
    void nameFloodKeepsTheLogSmall()
    {
        Station1 l;
        auto caller = l.call();
        QVERIFY(caller);
        const QByteArray name(300, 'q');
        for (int i = 0; i < 300; ++i) {
            caller->write(name + "\r");
            caller->pump(1);
        }
        caller->pump(2000);  // the three delayed answers and the hang-up
        QVERIFY(caller->pumpUntil([&] { return !caller->connected(); }));
        QVERIFY(l.idle());
        const QByteArray log = l.t.readFile("comm.log");
        QVERIFY2(log.size() < 4096, QByteArray::number(log.size()).constData());
        QVERIFY2(log.contains(" STATUS EVENTS BEFORE LOGON NOT LOGGED"), log.right(200).constData());
        QVERIFY(log.contains("USERNAME: " + QByteArray(64, 'q') + "...\t"));
        QVERIFY(!log.contains(QByteArray(65, 'q')));
    }

    // A logged-on caller whose every command logs (here long unknown ones) adds no more than
    // [Log] CallMaxSize to comm.log, the rest is one count at the hang-up, and however often
    // the log rotates meanwhile, the history from before the call is still there.
    void loggedOnFloodKeepsTheLogBounded()
    {
        Station1 l;
        clsLog& log = l.st().rodi().LogFile();
        log.setMaxSize(64 * 1024);
        log.setKeep(2);
        l.t.writeFile("comm.log.1", "history\r\n");
        auto caller = l.logOn();
        QVERIFY(caller);
        const QByteArray line(60000, 'Z');
        for (int i = 0; i < 40; ++i) {
            caller->write(line + "\r");
            QVERIFY(!caller->take("\r\nCOMMAND:").isEmpty());
        }
        caller->write("END\r");
        QVERIFY(caller->pumpUntil([&] { return !caller->connected(); }));
        QVERIFY(l.idle());
        qint64 total = 0;
        bool history = false;
        QByteArray all;
        for (const QString& name : QDir(l.t.dir.path()).entryList({"comm.log*"}, QDir::Files)) {
            const QByteArray bytes = l.t.readFile(name);
            total += bytes.size();
            history = history || bytes == "history\r\n";
            all += bytes;
        }
        QVERIFY2(total < clsLog::DefaultCallMaxSize + 64 * 1024, QByteArray::number(total).constData());
        QVERIFY(history);
        QVERIFY2(all.contains(" STATUS EVENTS OF THE CALL NOT LOGGED: PAST 1048576 BYTES"), all.right(300).constData());
    }

    // A burst past the port's buffer loses the line it cuts, whole, and not the command after it.
    void burstPastThePortBuffer()
    {
        Station1 l;
        auto caller = l.logOn();
        QVERIFY(caller);
        caller->setStationHolds([&l] { return l.st().serial().inBufferCount(); }, true);
        caller->write(QByteArray(RoutedSerialControl::InBufferSize + 1000, 'y') + "\rDATE\r");
        const QByteArray today = l.st().timers().now().toString("dd.MM.yyyy").toLatin1();
        QVERIFY(!caller->take("DATE\r" + today, 40000).isEmpty());
        QVERIFY(!caller->take("\r\nCOMMAND:").isEmpty());
    }

    // A user list that others may read is made private when it is loaded, with a report.
    void readableUserListMadePrivate()
    {
        Station1 l;
        QVERIFY(l.st().userData().SaveUsers());
        QFile list(l.st().userData().usersFile());
        QVERIFY(list.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                    | QFileDevice::ReadOther));
        l.st().rodi().setExtCourel(&l.t.messenger);
        l.st().rodi().setEnabledEvents(true);
        QVERIFY(l.st().userData().LoadUsers());
        QCOMPARE(list.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        bool reported = false;
        for (const auto& e : l.t.messenger.events)
            reported = reported || e.descrEn.contains("USERS.ini was readable by others");
        QVERIFY(reported);
        QVERIFY(l.st().userData().Users()->GetUserFromName("ivan"));
    }

    // The user list and the program folder's own files are neither offered nor replaced,
    // under any spelling that reaches them.
    void guardedFiles_data()
    {
        QTest::addColumn<QString>("spelling");  // {P}: program folder, {L}: a folder of links
        QTest::newRow("user list") << "{P}/Users/USERS.ini";
        QTest::newRow("user list, other case") << "{P}/users/Users.INI";
        QTest::newRow("doubled slashes") << "{P}//Users///USERS.ini";
        QTest::newRow("dot dot") << "{P}/Users/../Users/./USERS.ini";
        QTest::newRow("backslashes") << "{P}\\Users\\USERS.ini";
        QTest::newRow("symbolic link") << "{L}/soft.ini";
        QTest::newRow("hard link") << "{L}/hard.ini";
        QTest::newRow("settings") << "{P}/NELK.ini";
        QTest::newRow("tasks, other case") << "{P}/tasks.INI";
        QTest::newRow("log") << "{P}/comm.log";
        QTest::newRow("rotated log") << "{P}/comm.log.1";
        QTest::newRow("hard link to the settings") << "{L}/settings";
        QTest::newRow("new file in the program folder") << "{P}/Users/../fresh.txt";
        QTest::newRow("the station's TLS key, in a folder of its own") << "{P}/keys/station.key";
    }
    void guardedFiles()
    {
        QFETCH(QString, spelling);
        Station1 l;
        QTemporaryDir links;
        l.t.writeFile("TASKS.ini", "[Tasks]\r\n");
        l.t.writeFile("comm.log.1", "old log\r\n");
        l.t.writeFile("keys/station.key", "-----BEGIN PRIVATE KEY-----\r\n");
        QVERIFY(l.st().userData().SaveUsers());
        const QString list = l.st().userData().usersFile();
        QVERIFY(QFile::exists(list));
        QVERIFY(QFile::link(list, links.path() + "/soft.ini"));
        QVERIFY(::link(QFile::encodeName(list).constData(), QFile::encodeName(links.path() + "/hard.ini").constData())
                == 0);
        QVERIFY(::link(QFile::encodeName(l.t.path("NELK.ini")).constData(),
                       QFile::encodeName(links.path() + "/settings").constData())
                == 0);
        const QString path = QString(spelling).replace("{P}", l.st().programFolder()).replace("{L}", links.path());
        QMap<QString, QByteArray> files;
        for (const char* name : {"NELK.ini", "TASKS.ini", "comm.log.1", "Users/USERS.ini", "keys/station.key"})
            files[name] = l.t.readFile(name);

        auto caller = l.logOn();
        QVERIFY(caller);
        caller->write("GETFILE " + path.toUtf8() + "\r");
        const QByteArray answer = caller->take("\r\nCOMMAND:");
        QVERIFY2(answer.contains("BAD_FILENAME>"), answer.constData());
        QVERIFY(!answer.contains("FILE="));

        caller->write("FILE=" + path.toUtf8() + "|SIZE=4\r");
        QVERIFY(!caller->take("\x1b").isEmpty());
        caller->write("CURDIR\r");
        QVERIFY(!caller->take("/OutBox\r\n\r\nCOMMAND:").isEmpty());
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QCOMPARE(l.t.readFile(it.key()), it.value());
        QVERIFY(!QFile::exists(l.t.path("fresh.txt")));
        QVERIFY(!QFile::exists(l.t.path("FRESH.TXT")));
    }
};

QTEST_GUILESS_MAIN(TestHostileCaller)
#include "test_hostilecaller.moc"
