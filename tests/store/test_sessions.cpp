#include "automation/RodiZudedi.h"
#include "store/Connection.h"
#include "store/Sessions.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"
#include "support/TestStation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace nelk;
using namespace nelk::test;

namespace {

// One user "Ivan" with his folder; the clock stands at 15.01.2026 10:00:00.
struct Fixture {
    Fixture()
    {
        st().rodi().setEnabledEvents(true);
        st().rodi().setExtCourel(&ts.messenger);
        ivan = st().userData().Users()->Add(std::make_shared<User>(st()));
        ivan->setUserName("Ivan");
        ivan->setUserFolder("Ivan");
    }
    Station& st() { return *ts.station; }
    QString folder(const QString& rel = QString()) const
    {
        return ivan->UserFolderFullPath() + (rel.isEmpty() ? QString() : "/" + rel);
    }
    void mkdir(const QString& rel) const { QDir().mkpath(folder(rel)); }
    void write(const QString& rel, const QByteArray& bytes) const
    {
        QDir().mkpath(QFileInfo(folder(rel)).absolutePath());
        QFile f(folder(rel));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QByteArray read(const QString& rel) const
    {
        QFile f(folder(rel));
        // The marker keeps a missing file apart from an empty one, which reads as an empty array.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // The call in progress as the link code makes it and registers it at logon.
    std::shared_ptr<Connection> logon()
    {
        auto link = std::make_shared<Connection>(st());
        // The id must be set before registration, since the folders are named from it: 2026.01.15
        // 100000 while the clock is unmoved.
        link->SetIDConn(st().timers().now());
        return ivan->Sessions()->AddConnection(link);
    }

    TestStation ts;
    std::shared_ptr<User> ivan;
};

QStringList idsOf(const Sessions& list)
{
    QStringList ids;
    for (const auto& c : list.list())
        ids << c->IDConn();
    return ids;
}

}  // namespace

class TestSessions : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void namesReadBack_data()
    {
        QTest::addColumn<QDateTime>("when");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("time");
        QTest::newRow("ordinary") << QDateTime(QDate(2026, 1, 15), QTime(12, 30, 5)) << "2026.01.15 123005"
                                  << "12:30:05";
        QTest::newRow("year 1000") << QDateTime(QDate(1000, 2, 3), QTime(4, 5, 6)) << "1000.02.03 040506"
                                   << "04:05:06";
        QTest::newRow("year 9999") << QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59)) << "9999.12.31 235959"
                                   << "23:59:59";
        // The general form writes no time at midnight, so the display time is the date's end.
        QTest::newRow("midnight") << QDateTime(QDate(2026, 1, 15), QTime(0, 0)) << "2026.01.15 000000"
                                  << ".01.2026";
    }
    void namesReadBack()
    {
        QFETCH(QDateTime, when);
        QFETCH(QString, name);
        QFETCH(QString, time);
        QCOMPARE(Sessions::GetFolderNameFromDate(when), name);
        QCOMPARE(Sessions::GetDateFromFolderName(name), when);
        Connection c(*TestStation().station);
        QVERIFY(c.SetIDConn(when.addMSecs(250)));
        QCOMPARE(c.IDConn(), name);
        QCOMPARE(c.DateConn(), when);
        QCOMPARE(c.TimeConn(), time);
    }

    void badNamesGiveNoDate_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("16 characters") << "2026.01.15 12300";
        QTest::newRow("18 characters") << "2026.01.15 1230055";
        QTest::newRow("month 13") << "2026.13.15 123005";
        QTest::newRow("hour 24") << "2026.01.15 240000";
        // These 17 characters pass a length check, so the time digits themselves have to be
        // checked.
        QTest::newRow("spaces in the time") << "2026.01.15  12300";
        QTest::newRow("not a date") << "abcdefghijklmnopq";
    }
    void badNamesGiveNoDate()
    {
        QFETCH(QString, name);
        // A bad name gives this fixed date rather than an invalid QDateTime, so a caller has to
        // compare with it instead of calling isValid.
        QCOMPARE(Sessions::GetDateFromFolderName(name), QDateTime(QDate(1899, 12, 31), QTime(0, 0)));
    }

    void sessionsOnDiskInTheirOrder()
    {
        Fixture f;
        f.mkdir("InBox/2026.01.02 100000");
        f.mkdir("InBox/2026.01.01 090000");
        f.mkdir("Sent/2026.01.01 090000");
        f.mkdir("Sent/2025.12.31 235959");
        f.mkdir("InBox/misc");
        f.write("InBox/stray.txt", "not a session");
        const auto list = f.ivan->Sessions();
        // InBox folders come first, by name, then those found only in Sent, which is why
        // 2025.12.31 is last although it is the oldest. The name present in both boxes appears
        // once, the plain file is skipped, and misc is listed although it gives no date.
        QCOMPARE(idsOf(*list), QStringList({"2026.01.01 090000", "2026.01.02 100000", "misc", "2025.12.31 235959"}));
        QCOMPARE(list->Item(4)->Index(), qint16(4));
        QCOMPARE(list->Item(3)->DateConn(), Sessions::NoDate());
        QCOMPARE(list->Item(1)->DateConn(), QDateTime(QDate(2026, 1, 1), QTime(9, 0)));
        QCOMPARE(list->Parent(), f.ivan.get());
        QCOMPARE(list->GetConnectionFromDate(QDateTime(QDate(2026, 1, 2), QTime(10, 0)))->IDConn(),
                 QString("2026.01.02 100000"));
        QCOMPARE(list->Index(list->Item(2).get()), qint16(2));
        // The first fill created nothing.
        QCOMPARE(QDir(f.folder("Sent")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 2);
    }

    void logonRegistersTheSession()
    {
        Fixture f;
        f.ivan->StartStep = 14;
        auto link = f.logon();
        QCOMPARE(link->IDConn(), QString("2026.01.15 100000"));
        QVERIFY(QFileInfo(f.folder("InBox/2026.01.15 100000")).isDir());
        QVERIFY(QFileInfo(f.folder("Sent/2026.01.15 100000")).isDir());
        QCOMPARE(link->ExchangeStep, quint8(14));
        QCOMPARE(link->Parent()->Count(), 1);
        QCOMPARE(link->Index(), qint16(1));

        // A second link in the same second gets the name with a suffix, its folders and its
        // place in the list; the first keeps its own.
        auto second = std::make_shared<Connection>(f.st());
        second->SetIDConn(f.st().timers().now());
        auto list = f.ivan->Sessions();
        QCOMPARE(list->AddConnection(second), second);
        QCOMPARE(list->Count(), 2);
        QCOMPARE(second->IDConn(), QString("2026.01.15 100000-2"));
        QVERIFY(QFileInfo(f.folder("InBox/2026.01.15 100000-2")).isDir());
        QCOMPARE(Sessions::GetDateFromFolderName(second->IDConn()), Sessions::GetDateFromFolderName(link->IDConn()));
        QCOMPARE(list->AddConnection(second), second);
        QCOMPARE(list->Count(), 2);

        // One second later there is room again.
        f.ts.clock->advance(1000);
        auto third = f.ivan->Sessions()->AddConnection();
        QCOMPARE(third->IDConn(), QString("2026.01.15 100001"));
        QVERIFY(QFileInfo(f.folder("InBox/2026.01.15 100001")).isDir());
    }

    void sentFilesGoToTheSession()
    {
        Fixture f;
        QTemporaryDir elsewhere;
        f.write("OutBox/a.txt", "new a");
        f.write("OutBox/b.txt", "b");
        const QString c = elsewhere.path() + "/c.txt";
        QFile cf(c);
        QVERIFY(cf.open(QIODevice::WriteOnly));
        cf.write("c");
        cf.close();
        auto link = f.logon();
        f.write("Sent/2026.01.15 100000/a.txt", "old a");
        // Reading the sessions again must not cut the call off its folders.
        f.ivan->Sessions();

        // One path lies in OutBox, one outside it and one names no file. The first is moved, over
        // the old a.txt; the second is copied, so its source stays; the third is passed over
        // without an error event.
        QStringList sent{f.folder("OutBox/a.txt"), c, f.folder("OutBox/gone.txt")};
        link->TakeAwaySended(sent);
        // The caller's list is changed in place: it ends as one empty string, not as an empty
        // list.
        QCOMPARE(sent, QStringList{QString()});
        QCOMPARE(f.read("Sent/2026.01.15 100000/a.txt"), QByteArray("new a"));
        QVERIFY(!QFile::exists(f.folder("OutBox/a.txt")));
        QCOMPARE(f.read("Sent/2026.01.15 100000/c.txt"), QByteArray("c"));
        QVERIFY(QFile::exists(c));
        QCOMPARE(f.read("OutBox/b.txt"), QByteArray("b"));

        QString single = c;
        link->TakeAwaySended(single);
        QCOMPARE(single, c);
        // With no argument, whatever still lies in OutBox is moved, here b.txt.
        link->TakeAwaySended();
        QVERIFY(!QFile::exists(f.folder("OutBox/b.txt")));
        QCOMPARE(f.read("Sent/2026.01.15 100000/b.txt"), QByteArray("b"));
        for (const auto& e : f.ts.messenger.events)
            QVERIFY2(e.type != StatusTypes::Error, qPrintable(e.descrRu));
    }

    void takeAwayWithoutItsFolderIsReported()
    {
        Fixture f;
        f.write("OutBox/a.txt", "a");
        auto link = f.logon();
        // With the target folder gone the call must fail and leave the source where it is. The
        // status has Number 0; the system error, 76, stands in the text.
        QDir(f.folder("Sent/2026.01.15 100000")).removeRecursively();
        QVERIFY(!link->TakeAwaySended(f.folder("OutBox/a.txt")));
        const Status reported = f.st().rodi().LastStatus();
        QCOMPARE(reported.Type, qint16(StatusTypes::Error));
        QCOMPARE(reported.Number, qint16(0));
        QCOMPARE(reported.DescrRu, QString("76: Path not found"));
        QCOMPARE(f.read("OutBox/a.txt"), QByteArray("a"));

        // Never registered: no user, no folders to put anything in.
        auto unregistered = std::make_shared<Connection>(f.st());
        // An id alone is not enough: without AddConnection there is no parent, so nothing leaves
        // OutBox.
        unregistered->SetIDConn(f.st().timers().now());
        QVERIFY(!unregistered->TakeAwaySended());
        QCOMPARE(f.read("OutBox/a.txt"), QByteArray("a"));
    }

    void removeDeletesTheSessionFolders()
    {
        Fixture f;
        f.mkdir("InBox/2026.01.01 090000");
        f.write("Sent/2026.01.01 090000/x.txt", "x");
        f.mkdir("InBox/2026.01.02 090000");
        auto list = f.ivan->Sessions();
        // An unknown name is passed over; in a list of names the others are still removed, as x
        // below shows.
        list->Remove(QString("nothing like it"));
        QCOMPARE(list->Count(), 2);
        list->Remove(QString("2026.01.01 090000"));
        QVERIFY(!QFileInfo::exists(f.folder("InBox/2026.01.01 090000")));
        QVERIFY(!QFileInfo::exists(f.folder("Sent/2026.01.01 090000")));
        QCOMPARE(list->Count(), 2);  // this list object keeps it
        QCOMPARE(idsOf(*f.ivan->Sessions()), QStringList({"2026.01.02 090000"}));
        f.ivan->Sessions()->Remove(QStringList{"x", "2026.01.02 090000"});
        QCOMPARE(f.ivan->Sessions()->Count(), 0);
    }

    void clearEmptiesBothBoxes()
    {
        Fixture f;
        f.mkdir("InBox/2026.01.01 090000");
        f.write("Sent/2026.01.01 090000/x.txt", "x");
        QVERIFY(f.ivan->Sessions()->Clear());
        QCOMPARE(f.ivan->Sessions()->Count(), 0);
        QVERIFY(QFileInfo(f.folder("Sent")).isDir());

        f.mkdir("InBox/2026.01.03 090000");
        // With one box missing Clear returns false and must not have deleted from the other, so
        // the InBox session survives the failure.
        QDir(f.folder("Sent")).removeRecursively();
        QVERIFY(!f.ivan->Sessions()->Clear());
        QVERIFY(QFileInfo(f.folder("InBox/2026.01.03 090000")).isDir());
    }

    void sessionCursorWalksOnce()
    {
        Fixture f;
        f.write("InBox/2026.01.01 090000/r.txt", "r");
        f.mkdir("Sent/2026.01.01 090000");
        f.write("Sent/2026.01.02 090000/s.txt", "s");
        auto list = f.ivan->Sessions();
        // This puts the cursor before the first session; a successful GetConnection then steps
        // once and fills the arguments it is given, and CurrentConnection is the session just
        // returned.
        QVERIFY(list->SelectConnections());
        QDateTime date;
        QStringList received, sent;
        QVERIFY(list->GetConnection(&date, &received, &sent));
        QCOMPARE(date, QDateTime(QDate(2026, 1, 1), QTime(9, 0)));
        QCOMPARE(received, QStringList{f.folder("InBox/2026.01.01 090000/r.txt")});
        // A box without files gives a list with one empty string, so a caller cannot judge by
        // isEmpty.
        QCOMPARE(sent, QStringList{QString()});
        QVERIFY(list->GetConnection(&date, &received, &sent));
        QCOMPARE(list->CurrentConnection()->IDConn(), QString("2026.01.02 090000"));
        QCOMPARE(received, QStringList{QString()});
        QCOMPARE(sent, QStringList{f.folder("Sent/2026.01.02 090000/s.txt")});
        QVERIFY(!list->GetConnection());
        // The cursor does not wrap: a further call past the end fails again, and error 91 is the
        // last dialog text.
        QVERIFY(!list->GetConnection());
        QCOMPARE(f.ts.dialogs->messageTexts().last(), QString("91: Object variable or With block variable not set"));
        // A list built from the station alone has no user whose folders it could read.
        QVERIFY(!Sessions(f.st()).SelectConnections());
    }
};

QTEST_GUILESS_MAIN(TestSessions)
#include "test_sessions.moc"
