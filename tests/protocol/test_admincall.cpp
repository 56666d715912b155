// Remote administration as a caller sees it: a plain TCP client calls the station's virtual
// modem, logs on and types the commands, while the station runs on the manual clock.

#include "automation/Sheduler.h"
#include "automation/Task.h"
#include "automation/Tasks.h"
#include "link/PortEvents.h"
#include "link/Station.h"
#include "platform/RoutedSerialControl.h"
#include "platform/VirtualModem.h"
#include "store/Connection.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"
#include "support/TestStation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QTcpSocket>
#include <QTest>

using namespace nelk;
using namespace nelk::test;

namespace {

// The leading line break belongs to the prompt, so it is cut off along with it and does not count
// as part of a reply.
const QByteArray kPrompt = "\r\nCOMMAND:";
// Bounds the wait in until(): a condition that is not met ends in a failed check instead of a test
// that hangs.
constexpr int kMaxPumps = 20000;

// The answering station on its virtual modem, user ivan/secret.
struct Answering {
    Answering() : t(false)
    {
        // Port 0 lets the system pick a free port, so the test does not depend on a fixed one
        // being unused; port() reads back the number that was given. The file has to be there
        // before the port is enabled below.
        t.writeFile("NELK.ini", "[VirtualModem]\r\nListen=127.0.0.1:0\r\nRingInterval=1000\r\n");
        st().userData().Add(1, QStringLiteral("ivan"), QStringLiteral("secret"));
        st().portEvents().setEnabled(true);
    }
    Station& st() { return *t.station; }
    // The cast is unchecked: it holds only while the station's serial object really is a
    // RoutedSerialControl.
    quint16 port() { return static_cast<RoutedSerialControl&>(st().serial()).virtualModem()->listenPort(); }
    QString userFolder() { return st().userData().Users()->GetUserFromName("ivan")->UserFolderFullPath(); }
    void pump() { t.clock->pump(); }

    TestStation t;
};

// The caller's end of the line: a bare TCP connection, nothing of a modem.
struct Caller {
    Caller(Answering& s) : s(s) {}

    // Pumps the station and gathers what the socket received, testing the condition before each
    // round. The last test after the loop also counts a condition that came true on the final
    // pump. Since done() may run many times, it must not change anything.
    bool until(const std::function<bool()>& done)
    {
        for (int i = 0; i < kMaxPumps && !done(); ++i) {
            s.pump();
            heard += socket.readAll();
        }
        return done();
    }
    bool hear(const QByteArray& text)
    {
        return until([&] { return heard.contains(text); });
    }
    // Walks through the logon one prompt at a time and empties heard after each, so that a later
    // wait cannot be satisfied by text from an earlier step. A failed QVERIFY leaves just this
    // helper; the calling test runs on with the failure recorded.
    void call()
    {
        socket.connectToHost(QHostAddress::LocalHost, s.port());
        QVERIFY(hear("USER:"));
        QVERIFY(heard.contains("CONNECT "));
        heard.clear();
        socket.write("ivan\r");
        QVERIFY(hear("PASSWORD:"));
        heard.clear();
        socket.write("secret\r");
        QVERIFY(hear("COMMAND:"));
        // The password must not be echoed to the caller.
        QVERIFY(!heard.contains("secret"));
        heard.clear();
    }
    // Sends a command and returns what came back between its echo and the prompt.
    QByteArray command(const QByteArray& line)
    {
        heard.clear();
        socket.write(line + "\r");
        // The prompt has to stand at the very end, so a reply is taken only once it is complete.
        // Without a prompt the text heard so far is returned behind a marker, and the caller's
        // QCOMPARE then shows it.
        if (!until([&] { return heard.endsWith(kPrompt); }))
            return "<no prompt> " + heard;
        QByteArray reply = heard;
        // For CURDIR, heard is "CURDIR\r./ivan/OutBox\r\n\r\nCOMMAND:". Taking off the 7 bytes of
        // echo and then the prompt leaves "./ivan/OutBox\r\n", so a line break of the reply itself
        // survives.
        if (reply.startsWith(line + "\r"))
            reply.remove(0, line.size() + 1);
        reply.chop(kPrompt.size());
        heard.clear();
        return reply;
    }
    void hangUp()
    {
        socket.write("END\r");
        QVERIFY(until([&] { return socket.state() == QAbstractSocket::UnconnectedState; }));
        // The socket can close before the station has let go of its session, so both are awaited;
        // a following call then starts without the old one.
        QVERIFY(until([&] { return !s.st().LinkSession; }));
    }

    // Held by reference, so the station must be declared before its caller and outlive it.
    Answering& s;
    QTcpSocket socket;
    QByteArray heard;
};

}  // namespace

