// However the station itself ends a call, the next caller starts clean: its own folder, its
// own files, and the call before it ended once, with its tasks saved.
#include "automation/RodiZudedi.h"
#include "e2e/AnsweredCall.h"
#include "link/clsTimer.h"
#include "store/Status.h"

#include <QTest>

#include <algorithm>

using namespace nelk;
using namespace nelk::test;

namespace {

struct TwoCallers : AnsweredCall {
    TwoCallers()
    {
        st().rodi().setExtCourel(&t.messenger);
        st().rodi().setEnabledEvents(true);
        st().InactivityTimer().start(Station::InactivityTimerInterval);
        st().userData().Add(2, QStringLiteral("petr"), QStringLiteral("other"));
        st().userData().setCurrentUser({});
        put("OutBox/ivans.txt", "for ivan");
        QDir().mkpath(petr("OutBox"));
        QFile f(petr("OutBox/petrs.txt"));
        if (f.open(QIODevice::WriteOnly))
            f.write("for petr");
    }
    QString petr(const QString& rel)
    {
        return st().userData().Users()->GetUserFromName("petr")->UserFolderFullPath() + '/' + rel;
    }
    int count(qint16 type, const QString& prefix = QString()) const
    {
        return int(std::count_if(
            t.messenger.events.begin(), t.messenger.events.end(),
            [&](const RecordingMessenger::Event& e) { return e.type == type && e.descrEn.startsWith(prefix); }));
    }
    // The line is closed from the station's end.
    bool hungUp()
    {
        return caller.pumpUntil([&] { return !caller.connected(); });
    }
};

}  // namespace

class TestCallEndings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void nextCallerStartsClean_data()
    {
        QTest::addColumn<QByteArray>("ending");  // what the first caller does after moving away
        QTest::newRow("END") << QByteArray("END\r");
        QTest::newRow("EXIT") << QByteArray("EXIT\r");
        QTest::newRow("third wrong password") << QByteArray("LOGOFF\r");
        QTest::newRow("INACTIVITY_TIMEOUT") << QByteArray();
    }

    void nextCallerStartsClean()
    {
        QFETCH(QByteArray, ending);
        TwoCallers c;
        QVERIFY(!c.logOn().isEmpty());
        c.caller.type("CD " + c.folder().toUtf8() + "/InBox\r");
        QVERIFY(!c.caller.take("COMMAND:").isEmpty());
        c.caller.type("ADDTASK 01.01.2099 10:00|5|added by ivan|\r");
        QVERIFY(!c.caller.take("COMMAND:").isEmpty());
        if (ending.isEmpty()) {
            // Silence until the watchdog hangs up.
        } else if (ending == "LOGOFF\r") {
            c.caller.type(ending);
            QVERIFY(!c.caller.take("USER:").isEmpty());
            for (int i = 0; i < 3; ++i) {
                c.caller.type("ivan\r");
                QVERIFY(!c.caller.take("PASSWORD:").isEmpty());
                c.caller.type("wrong\r");
                if (i < 2)
                    QVERIFY(!c.caller.take("USER:").isEmpty());
            }
        } else {
            c.caller.type(ending);
            QVERIFY(!c.caller.take("OK\r\n").isEmpty());
        }
        QVERIFY(c.hungUp());
        QCOMPARE(c.count(StatusTypes::Disconnect), 1);
        QVERIFY(c.t.readFile(QStringLiteral("TASKS.ini")).contains("Parameter=added by ivan"));
        QVERIFY(!c.st().LinkSession);

        c.caller.pending().clear();
        if (ending == "LOGOFF\r")
            c.t.clock->advance(30000);  // the line refuses calls after a third wrong password
        QVERIFY(!c.logOn("petr", "other").isEmpty());
        c.caller.type("CURDIR\r");
        const QByteArray curdir = c.caller.take("COMMAND:");
        QVERIFY2(curdir.contains("/petr/OutBox\r\n"), curdir.constData());
        c.caller.type("GETALLFILES\r");
        const QByteArray offer = c.caller.take(":");
        QVERIFY2(offer.contains("FILE=petrs.txt|SIZE=8"), offer.constData());
        QCOMPARE(c.caller.receiveFile(), QByteArray("for petr"));
        QVERIFY(c.caller.take("COMMAND:").size());
        c.caller.type("END\r");
        QVERIFY(c.hungUp());
        QCOMPARE(c.count(StatusTypes::Disconnect), 2);
        for (const RecordingMessenger::Event& e : c.t.messenger.events)
            QVERIFY2(e.type != StatusTypes::Error || e.descrEn.startsWith(QLatin1String("LOGON ERROR"))
                         || e.descrEn.startsWith(QLatin1String("LOGON LOCKOUT")),
                     qPrintable(e.descrEn));
        QCOMPARE(c.count(StatusTypes::Ring, QStringLiteral("ERROR RING")), 0);
        QVERIFY(QFile::exists(c.file("OutBox/ivans.txt")));
    }

    // LOGOFF and a second logon in one call: the first user's empty session folders go too.
    void secondLogonLeavesNoEmptyFolders()
    {
        TwoCallers c;
        const QString id = c.logOn();
        QVERIFY(!id.isEmpty());
        QVERIFY(QDir(c.file("InBox/" + id)).exists());
        c.caller.type("LOGOFF\r");
        QVERIFY(!c.caller.take("USER:").isEmpty());
        c.caller.type("petr\r");
        QVERIFY(!c.caller.take("PASSWORD:").isEmpty());
        c.caller.type("other\r");
        QVERIFY(!c.caller.take("COMMAND:").isEmpty());
        c.caller.type("END\r");
        QVERIFY(c.hungUp());
        for (const QString& folder :
             {c.file("InBox/" + id), c.file("Sent/" + id), c.petr("InBox/" + id), c.petr("Sent/" + id)})
            QVERIFY2(!QDir(folder).exists(), qPrintable(folder));
    }
};

QTEST_GUILESS_MAIN(TestCallEndings)
#include "test_callendings.moc"
