// Two stations in one process, each on its own virtual modem over loopback, on one manual
// clock: the calling side's exchange as the user's flags, the automation members and the
// scheduler drive it, with the files compared byte for byte and the session folders checked.
#include "automation/RodiZudedi.h"
#include "automation/Sheduler.h"
#include "automation/Task.h"
#include "automation/Tasks.h"
#include "link/PortEvents.h"
#include "link/SettingsFile.h"
#include "link/Station.h"
#include "protocol/ClientExchange.h"
#include "protocol/LineLayer.h"
#include "store/Connection.h"
#include "store/Status.h"
#include "store/User.h"
#include "store/UserData.h"
#include "support/StationPair.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>

using namespace nelk;
using namespace nelk::test;

namespace {

using Files = QMap<QString, QByteArray>;

// Reads one folder, without its subfolders, into a map of name to content. An empty folder name,
// as for a session that does not exist, gives an empty map; QDir would take it as the current
// directory and report unrelated files. A file that cannot be opened is left out, so a comparison
// with the originals fails.
Files filesIn(const QString& folder)
{
    Files files;
    if (folder.isEmpty())
        return files;
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files)) {
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            files.insert(name, f.readAll());
    }
    return files;
}

// The texts of `wanted` appear in `events` in this order (others may come between).
bool inOrder(const QStringList& events, const QStringList& wanted, QString* missing = nullptr)
{
    // The position only moves forward. With the events Connect, COMPLETE and the wanted texts
    // COMPLETE, Connect, the first is found at index 1, the search goes on from 2, and Connect is
    // reported as missing.
    qsizetype at = 0;
    for (const QString& w : wanted) {
        while (at < events.size() && !events[at].startsWith(w))
            ++at;
        if (at == events.size()) {
            if (missing)
                *missing = w;
            return false;
        }
        // Steps past the match, so a text wanted twice needs two events.
        ++at;
    }
    return true;
}

// Both halves are needed: a station that is still dialling may have no session yet, but it is no
// longer in Wait.
bool idle(Station& st)
{
    return !st.LinkSession && st.link.LinkMode == StatusTypes::Wait;
}

struct Exchange : StationPair {
    Files serverFiles;
    Files clientFiles;

    void fill(int serverCount, int clientCount)
    {
        static const int sizes[] = {1, 256, 1000, 255};
        for (int i = 0; i < serverCount; ++i) {
            const QString name = QStringLiteral("s%1.bin").arg(i + 1);
            serverFiles.insert(name, putInOutbox(server, name, sizes[i % 4]));
        }
        for (int i = 0; i < clientCount; ++i) {
            const QString name = QStringLiteral("c%1.dat").arg(i + 1);
            clientFiles.insert(name, putInOutbox(client, name, i == 0 ? 0 : sizes[i % 4] + 300));
        }
    }
    User& clientUser() { return *client.st().userData().currentUserPeek(); }
    // Both ends back to waiting.
    bool callOver(qint64 ms = 120000)
    {
        return pumpUntil([&] { return idle(client.st()) && idle(server.st()); }, ms);
    }
    bool connected(qint64 ms = 30000)
    {
        return pumpUntil([&] { return client.st().proto.LoggedOn && server.st().LinkSession; }, ms);
    }
    // A call up for requests has done all it does by itself once the extension is agreed.
    bool settled()
    {
        return pumpUntil([&] {
            const QStringList seen = client.events();
            return std::any_of(seen.begin(), seen.end(),
                               [](const QString& e) { return e.startsWith(QLatin1String("EXTENSIONS: ")); })
                   && client.st().proto.LoggedOn;
        });
    }
    QString box(PairStation& side, const QString& name) { return userFolder(side) + QLatin1Char('/') + name; }
};

}  // namespace