class TestAdminCall : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void foldersAndFiles()
    {
        Answering s;
        const QString data = s.t.path("Data");
        s.t.writeFile("Data/Reports/q1.txt", "abc");
        s.t.writeFile("Data/notes.txt", "n");
        Caller c(s);
        c.call();

        QCOMPARE(c.command("CURDIR"), QByteArray("./ivan/OutBox\r\n"));
        // The folder is found whatever case was typed, and the reply gives its name as it is on
        // disk. CURDIR, in contrast, reports a changed folder in upper case.
        QCOMPARE(c.command("cd " + data.toUtf8() + "/reports"), (data + "/Reports").toUtf8());
        QCOMPARE(c.command("CD " + data.toUtf8() + "/NOWHERE"), "BAD_PATH: " + data.toUpper().toUtf8() + "/NOWHERE");
        // The refused CD before this has left the current folder as it was.
        QCOMPARE(c.command("CURDIR"), (data + "/Reports").toUpper().toUtf8() + "\r\n");

        // The files of the new folder are offered; the caller refuses the first.
        c.socket.write("GETALLFILES\r");
        QVERIFY(c.hear("\r\nFILE=q1.txt|SIZE=3:"));
        c.heard.clear();
        c.socket.write("\x1b");
        QVERIFY(c.until([&] { return c.heard.endsWith(kPrompt); }));
        // Just the prompt follows the Escape: the refusal is not echoed and no further file is
        // offered.
        QCOMPARE(c.heard, kPrompt);
        QVERIFY(QFile::exists(data + "/Reports/q1.txt"));

        QCOMPARE(c.command("DIR " + data.toUpper().toUtf8()),
                 ("<" + data + "/Reports>\r\n" + data + "/notes.txt").toUtf8());
        // DIR with a path only lists that folder; the plain DIR still shows Reports, the current
        // one.
        QCOMPARE(c.command("DIR"), (data + "/Reports/q1.txt").toUtf8());

        QCOMPARE(c.command("CDOUTBOX"), (s.userFolder() + "/OutBox").toUtf8());
        QCOMPARE(c.command("CURDIR"), (s.userFolder() + "/OutBox").toUpper().toUtf8() + "\r\n");
        c.hangUp();
    }

    void lastSessionOnALaterCall()
    {
        Answering s;
        Caller first(s);
        first.call();
        const QString sent = s.userFolder() + "/Sent/";
        const QString firstSession = s.st().LinkSession->IDConn();
        QVERIFY(QFileInfo(sent + firstSession).isDir());

        // First call: only this call's own folder is there, and nothing at all comes back.
        first.heard.clear();
        // Written straight to the socket because no prompt will follow; command() would wait
        // through all its pumps and report a failure.
        first.socket.write("CDLASTCNT\r");
        QVERIFY(first.hear("CDLASTCNT\r"));
        // Gives unwanted output a fair chance to arrive before the comparison that expects none.
        for (int i = 0; i < 200; ++i)
            s.pump();
        first.heard += first.socket.readAll();
        QCOMPARE(first.heard, QByteArray("CDLASTCNT\r"));
        QCOMPARE(first.command("CURDIR"), QByteArray("./ivan/OutBox\r\n"));  // the call goes on
        // Something was delivered in this session, so its folder outlives the call.
        QFile delivered(sent + firstSession + "/report.txt");
        QVERIFY(delivered.open(QIODevice::WriteOnly));
        delivered.close();
        first.hangUp();

        // Moves the manual clock on so that the second session gets an id different from the
        // first, as checked below.
        s.t.clock->advance(5000);
        Caller second(s);
        second.call();
        QVERIFY(s.st().LinkSession->IDConn() != firstSession);
        QCOMPARE(second.command("CDLASTCNT"), (sent + firstSession).toUtf8());
        QCOMPARE(second.command("CURDIR"), (sent + firstSession).toUpper().toUtf8() + "\r\n");
        second.hangUp();
    }

    void drives()
    {
        Answering s;
        Caller c(s);
        c.call();
        // Every mounted volume, up to the first that cannot tell its size.
        QStringList volumes;
        bool stopped = false;
        for (const QStorageInfo& v : QStorageInfo::mountedVolumes()) {
            if (!v.isValid() || !v.isReady() || v.bytesAvailable() < 0 || v.bytesTotal() < 0) {
                stopped = true;
                break;
            }
            // The root volume becomes "//" plus its size, since its path is already a slash; the
            // check after the loop looks for that form.
            volumes << v.rootPath() + "/" + QString::number(v.bytesTotal());
        }
        QVERIFY(volumes.contains("//" + QString::number(QStorageInfo::root().bytesTotal())) || stopped);

        const QString reply = QString::fromUtf8(c.command("DRIVES"));
        QStringList listed;
        qsizetype end = 0;
        // Entries follow each other without a separator. \G ties each match to the end of the one
        // before, so "/|SIZE=10/20/home|SIZE=5/6" splits into "/" with 10/20 and "/home" with 5/6,
        // and stray text between them would end the list.
        QRegularExpressionMatchIterator it = QRegularExpression("\\G(.+?)\\|SIZE=(\\d+)/(\\d+)").globalMatch(reply);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            // Free space can change between the two readings, so it is only checked against the
            // total, and the totals alone are compared with the expected list.
            QVERIFY(m.captured(2).toLongLong() <= m.captured(3).toLongLong());
            listed << m.captured(1) + "/" + m.captured(3);
            end = m.capturedEnd();
        }
        QCOMPARE(listed, volumes);
        // Whatever follows the last entry must be the error of the volume that stopped the list,
        // or nothing.
        QCOMPARE(reply.mid(end), stopped ? QString("\r\nERROR: EXECUTECOMMAND: 71 (Disk not ready)\r\n") : QString());
        c.hangUp();
    }

    void programs()
    {
        Answering s;
        Caller c(s);
        c.call();
        const QString made = s.t.path("Made By Shell.txt");
        // The program is found whatever its case; the argument keeps the case it was typed in.
        QCOMPARE(c.command("shell /USR/BIN/TOUCH \"" + made.toUtf8() + "\""), QByteArray("OK\r\n"));
        // The program runs as a process of its own, so the file is awaited and not expected to
        // exist when OK arrives.
        QVERIFY(c.until([&] { return QFileInfo::exists(made); }));
        QCOMPARE(c.command("SHELL /usr/bin/no-such-program-here x|1"), QByteArray("BAD_PATH\r\n"));
        c.hangUp();
    }

    void tasks()
    {
        Answering s;
        Caller c(s);
        c.call();
        QCOMPARE(c.command("TASKS"), QByteArray("NO_TASKS\r"));
        // The fields are checked from left to right, and the first bad one names the error.
        // Without a separator there is no task at all; "later" fails as an instant although more
        // fields follow. Type 0 is checked for its user, and Petr is unknown here, while type 2 is
        // checked for its program.
        QCOMPARE(c.command("ADDTASK 15.01.2026 10:30"), QByteArray("BAD_TASK"));
        QCOMPARE(c.command("ADDTASK later|5|x|"), QByteArray("BAD_TASK_INSTANT>later"));
        QCOMPARE(c.command("ADDTASK 15.01.2026 10:30|"), QByteArray("BAD_TASK_TYPE"));
        QCOMPARE(c.command("ADDTASK 15.01.2026 10:30|X|"), QByteArray("BAD_TASK_TYPE>X"));
        QCOMPARE(c.command("ADDTASK 15.01.2026 10:30|0|Petr|"), QByteArray("BAD_USER>Petr"));
        QCOMPARE(c.command("ADDTASK 15.01.2026 10:30|2|/no/such/tool|"), QByteArray("BAD_PATH>/no/such/tool"));

        const QString ran = s.t.path("Ran By Task");
        const QByteArray add = "ADDTASK 15.01.2026 10:30|2|/usr/bin/touch \"" + ran.toUtf8() + "\"|Mark It|";
        // A task that is accepted gets an empty reply, just the prompt.
        QCOMPARE(c.command(add), QByteArray());
        QCOMPARE(c.command("TASKS"), "15.01.2026 10:30:00|2|/usr/bin/touch \"" + ran.toUtf8() + "\"|Mark It|0|0\r");
        // Compares the date and the space after it, as the time of day depends on how far the
        // clock has moved.
        QCOMPARE(c.command("DATE").left(11), QByteArray("15.01.2026 "));
        c.hangUp();

        // Not before its time, and then by the scheduler's own tick.
        QVERIFY(!QFileInfo::exists(ran));
        const qint64 untilDue = s.t.clock->now().msecsTo(QDateTime(QDate(2026, 1, 15), QTime(10, 30)));
        QVERIFY(untilDue > 2000);
        // Stops two seconds short of the due time, where the file must still be missing; the next
        // 3000 ms lead to one second past it. The check above keeps this step positive.
        s.t.clock->advance(untilDue - 2000);
        QVERIFY(!QFileInfo::exists(ran));
        s.t.clock->advance(3000);
        QVERIFY(c.until([&] { return QFileInfo::exists(ran); }));
        QCOMPARE(s.st().sheduler().tasks().Count(), 0);  // done, and dropped by the reload
    }
};

QTEST_GUILESS_MAIN(TestAdminCall)
#include "test_admincall.moc"
