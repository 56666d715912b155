// Calls that go wrong, as a plain TCP caller on the virtual modem makes them: the line cut in
// the middle of a series and what the next caller then finds, a caller who types the modem's
// escape sequence.

#include "automation/RodiZudedi.h"
#include "e2e/CallerLine.h"
#include "link/PortEvents.h"
#include "link/PortSettings.h"
#include "link/Station.h"
#include "platform/RoutedSerialControl.h"
#include "platform/VirtualModem.h"
#include "store/Connection.h"
#include "store/Status.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"
#include "support/TestStation.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTest>

#include <memory>

using namespace nelk;
using namespace nelk::test;

namespace {

// An answering station with the users ivan/secret and petr/pw2.
struct Station2 {
    Station2()
    {
        t.writeFile("NELK.ini", "[VirtualModem]\r\nListen=127.0.0.1:0\r\nRingInterval=1000\r\n");
        st().userData().Add(1, QStringLiteral("ivan"), QStringLiteral("secret"));
        st().userData().Add(2, QStringLiteral("petr"), QStringLiteral("pw2"));
        st().userData().setCurrentUser({});
        st().portEvents().setEnabled(true);
        if (auto* routed = dynamic_cast<RoutedSerialControl*>(&st().serial()))
            if (VirtualModem* modem = routed->virtualModem())
                port = modem->listenPort();
    }
    Station& st() { return *t.station; }
    QString folder(const QString& user) { return st().userData().Users()->GetUserFromName(user)->UserFolderFullPath(); }
    void put(const QString& path, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    std::unique_ptr<CallerLine> call()
    {
        auto line = std::make_unique<CallerLine>(*t.clock);
        line->setStationHolds(
            [this] { return int(dynamic_cast<RoutedSerialControl&>(st().serial()).receivedCount()); });
        return line;
    }
    // Rings, is answered and logs on; the session's name, empty when that failed.
    QString logOn(CallerLine& line, const QByteArray& name, const QByteArray& password)
    {
        if (!line.dial(port) || line.take("\r\nUSER:").isEmpty())
            return {};
        line.type(name + "\r");
        if (line.take("PASSWORD:").isEmpty())
            return {};
        line.type(password + "\r");
        if (line.take("COMMAND:").isEmpty())
            return {};
        return st().LinkSession ? st().LinkSession->IDConn() : QString();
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

QStringList filesBelow(const QString& folder)
{
    QStringList names;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        names << QDir(folder).relativeFilePath(it.next());
    names.sort();
    return names;
}

}  // namespace

class TestCutCalls : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The first file of the series was acknowledged, the second was under way when the call
    // ended. The first is this session's sent file; the next caller's session gets nothing of it.
    void seriesCutShort_data()
    {
        QTest::addColumn<bool>("byTheStation");
        QTest::newRow("the caller's line goes") << false;
        QTest::newRow("the station hangs up") << true;
    }
    void seriesCutShort()
    {
        QFETCH(bool, byTheStation);
        Station2 s;
        QVERIFY(s.port != 0);
        const QString ivan = s.folder("ivan");
        for (const char* name : {"a.bin", "b.bin", "c.bin"})
            s.put(ivan + "/OutBox/" + name, QByteArray(700, name[0]));

        auto line = s.call();
        const QString first = s.logOn(*line, "ivan", "secret");
        QVERIFY(!first.isEmpty());
        line->type("GETALLFILES\r");
        QVERIFY(!line->take("FILE=a.bin|SIZE=700:").isEmpty());
        QCOMPARE(line->receiveFile(), QByteArray(700, 'a'));
        QVERIFY(!line->take("FILE=b.bin|SIZE=700:").isEmpty());
        line->write("\r");
        QVERIFY(line->pumpUntil([&] { return line->pending().size() >= 255 + 8; }));
        if (byTheStation)
            s.st().rodi().StopPort();
        line.reset();
        QVERIFY(s.idle());

        QCOMPARE(filesBelow(ivan + "/Sent"), QStringList{first + "/a.bin"});
        QCOMPARE(filesBelow(ivan + "/OutBox"), (QStringList{"b.bin", "c.bin"}));

        // Another user calls next, and the station takes the call.
        s.t.clock->advance(1000);  // a session's name is its second
        line = s.call();
        const QString second = s.logOn(*line, "petr", "pw2");
        QVERIFY(!second.isEmpty());
        QVERIFY(second != first);
        line->type("END\r");
        QVERIFY(!line->take("END\rOK\r\n").isEmpty());
        QVERIFY(line->pumpUntil([&] { return !line->connected(); }));
        QVERIFY(s.idle());
        QCOMPARE(filesBelow(s.folder("petr")), QStringList());
        QCOMPARE(filesBelow(ivan + "/Sent"), QStringList{first + "/a.bin"});
    }

    // The program ends (SIGTERM, the tray's exit) in the middle of a series: the call is hung
    // up and its session left as tidy as after any hang-up.
    void programEndsDuringASeries()
    {
        Station2 s;
        const QString ivan = s.folder("ivan");
        for (const char* name : {"a.bin", "b.bin"})
            s.put(ivan + "/OutBox/" + name, QByteArray(700, name[0]));
        auto line = s.call();
        const QString id = s.logOn(*line, "ivan", "secret");
        QVERIFY(!id.isEmpty());
        line->type("GETALLFILES\r");
        QVERIFY(!line->take("FILE=a.bin|SIZE=700:").isEmpty());
        QCOMPARE(line->receiveFile(), QByteArray(700, 'a'));
        QVERIFY(!line->take("FILE=b.bin|SIZE=700:").isEmpty());
        line->write("\r");
        QVERIFY(line->pumpUntil([&] { return line->pending().size() >= 255 + 8; }));

        s.st().rodi().Terminate();
        QVERIFY(!s.st().LinkSession);
        QVERIFY(line->pumpUntil([&] { return !line->connected(); }));
        QCOMPARE(filesBelow(ivan + "/Sent"), QStringList{id + "/a.bin"});
        QCOMPARE(filesBelow(ivan + "/OutBox"), QStringList{"b.bin"});
        QVERIFY(!QDir(ivan + "/InBox/" + id).exists());
    }

    // A caller whose line went at the logon prompt rings again at once: the modem's NO CARRIER
    // of the first call is still unread when the second is answered, and must not end it.
    void callerRingsAgainAtOnce()
    {
        Station2 s;
        s.st().serial().output("ATS0=1\r");  // the modem answers at the first ring
        auto line = s.call();
        QVERIFY(line->dial(s.port));
        QVERIFY(!line->take("\r\nUSER:").isEmpty());
        line.reset();
        QVERIFY(s.idle());  // the carrier is gone; the modem's NO CARRIER waits to be read
        line = s.call();
        QVERIFY(!s.logOn(*line, "ivan", "secret").isEmpty());
        line->type("CURDIR\r");
        QVERIFY(!line->take("./ivan/OutBox\r\n\r\nCOMMAND:").isEmpty());
    }

    // A caller hangs up and the next one rings at once, before or after the station has read
    // its modem's NO CARRIER for the first call: that word ends nothing (the carrier drop has
    // ended the first call already), and the ringing caller is answered as any other.
    void nextCallerRingsAsTheLastCallsNoCarrierComes_data()
    {
        QTest::addColumn<int>("gapMs");
        for (int gap : {0, 20, 50, 90, 150, 400})
            QTest::newRow(qPrintable(QStringLiteral("%1 ms").arg(gap))) << gap;
    }
    void nextCallerRingsAsTheLastCallsNoCarrierComes()
    {
        QFETCH(int, gapMs);
        Station2 s;  // the station answers with ATA a second after the first ring
        s.st().rodi().setExtCourel(&s.t.messenger);
        s.st().rodi().setEnabledEvents(true);
        auto first = s.call();
        QVERIFY(!s.logOn(*first, "ivan", "secret").isEmpty());
        first->drop();
        QVERIFY(s.idle());  // the carrier has dropped; the modem's NO CARRIER follows it
        s.t.clock->advance(gapMs);
        auto second = s.call();
        QVERIFY(!s.logOn(*second, "petr", "pw2").isEmpty());
        second->type("CURDIR\r");
        QVERIFY(!second->take("./petr/OutBox\r\n\r\nCOMMAND:").isEmpty());
        for (const auto& e : s.t.messenger.events)
            QVERIFY2(e.type != StatusTypes::Ring && e.descrEn != QLatin1String("STOP PORT"), qPrintable(e.descrEn));
    }

    // "+++" with a pause on each side is the modem's escape; the station echoes it. Its own
    // modem must stay in data mode, and the call goes on.
    void callerTypesTheEscapeSequence()
    {
        Station2 s;
        QVERIFY(s.st().portSettings().ApplyCommProps(s.st().CurrentCommProps));
        auto line = s.call();
        QVERIFY(!s.logOn(*line, "ivan", "secret").isEmpty());
        line->pump(150);  // 1.5 s of silence
        line->write("+++");
        QVERIFY(!line->take("+++").isEmpty());
        line->pump(150);
        line->type("\r");
        // Not the default of 20000 pumps: without the fix the station talks to its own modem.
        QVERIFY(!line->take("UNKNOUN_COMMAND>+++\r\nCOMMAND:", 500).isEmpty());
        line->type("CURDIR\r");
        QVERIFY(!line->take("./ivan/OutBox\r\n\r\nCOMMAND:").isEmpty());
        QVERIFY(s.st().LinkSession);
    }
};

QTEST_GUILESS_MAIN(TestCutCalls)
#include "test_cutcalls.moc"