class TestClientCalls : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The usual call: fetch everything, deliver everything, hang up; the steps in order.
    void usualExchange()
    {
        Exchange x;
        x.fill(3, 3);
        x.clientUser().Ring(true, true, false, true);
        QVERIFY(x.callOver());

        QString missing;
        QStringList wanted{QStringLiteral("RING alpha(100)"), QStringLiteral("Connect"),
                           QStringLiteral("LOGON COMPLETE")};
        for (const QString& name : x.serverFiles.keys())
            wanted << QStringLiteral("FILE=") + name;
        for (const QString& name : x.clientFiles.keys())
            wanted << QStringLiteral("SEND FILE: ") + name.toUpper();
        wanted << QStringLiteral("COMPLETE") << QStringLiteral("STOP PORT");
        QVERIFY2(inOrder(x.client.events(), wanted, &missing),
                 qPrintable(missing + " in " + x.client.events().join('|')));
        QVERIFY(!x.client.events().contains(QStringLiteral("ERROR SEND")));

        // Every byte arrived, in the session folders, and what was sent moved out of the OutBoxes.
        QCOMPARE(filesIn(x.client.onlySession(x.userFolder(x.client), QStringLiteral("InBox"))), x.serverFiles);
        QCOMPARE(filesIn(x.server.onlySession(x.userFolder(x.server), QStringLiteral("InBox"))).keys(),
                 QStringList({"C1.DAT", "C2.DAT", "C3.DAT"}));
        const Files atServer = filesIn(x.server.onlySession(x.userFolder(x.server), QStringLiteral("InBox")));
        for (const QString& name : x.clientFiles.keys())
            QCOMPARE(atServer.value(name.toUpper()), x.clientFiles.value(name));
        QCOMPARE(filesIn(x.box(x.server, QStringLiteral("OutBox"))), Files());
        QCOMPARE(filesIn(x.box(x.client, QStringLiteral("OutBox"))), Files());
        QCOMPARE(filesIn(x.server.onlySession(x.userFolder(x.server), QStringLiteral("Sent"))), x.serverFiles);
        QCOMPARE(filesIn(x.client.onlySession(x.userFolder(x.client), QStringLiteral("Sent"))), x.clientFiles);
    }

    void flagsChooseTheSteps_data()
    {
        QTest::addColumn<bool>("rcv");
        QTest::addColumn<bool>("snd");
        QTest::addColumn<int>("serverCount");
        QTest::addColumn<int>("clientCount");
        QTest::addColumn<QStringList>("wanted");
        QTest::addColumn<int>("fetched");
        QTest::addColumn<int>("delivered");

        QTest::newRow("receive only") << true << false << 3 << 2
                                      << QStringList{"LOGON COMPLETE", "FILE=s1.bin", "COMPLETE", "STOP PORT"} << 3
                                      << 0;
        QTest::newRow("send only") << false << true << 3 << 3
                                   << QStringList{"LOGON COMPLETE", "SEND FILE: C1.DAT", "SEND FILE: C3.DAT",
                                                  "COMPLETE", "STOP PORT"}
                                   << 0 << 3;
        QTest::newRow("both off") << false << false << 2 << 2 << QStringList{"LOGON COMPLETE", "COMPLETE", "STOP PORT"}
                                  << 0 << 0;
        QTest::newRow("empty OutBox") << true << true << 1 << 0
                                      << QStringList{"LOGON COMPLETE", "FILE=s1.bin", "NO_FILES TO OUTBOX", "STOP PORT"}
                                      << 1 << 0;
        QTest::newRow("nothing on the server")
            << true << true << 0 << 1
            << QStringList{"LOGON COMPLETE", "NO_FILES TO SERVERS OUTBOX", "SEND FILE: C1.DAT", "COMPLETE", "STOP PORT"}
            << 0 << 1;
    }

    void flagsChooseTheSteps()
    {
        QFETCH(bool, rcv);
        QFETCH(bool, snd);
        QFETCH(int, serverCount);
        QFETCH(int, clientCount);
        QFETCH(QStringList, wanted);
        QFETCH(int, fetched);
        QFETCH(int, delivered);

        Exchange x;
        x.fill(serverCount, clientCount);
        // Ring() takes send before receive, the reverse of the columns.
        x.clientUser().Ring(snd, rcv, false, true);
        QVERIFY(x.callOver());
        QString missing;
        QVERIFY2(inOrder(x.client.events(), wanted, &missing),
                 qPrintable(missing + " in " + x.client.events().join('|') + " / " + x.server.events().join('|')));
        QCOMPARE(filesIn(x.client.onlySession(x.userFolder(x.client), QStringLiteral("InBox"))).size(), fetched);
        QCOMPARE(filesIn(x.server.onlySession(x.userFolder(x.server), QStringLiteral("InBox"))).size(), delivered);
        // A file leaves an OutBox only when it was transferred. In the row "receive only" the
        // server keeps 3 - 3 = 0 files and the client 2 - 0 = 2.
        QCOMPARE(filesIn(x.box(x.server, QStringLiteral("OutBox"))).size(), serverCount - fetched);
        QCOMPARE(filesIn(x.box(x.client, QStringLiteral("OutBox"))).size(), clientCount - delivered);
        // With receiving off the request itself must be absent; an unchanged OutBox alone would
        // not show that.
        if (!rcv)
            QVERIFY(!x.server.events().contains(QStringLiteral("GETALLFILES")));
    }

    // The server refuses the header with ESC; the client waits ten seconds of silence, gives up
    // with its own WAIT_TIMEOUT (no prompt follows on its side) and is back in command mode,
    // the call still up.
    void refusedAnnouncementTimesOut()
    {
        Exchange x;
        x.clientUser().Ring(false, false, false, false);
        QVERIFY(x.connected());
        QVERIFY(x.settled());
        const QString path = x.client.path(QStringLiteral("any.txt"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("xyz");
        f.close();
        Station& c = x.client.st();
        // As the Terminal window does: the operator's own header, the file chosen quietly.
        c.proto.GiveList = QStringList{path};
        QVERIFY(c.clientExchange().GiveFile(true));
        c.lineLayer().Send(QStringLiteral("FILE=..|SIZE=3\r"));
        const qint64 sent = x.clock.elapsedMs();
        QVERIFY(x.pumpUntil([&] { return c.LinkSession && c.LinkSession->Status == StatusTypes::CommandMode; }, 30000));
        QVERIFY(x.clock.elapsedMs() - sent >= Station::ConfirmTimeout);
        QVERIFY(c.LinkSession);
        QCOMPARE(x.server.st().LinkSession->Status, qint32(StatusTypes::CommandMode));
        QCOMPARE(filesIn(x.server.onlySession(x.userFolder(x.server), QStringLiteral("InBox"))).size(), 0);
    }

    // The client asks to be called back; the server hangs up, its scheduler calls back and the
    // roles turn: the former server logs on and exchanges (with " /NS": fetches only).
    void callBack_data()
    {
        QTest::addColumn<bool>("noSend");
        QTest::newRow("CALLBACK") << false;
        QTest::newRow("CALLBACK /NS") << true;
    }

    void callBack()
    {
        QFETCH(bool, noSend);
        Exchange x;
        x.fill(2, 2);
        if (noSend) {
            x.clientUser().Ring(false, false, false, false);
            QVERIFY(x.connected());
            QVERIFY(x.settled());
            x.client.st().lineLayer().Send(QStringLiteral("CALLBACK /NS\r"));
        } else {
            x.clientUser().Ring(true, true, true, true);
        }
        // The first call ends at the server's hang-up, before any file moved.
        QVERIFY(x.pumpUntil([&] { return x.server.events().contains(QStringLiteral("RING alpha(200)")); }, 60000));
        QVERIFY(!x.clientUser().CallBackFlag);
        QVERIFY(x.callOver());
        if (!noSend)
            QVERIFY(x.client.events().contains(QStringLiteral("CALLBACK")));

        // The call-back: the former server fetched the client's files ...
        const Files atServer = filesIn(x.server.onlySession(x.userFolder(x.server), QStringLiteral("InBox")));
        QCOMPARE(atServer, x.clientFiles);
        // ... and delivered its own unless asked not to.
        const Files atClient = filesIn(x.client.onlySession(x.userFolder(x.client), QStringLiteral("InBox")));
        QCOMPARE(atClient.size(), noSend ? 0 : 2);
        for (const QString& name : atClient.keys())
            QCOMPARE(atClient.value(name), x.serverFiles.value(name.toLower()));
    }

    void serversOutboxIsCounted_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("three") << 3;
        QTest::newRow("none") << 0;
    }

    void serversOutboxIsCounted()
    {
        QFETCH(int, count);
        Exchange x;
        x.fill(count, 0);
        QVERIFY2(x.client.st().rodi().CheckConnection(false, false, false, false),
                 qPrintable(x.client.events().join('|') + " / " + x.server.events().join('|')));
        // The line is already open here, and the count comes back as the result: 3 for three
        // files, 0 for none.
        QCOMPARE(x.client.st().rodi().CheckServersOutbox(), count);
        // The counter of the protocol is back at zero, so this count cannot be taken for the
        // result of a later question.
        QCOMPARE(x.client.st().proto.RemoteFileCount, 0);
        // Counting does not end a call that was open before it.
        QVERIFY(x.client.st().LinkSession);
        // Nothing moved: counting is not fetching.
        QCOMPARE(filesIn(x.box(x.server, QStringLiteral("OutBox"))).size(), count);
    }

    // Without a line the answer is 0, the same as for an empty OutBox. A caller that must tell the
    // two apart has to check the connection itself.
    void serversOutboxWithoutALine()
    {
        Exchange x;
        x.client.st().portEvents().setEnabled(false);
        QCOMPARE(x.client.st().rodi().CheckServersOutbox(), 0);
    }

    void receiveFiles_data()
    {
        QTest::addColumn<bool>("returnAfterSend");
        QTest::newRow("wait") << true;
        QTest::newRow("no wait") << false;
    }

    void receiveFiles()
    {
        QFETCH(bool, returnAfterSend);
        Exchange x;
        x.fill(3, 2);
        RodiZudedi& rodi = x.client.st().rodi();
        QVERIFY(rodi.ReceiveFiles(returnAfterSend));
        QVERIFY(!rodi.ReceiveInProgress());
        if (returnAfterSend) {
            // This call made the connection, so it hung up.
            QVERIFY(idle(x.client.st()));
        } else {
            QVERIFY(x.client.st().LinkSession);
            QVERIFY(x.pumpUntil(
                [&] { return filesIn(x.client.onlySession(x.userFolder(x.client), "InBox")).size() == 3; }));
        }
        QCOMPARE(filesIn(x.client.onlySession(x.userFolder(x.client), QStringLiteral("InBox"))), x.serverFiles);
        // Only the fetch was asked for: the client's own files stayed.
        QCOMPARE(filesIn(x.box(x.client, QStringLiteral("OutBox"))), x.clientFiles);
        QCOMPARE(x.server.events().count(QStringLiteral("GETALLFILES")), 1);
    }

    void sendFiles_data()
    {
        QTest::addColumn<int>("argument");  // 0 missing, 1 one path, 2 a list
        QTest::addColumn<bool>("returnAfterSend");
        QTest::newRow("OutBox, wait") << 0 << true;
        QTest::newRow("OutBox, no wait") << 0 << false;
        QTest::newRow("one path, wait") << 1 << true;
        QTest::newRow("list, wait") << 2 << true;
        QTest::newRow("list, no wait") << 2 << false;
    }

    void sendFiles()
    {
        QFETCH(int, argument);
        QFETCH(bool, returnAfterSend);
        Exchange x;
        x.fill(2, 3);
        Station& c = x.client.st();
        // Left invalid for argument 0, which stands for the whole OutBox.
        QVariant paths;
        Files expected = x.clientFiles;
        if (argument > 0) {
            const QString out = x.box(x.client, QStringLiteral("OutBox/"));
            // With argument 2 the order is c2, c3, c1, not that of the names, so an explicit list
            // need not be sorted. The final comparison is between maps and does not look at the
            // order of arrival.
            QStringList list{out + "c2.dat"};
            if (argument == 2)
                list << out + "c3.dat" << out + "c1.dat";
            // One path goes in as a plain string and several as a list, so both kinds of QVariant
            // are accepted.
            paths = argument == 1 ? QVariant(list.first()) : QVariant(list);
            // Only the named files may arrive. For one path the expected map shrinks to C2.DAT
            // with its 556 bytes.
            expected.clear();
            for (const QString& p : list)
                expected.insert(QFileInfo(p).fileName().toUpper(), x.clientFiles.value(QFileInfo(p).fileName()));
        } else {
            Files upper;
            // The same renaming for the whole OutBox, as the server stores uploads in upper case.
            for (auto it = expected.cbegin(); it != expected.cend(); ++it)
                upper.insert(it.key().toUpper(), it.value());
            expected = upper;
        }
        QVERIFY(c.rodi().SendFiles(paths, returnAfterSend));
        QVERIFY(!c.rodi().SendInProgress());
        if (returnAfterSend) {
            // SendFiles() opened the line itself, so after waiting for the delivery it has also
            // closed it.
            QVERIFY(idle(c));
        } else {
            // The files are counted at the server and Delivered is set at the client. Waiting for
            // both makes sure that the last file is stored and that the sender knows it.
            QVERIFY(x.pumpUntil([&] {
                return filesIn(x.server.onlySession(x.userFolder(x.server), "InBox")).size() == expected.size()
                       && c.LinkSession && c.LinkSession->SendProgress == SendProgress::Delivered;
            }));
        }
        QCOMPARE(filesIn(x.server.onlySession(x.userFolder(x.server), QStringLiteral("InBox"))), expected);
        // Only the delivery was asked for: nothing fetched.
        QCOMPARE(filesIn(x.box(x.server, QStringLiteral("OutBox"))).size(), 2);
        QVERIFY(!x.server.events().contains(QStringLiteral("GETALLFILES")));
    }

    void sendFilesWithNothingToSendDoesNotDial()
    {
        Exchange x;
        // No paths and an empty OutBox: the refusal comes before any dialling, which the two
        // checks after it confirm.
        QVERIFY(!x.client.st().rodi().SendFiles());
        QVERIFY(!x.client.events().join('|').contains(QStringLiteral("RING alpha")));
        QCOMPARE(x.client.st().link.LinkMode, qint32(StatusTypes::Wait));
    }

    // A task's call that fails goes back to Wait with its try counted.
    void failedCallsReturnTheTaskToWait_data()
    {
        QTest::addColumn<bool>("busy");
        QTest::newRow("busy line") << true;
        QTest::newRow("refused number") << false;
    }

    void failedCallsReturnTheTaskToWait()
    {
        QFETCH(bool, busy);
        Exchange x;
        QTcpSocket other;
        if (busy) {
            // Someone else's call rings at the server: its modem answers the next caller BUSY.
            other.connectToHost(QHostAddress::LocalHost, x.server.listenPort);
            QVERIFY(x.pumpUntil([&] { return other.state() == QAbstractSocket::ConnectedState; }, 5000));
            x.pumpFor(100);
        } else {
            x.clientUser().setPhone(QStringLiteral("999"));
        }
        Station& c = x.client.st();
        Task* task = c.sheduler().tasks().Add(x.clock.now(), int(TaskTypes::Ring), QStringLiteral("alpha"));
        QVERIFY(
            x.pumpUntil([&] { return x.client.events().join('|').contains(QStringLiteral("ERROR RING: ")); }, 30000));
        const QString failure = x.client.events().filter(QStringLiteral("ERROR RING: ")).first();
        QVERIFY2(failure.contains(busy ? QStringLiteral("BUSY") : QStringLiteral("NO CARRIER")), qPrintable(failure));
        QCOMPARE(task->Status(), RunTypes::Wait);
        QCOMPARE(int(task->CountTry()), 1);
        QVERIFY(idle(c));
        // The next try waits for the retry delay (60 s by default), not for the next tick.
        const qint64 failedAt = x.clock.elapsedMs();
        QVERIFY(
            x.pumpUntil([&] { return x.client.events().filter(QStringLiteral("ERROR RING: ")).size() == 2; }, 120000));
        QVERIFY(x.clock.elapsedMs() - failedAt >= 60000);
        QCOMPARE(int(task->CountTry()), 2);
    }

    // A refused logon is no line fault: the calling side says LOGON REFUSED with the user's
    // name at the first refusal, hangs up, and the task waits for the operator instead of
    // dialling into the server's lock-out; mending the password lets it run and complete.
    void refusedLogonHoldsTheTask()
    {
        Exchange x;
        x.clientUser().setUserPassword(QStringLiteral("wrong"));
        Station& c = x.client.st();
        c.settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Sheduler"), QStringLiteral("RetryDelay"),
                                  QStringLiteral("1"));
        c.sheduler().tasks().Add(x.clock.now(), int(TaskTypes::Ring), QStringLiteral("alpha"));
        QVERIFY(x.pumpUntil([&] { return x.client.events().contains(QStringLiteral("LOGON REFUSED alpha")); }));
        QVERIFY(x.callOver());
        x.pumpFor(120000);
        QStringList events = x.client.events();
        QCOMPARE(events.filter(QStringLiteral("RING alpha")).size(), 1);
        QCOMPARE(events.filter(QStringLiteral("TASK HELD: LOGON REFUSED")).size(), 1);
        QCOMPARE(x.server.events().filter(QStringLiteral("USERNAME: alpha")).size(), 1);
        QVERIFY(x.server.events().filter(QStringLiteral("LOGON LOCKOUT")).isEmpty());
        QCOMPARE(c.sheduler().tasks().at(1).Status(), RunTypes::Refused);
        QVERIFY(!c.sheduler().tasks().at(1).FulFilled());

        x.clientUser().setUserPassword(QStringLiteral("secret"));
        QVERIFY(x.pumpUntil([&] { return x.client.events().contains(QStringLiteral("LOGON COMPLETE")); }, 30000));
        QVERIFY(x.callOver());
        QCOMPARE(x.client.events().filter(QStringLiteral("RING alpha")).size(), 2);
        Tasks& tasks = c.sheduler().tasks();
        QVERIFY(tasks.Count() == 0 || tasks.at(1).FulFilled());
    }

    // A number that never answers: the eleventh run is refused with COUNT TRY and the task fails.
    void eleventhAttemptGivesUp()
    {
        Exchange x;
        x.clientUser().setPhone(QStringLiteral("999"));
        Station& c = x.client.st();
        c.settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Sheduler"), QStringLiteral("RetryDelay"),
                                  QStringLiteral("1"));
        Task* task = c.sheduler().tasks().Add(x.clock.now(), int(TaskTypes::Ring), QStringLiteral("alpha"));
        QVERIFY(x.pumpUntil([&] { return task->Status() == RunTypes::Error; }, 120000));
        const QStringList events = x.client.events();
        QCOMPARE(events.filter(QStringLiteral("ERROR RING: ")).size(), 10);
        QCOMPARE(events.filter(QStringLiteral("ERROR TASK: COUNT TRY > 10")).size(), 1);
        QCOMPARE(int(task->CountTry()), 11);
    }
};

QTEST_GUILESS_MAIN(TestClientCalls)
#include "test_clientcalls.moc"
