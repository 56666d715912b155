#include "automation/RodiZudedi.h"
#include "link/SettingsFile.h"
#include "platform/Dialogs.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/UserPaths.h"
#include "store/Users.h"
#include "support/TestStation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace nelk;
using namespace nelk::test;

namespace {

// A station whose database reports arrive as status events at the recording messenger.
struct Db {
    // Events are switched on and the messenger attached before a test can add a user, so the
    // reports of the first add are recorded too. Tests interested only in later reports clear
    // messenger.events themselves.
    Db()
    {
        st().rodi().setEnabledEvents(true);
        st().rodi().setExtCourel(&ts.messenger);
    }
    Station& st() { return *ts.station; }
    UserData& data() { return st().userData(); }
    // Asked of the station on each call and not cached, so a test can go on using it after
    // releaseUserData() has ended the database.
    std::shared_ptr<Users> users() { return data().Users(); }
    // Ends in a slash, so tests append a folder name to it directly.
    QString usersFolder() const { return ts.path(QStringLiteral("Users/")); }
    Status last() { return st().rodi().LastStatus(); }
    // Every status event's texts, "en | ru".
    QStringList events() const
    {
        QStringList out;
        for (const auto& e : ts.messenger.events)
            out << QStringLiteral("%1,%2 %3 | %4").arg(e.type).arg(e.number).arg(e.descrEn, e.descrRu);
        return out;
    }
    // Fills a user that is not yet listed and hands it to the list, which judges ID, name and
    // folder together. Returns what Add returns: null when the user was refused.
    std::shared_ptr<User> add(qint16 id, const QString& name, const QString& folder = QString())
    {
        auto u = std::make_shared<User>(st());
        // An id of 0 is not passed on, because setID(0) reports an error of its own.
        if (id)
            u->setID(id);
        u->setUserName(name);
        // An empty folder is replaced when the user is added: the user name under the users folder
        // is taken, so "Ivan" gets ./Ivan.
        u->setUserFolder(folder);
        return users()->Add(u);
    }

    TestStation ts;
};

// True only if all three mailboxes exist as directories; a plain file with one of these names
// gives false.
bool hasBoxes(const QString& folder)
{
    return QFileInfo(folder + "/InBox").isDir() && QFileInfo(folder + "/OutBox").isDir()
           && QFileInfo(folder + "/Sent").isDir();
}

unsigned modeOf(const QString& path)
{
    // Zeroed first, so a failed stat gives mode 0, which can never equal the 0600 the tests
    // expect. The mask leaves out the file type bits.
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return unsigned(st.st_mode & 0777);
}

}  // namespace

class TestUsers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pathForms_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("full");
        QTest::addColumn<QString>("relative");
        QTest::newRow("inside") << "/app/Users/"
                                << "/app/Users/Ivan"
                                << "./Ivan";
        QTest::newRow("deeper inside") << "/app/Users/"
                                       << "/app/Users/a/b"
                                       << "./a/b";
        QTest::newRow("base without slash") << "/app/Users"
                                            << "/app/Users/Ivan"
                                            << "./Ivan";
        QTest::newRow("outside") << "/app/Users/"
                                 << "/srv/Ivan"
                                 << "/srv/Ivan";
        QTest::newRow("sibling sharing the prefix") << "/app/Users"
                                                    << "/app/UsersOld/Ivan"
                                                    << "/app/UsersOld/Ivan";
    }
    void pathForms()
    {
        QFETCH(QString, base);
        QFETCH(QString, full);
        QFETCH(QString, relative);
        QCOMPARE(MakeRelativePath(base, full), relative);
        if (relative != full)
            QCOMPARE(MakeFullPath(base.endsWith('/') ? base : base + '/', relative), full);
        else
            QCOMPARE(MakeFullPath(base, full), full);
    }

    void originalPlatformRelativeForm_data()
    {
        QTest::addColumn<QString>("stored");
        // Escapes count here: this text is .\Ivan\Docs in memory, and the next row really holds
        // two backslashes after the dot.
        QTest::newRow("one backslash") << ".\\Ivan\\Docs";
        QTest::newRow("two backslashes") << ".\\\\Ivan\\Docs";
        QTest::newRow("slash") << "./Ivan/Docs";
    }
    // Each spelling must lead to the same path: the leading dot and its separators give way to the
    // base, and later backslashes become slashes.
    void originalPlatformRelativeForm()
    {
        QFETCH(QString, stored);
        QCOMPARE(MakeFullPath("/app/Users/", stored), QString("/app/Users/Ivan/Docs"));
    }

    void roundTripKeepsEveryField()
    {
        QTemporaryDir elsewhere;
        {
            Db db;
            auto u1 = db.add(7, "Ivan");
            u1->setUserPassword("  пароль Секрет  ");
            u1->setPhone(" 123-45 ");
            // A full path inside the users folder is kept relative, one outside stays full.
            auto u2 = db.add(3, "Petr", db.usersFolder() + "Petr");
            u2->setUserPassword("p2");
            auto u3 = db.add(12, "Sidor", elsewhere.path() + "/sidor");
            u3->setPhone("5");
            QVERIFY(u1 && u2 && u3);
            QCOMPARE(u2->UserFolder(), QString("./Petr"));
            QCOMPARE(u3->UserFolder(), elsewhere.path() + "/sidor");
            QVERIFY(hasBoxes(elsewhere.path() + "/sidor"));
            QVERIFY(db.data().SaveUsers());
            QVERIFY(!db.users()->ChangesExist());

            const QString file = db.data().usersFile();
            QCOMPARE(modeOf(file), 0600u);
            const QString text = QString::fromUtf8(db.ts.readFile("Users/USERS.ini"));
            const QString expected =
                "[7]\r\nUserName=Ivan\r\nPassword=пароль Секрет\r\nFolder=./Ivan\r\nPhone=123-45\r\n\r\n"
                "[3]\r\nUserName=Petr\r\nPassword=p2\r\nFolder=./Petr\r\nPhone=\r\n\r\n"
                "[12]\r\nUserName=Sidor\r\nPassword=\r\nFolder="
                + elsewhere.path() + "/sidor\r\nPhone=5\r\n\r\n";
            QCOMPARE(text, expected);
        }
    }

    void loadsWhatWasSaved()
    {
        Db db;
        QTemporaryDir elsewhere;
        db.add(7, "Ivan")->setUserPassword("Пароль");
        db.add(3, "Petr", elsewhere.path() + "/p")->setPhone("8-800");
        QVERIFY(db.data().SaveUsers());
        // Saving again keeps the file private.
        QVERIFY(db.data().SaveUsers());
        QCOMPARE(modeOf(db.data().usersFile()), 0600u);

        // Removes Ivan, at position 1, from memory only, so the load has something to restore. The
        // checks on order below also show that the list is rebuilt from the file: had the load
        // merely appended, Petr with ID 3 would still come first.
        db.users()->Remove(1);
        QCOMPARE(db.users()->Count(), 1);
        QVERIFY(db.data().LoadUsers());
        const auto list = db.users()->list();
        QCOMPARE(list.size(), size_t(2));
        QCOMPARE(list[0]->ID(), qint16(7));
        QCOMPARE(list[0]->UserName(), QString("Ivan"));
        QCOMPARE(list[0]->UserPassword(), QString("Пароль"));
        QCOMPARE(list[0]->UserFolder(), QString("./Ivan"));
        QCOMPARE(list[1]->ID(), qint16(3));
        QCOMPARE(list[1]->UserFolder(), elsewhere.path() + "/p");
        QCOMPARE(list[1]->Phone(), QString("8-800"));
        // Filling the list from the file does not count as a change.
        QVERIFY(!db.users()->ChangesExist());
    }

    // With no load before it, a save writes the list and nothing else: [Other], the old [7] and
    // its Extra key are gone, and only [5] remains. In usersPastAnUnusableIdAreKept a load comes
    // first, and the sections it could not take are kept.
    void saveDropsForeignSections()
    {
        Db db;
        db.ts.writeFile("Users/USERS.ini", "[Other]\r\nx=1\r\n[7]\r\nUserName=Old\r\nExtra=2\r\n");
        db.add(5, "Ivan");
        QVERIFY(db.data().SaveUsers());
        QCOMPARE(QString::fromUtf8(db.ts.readFile("Users/USERS.ini")),
                 QString("[5]\r\nUserName=Ivan\r\nPassword=\r\nFolder=./Ivan\r\nPhone=\r\n\r\n"));
    }

    void saveStopsOnAValueTheFileCannotHold()
    {
        Db db;
        db.ts.writeFile("Users/USERS.ini", "[1]\r\nUserName=Kept\r\n");
        // The semicolon is what makes this value impossible to save.
        db.add(5, "Ivan")->setUserPassword("a;b");
        QVERIFY(!db.data().SaveUsers());
        QCOMPARE(db.last().DescrEn, QString("Error saving Ivan settings"));
        // A failed save must leave the earlier file as it was, byte for byte.
        QCOMPARE(db.ts.readFile("Users/USERS.ini"), QByteArray("[1]\r\nUserName=Kept\r\n"));
        // The report may name the user but not repeat the refused value, which here is a password.
        for (const QString& e : db.events())
            QVERIFY2(!e.contains("a;b"), qPrintable(e));
    }

    void loadReportsBadSections()
    {
        Db db;
        db.ts.writeFile("Users/USERS.ini", "[abc]\r\nUserName=Bad\r\n[0]\r\nUserName=Zero\r\n"
                                           "[4]\r\nUserName=Four\r\nFolder=.\\Four\r\n");
        // False means that something was reported, not that nothing was loaded: two of the three
        // sections still end up in the list.
        QVERIFY(!db.data().LoadUsers());
        const QStringList ev = db.events();
        QVERIFY(ev.contains("11,1 User`s ID is not numeric! | Ошибка загрузки списка пользователей: нечисловой "
                            "идентификатор пользователя!"));
        QVERIFY(ev.contains("11,1 Bad user ID! | ID пользователя не может быть равно 0!"));
        const auto list = db.users()->list();
        QCOMPARE(list.size(), size_t(2));
        // The section named 0 gets the next free ID when it is added.
        QCOMPARE(list[0]->UserName(), QString("Zero"));
        // The list was still empty when this user was added, so counting starts at 1. Had [4]
        // stood before it in the file, the next ID would have been 5.
        QCOMPARE(list[0]->ID(), qint16(1));
        // A folder written on the original platform is the same relative folder.
        QCOMPARE(list[1]->UserFolder(), QString("./Four"));
        QCOMPARE(list[1]->UserFolderFullPath(), db.usersFolder() + "Four");
    }

    // An ID beyond 16 bits is skipped like a word: the users after it load, and a save keeps
    // the sections it could not take, so nobody is lost by being written back.
    void usersPastAnUnusableIdAreKept()
    {
        Db db;
        db.ts.writeFile("Users/USERS.ini",
                        "[1]\r\nUserName=One\r\n[40000]\r\nUserName=Big\r\n[abc]\r\nUserName=Word\r\n"
                        "[3]\r\nUserName=Three\r\n");
        QVERIFY(!db.data().LoadUsers());
        QVERIFY(db.events().contains("11,1 User`s ID is out of range: 40000 | Ошибка загрузки списка пользователей: "
                                     "идентификатор вне допустимого диапазона: 40000"));
        const auto list = db.users()->list();
        QCOMPARE(list.size(), size_t(2));
        QCOMPARE(list[1]->UserName(), QString("Three"));

        QVERIFY(db.data().SaveUsers());
        QByteArray saved = db.ts.readFile("Users/USERS.ini");
        for (const char* kept : {"[40000]\r\nUserName=Big", "[abc]\r\nUserName=Word", "UserName=One", "UserName=Three"})
            QVERIFY2(saved.contains(kept), saved.constData());
        // What the operator removes does go.
        db.users()->Remove(QVariant(2));
        QVERIFY(db.data().SaveUsers());
        saved = db.ts.readFile("Users/USERS.ini");
        QVERIFY2(!saved.contains("Three") && saved.contains("[40000]"), saved.constData());
    }

    void addWithNothingSet_data()
    {
        QTest::addColumn<QList<int>>("existing");
        QTest::addColumn<int>("id");
        QTest::newRow("empty list") << QList<int>{} << 1;
        QTest::newRow("after the largest") << QList<int>{3, 9, 2} << 10;
        QTest::newRow("negative IDs ignored") << QList<int>{-5} << 1;
    }
    void addWithNothingSet()
    {
        QFETCH(QList<int>, existing);
        QFETCH(int, id);
        Db db;
        for (int e : existing)
            QVERIFY(db.add(qint16(e), QString("U%1").arg(e)));
        db.ts.messenger.events.clear();
        auto user = db.users()->Add();
        QVERIFY(user);
        const QString name = QString("User%1").arg(id);
        QCOMPARE(user->ID(), qint16(id));
        QCOMPARE(user->UserName(), name);
        QCOMPARE(user->UserFolder(), "./" + name);
        QVERIFY(hasBoxes(db.usersFolder() + name));
        QVERIFY(db.users()->ChangesExist());
        // Messages off: created without asking, and said so.
        QVERIFY(db.ts.dialogs->shown.empty());
        QVERIFY(db.events().contains(
            QString("12,0 Create new folder: %1 | Создан каталог: %1").arg(db.usersFolder() + name)));
    }

    // 32767 is the top of qint16, so the next ID would be 32768. The add must then return null and
    // leave the list alone, with error 6 (Overflow) in the Russian text, and not wrap round to a
    // negative ID.
    void largestIdLeavesNoRoom()
    {
        Db db;
        QVERIFY(db.add(32767, "Max"));
        QVERIFY(!db.users()->Add());
        QCOMPARE(db.users()->Count(), 1);
        QCOMPARE(db.last().Number, qint16(StatusNumbers::ElseErrors));
        QCOMPARE(db.last().DescrEn, QString("Error adding of the new user!"));
        QCOMPARE(db.last().DescrRu, QString("Ошибка добавления пользователя: 6(Overflow)"));
    }

    void duplicatesRefused_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("en");
        QTest::addColumn<QString>("ru");
        QTest::newRow("ID") << 7 << "Other"
                            << ""
                            << "User with ID=7 already exist!"
                            << "Пользователь с ID=7 существует!";
        QTest::newRow("name") << 8 << "Ivan"
                              << ""
                              << "User with UserName='Ivan' already exist!"
                              << "Пользователь с UserName='Ivan' существует!";
        QTest::newRow("folder") << 8 << "Other"
                                << "Ivan"
                                << "User with UserFolder='%1Ivan' already exist!"
                                << "Пользователь с UserFolder='%1Ivan' существует!";
    }
    void duplicatesRefused()
    {
        QFETCH(int, id);
        QFETCH(QString, name);
        QFETCH(QString, folder);
        QFETCH(QString, en);
        QFETCH(QString, ru);
        Db db;
        QVERIFY(db.add(7, "Ivan"));
        QVERIFY(!db.add(qint16(id), name, folder));
        QCOMPARE(db.users()->Count(), 1);
        QCOMPARE(db.last().Type, qint16(StatusTypes::Error));
        QCOMPARE(db.last().Number, qint16(StatusNumbers::UserExist));
        QCOMPARE(db.last().DescrEn, en.contains("%1") ? en.arg(db.usersFolder()) : en);
        QCOMPARE(db.last().DescrRu, ru.contains("%1") ? ru.arg(db.usersFolder()) : ru);
    }

    // Names are compared exactly. The folders ./ivan and ./Ivan have to count as different too, or
    // the second add would be refused for its folder. The lookup by name does not trim, so " Ivan"
    // finds nobody, whereas AssignCurrentUser does trim.
    void namesDifferingInCaseAreTwoUsers()
    {
        Db db;
        QVERIFY(db.add(1, "ivan"));
        QVERIFY(db.add(2, "Ivan"));
        QCOMPARE(db.users()->GetUserFromName("Ivan")->ID(), qint16(2));
        QVERIFY(!db.users()->GetUserFromName(" Ivan"));
    }

    // Once a user is listed, its setters check a new value against the other users and keep the
    // old one when it is refused. The steps build on each other, so their order matters.
    void settersOfAListedUser()
    {
        Db db;
        auto petr = db.add(5, "Petr", "first");
        QVERIFY(petr);
        QCOMPARE(petr->UserFolder(), QString("./first"));
        petr->setUserFolder("second");
        QCOMPARE(petr->UserFolder(), QString("./second"));
        QVERIFY(hasBoxes(db.usersFolder() + "second"));
        // An empty folder does not clear the setting; it falls back to the user name, as it does
        // on adding.
        petr->setUserFolder("");
        QCOMPARE(petr->UserFolder(), QString("./Petr"));

        db.add(6, "Ivan");
        petr->setID(0);
        QCOMPARE(db.last().DescrRu, QString("ID пользователя не может быть равно 0!"));
        // 6 belongs to Ivan, so the ID stays 5.
        petr->setID(6);
        QCOMPARE(petr->ID(), qint16(5));
        petr->setUserName("Ivan");
        QCOMPARE(petr->UserName(), QString("Petr"));
        // A name of spaces counts as empty and is replaced by one made from the ID, 5.
        petr->setUserName("  ");
        QCOMPARE(petr->UserName(), QString("User5"));
        // Refused because user 6 has that folder. The folder that stays is ./Petr although the
        // user is now called User5: renaming does not move the folder.
        petr->setUserFolder("./Ivan");
        QCOMPARE(petr->UserFolder(), QString("./Petr"));
        QCOMPARE(petr->UserFolderFullPath(), db.usersFolder() + "Petr");
    }

    void answeringNoCreatesNothing()
    {
        Db db;
        db.st().rodi().setEnabledMessages(true);
        db.ts.dialogs->messageAnswers = {Dialogs::No};
        QVERIFY(!db.add(4, "Ivan"));
        QCOMPARE(db.ts.dialogs->shown.front().text,
                 QString("Каталог '%1Ivan' не существует! Создать?").arg(db.usersFolder()));
        QVERIFY(!QFileInfo::exists(db.usersFolder() + "Ivan"));
        QCOMPARE(db.last().Number, qint16(StatusNumbers::PathNotFound));
        QCOMPARE(db.last().DescrRu, "Неверный путь: " + db.usersFolder() + "Ivan");

        db.ts.dialogs->messageAnswers = {Dialogs::Yes};
        auto user = db.add(4, "Ivan");
        QVERIFY(user);
        QVERIFY(hasBoxes(db.usersFolder() + "Ivan"));
        // A listed user's folder stays as it was when the question is refused.
        db.ts.dialogs->messageAnswers = {Dialogs::No};
        user->setUserFolder("elsewhere");
        QCOMPARE(user->UserFolder(), QString("./Ivan"));
    }

    void folderThatCannotBeCreated()
    {
        Db db;
        // A plain file where a directory is needed: nothing can be created below it, so the add
        // fails even though nobody was asked or said no.
        db.ts.writeFile("Users/blocker", "file");
        auto user = db.add(4, "Ivan", "blocker/sub");
        QVERIFY(!user);
        QCOMPARE(db.last().Number, qint16(StatusNumbers::PathNotFound));
        QCOMPARE(db.last().DescrEn, QString("Error: 1000(Application-defined or object-defined error)"));
        QCOMPARE(db.last().DescrRu, "Ошибка назначения каталога пользователя: " + db.usersFolder() + "blocker/sub");
    }

    void movingTheUsersFolderKeepsUserFolders()
    {
        Db db;
        auto ivan = db.add(1, "Ivan");
        // Taken before the move, while the folder is still stored as ./Ivan. Afterwards it lies
        // outside the users folder, so the stored form has to become this full path, or it would
        // point below New.
        const QString where = ivan->UserFolderFullPath();
        // The folder has to exist first: setFolder refuses a missing one, as the last part of this
        // test shows.
        QDir().mkpath(db.ts.path("New"));
        db.users()->setFolder(db.ts.path("New"));
        QCOMPARE(db.users()->Folder(), db.ts.path("New/"));
        QCOMPARE(ivan->UserFolder(), where);
        QCOMPARE(ivan->UserFolderFullPath(), where);
        // A new user lands in the new folder.
        QCOMPARE(db.add(2, "Petr")->UserFolderFullPath(), db.ts.path("New/Petr"));

        // The refusal keeps the folder set before it, and the report gives the path as it was
        // passed, without a closing slash.
        db.users()->setFolder(db.ts.path("Missing"));
        QCOMPARE(db.users()->Folder(), db.ts.path("New/"));
        QCOMPARE(db.last().DescrRu, "Неверный путь: " + db.ts.path("Missing"));
        QVERIFY(db.users()->ChangesExist());
    }

    void assignCurrentUser_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("found");
        QTest::newRow("ID wins over the name") << 5 << "Ivan"
                                               << "Petr";
        QTest::newRow("name trimmed") << 0 << "  Ivan  "
                                      << "Ivan";
        QTest::newRow("spaces only") << 0 << "   "
                                     << "";
        QTest::newRow("unknown ID") << 9 << ""
                                    << "";
    }
    void assignCurrentUser()
    {
        QFETCH(int, id);
        QFETCH(QString, name);
        QFETCH(QString, found);
        Db db;
        db.add(4, "Ivan");
        auto petr = db.add(5, "Petr");
        petr->SendFlag = petr->ReceiveFlag = petr->ExitFlag = false;
        db.st().proto.AutoExchange = false;
        QCOMPARE(db.data().AssignCurrentUser(qint16(id), name), !found.isEmpty());
        if (found.isEmpty()) {
            QVERIFY(!db.data().currentUserPeek());
            QCOMPARE(db.last().DescrEn, QString("User not found!"));
            return;
        }
        const auto current = db.data().currentUserPeek();
        QCOMPARE(current->UserName(), found);
        QVERIFY(current->SendFlag && current->ReceiveFlag && current->ExitFlag);
        QVERIFY(db.st().proto.AutoExchange);
    }

    void assignNeedsAnIdOrAName()
    {
        Db db;
        db.add(4, "Ivan");
        // The third argument silences the report of an unknown user, as the second call shows, but
        // not the report that neither an ID nor a name was given.
        QVERIFY(!db.data().AssignCurrentUser(0, "", true));
        QCOMPARE(db.last().DescrEn, QString("One of parameters should not be empty!"));
        db.ts.messenger.events.clear();
        QVERIFY(!db.data().AssignCurrentUser(9, "", true));
        QVERIFY(db.ts.messenger.events.empty());
    }

    // CurrentUser() is more than a getter: when there is a current user, it also stores that
    // user's ID in the settings. With none, it returns null and writes nothing.
    void readingCurrentUserWritesTheSetting()
    {
        Db db;
        db.add(4, "Ivan");
        SettingsFile& settings = db.st().settings();
        QVERIFY(db.data().CurrentUser() == nullptr);
        QCOMPARE(settings.ReadSetting("NELK", "Users", "CurrentUser"), QString());
        QVERIFY(db.data().AssignCurrentUser(4));
        QVERIFY(db.data().CurrentUser());
        QCOMPARE(settings.ReadSetting("NELK", "Users", "CurrentUser"), QString("4"));
        QFile::remove(settings.pathOf("NELK"));
        // The result is ignored because the call is made for its side effect: it must write the
        // setting again after the settings file was deleted.
        db.data().CurrentUser();
        QCOMPARE(settings.ReadSetting("NELK", "Users", "CurrentUser"), QString("4"));
    }

    void startAndEndOfTheDatabase()
    {
        Db db;
        db.add(4, "Ivan");
        db.add(5, "Petr");
        // Ends the database, which saves the added users without an explicit SaveUsers. The next
        // use of the user data starts a new one from the settings and the file.
        db.st().releaseUserData();
        // Ending wrote the folder and the unsaved users.
        SettingsFile& settings = db.st().settings();
        QCOMPARE(settings.ReadSetting("NELK", "Users", "UsersFolder"), db.ts.path("Users/"));
        QVERIFY(QFile::exists(db.ts.path("Users/USERS.ini")));

        // Has to be in place before startUp(), which loads both users and then makes the one named
        // here current.
        settings.WriteSetting("NELK", "Users", "CurrentUser", "5");
        QVERIFY(db.data().startUp());
        QCOMPARE(db.users()->Count(), 2);
        QCOMPARE(db.data().currentUserPeek()->UserName(), QString("Petr"));

        QDir().mkpath(db.ts.path("Elsewhere"));
        // Ending writes UsersFolder itself, so the new value is set only after the release; set
        // before it, the value would be overwritten with the old folder.
        db.st().releaseUserData();
        settings.WriteSetting("NELK", "Users", "UsersFolder", db.ts.path("Elsewhere"));
        QCOMPARE(db.users()->Folder(), db.ts.path("Elsewhere/"));
        QVERIFY(!db.users()->ChangesExist());
    }

    void endingWithoutChangesKeepsTheFile()
    {
        Db db;
        // The comment line is the witness: a save writes nothing but users, so the line would be
        // lost if ending the database rewrote the file.
        db.ts.writeFile("Users/USERS.ini", "[4]\r\nUserName=Ivan\r\n; kept as written\r\n");
        db.st().releaseUserData();
        QCOMPARE(db.ts.readFile("Users/USERS.ini"), QByteArray("[4]\r\nUserName=Ivan\r\n; kept as written\r\n"));
    }

    // SelectUsers() starts a walk, and each GetUser() moves to the next user, readable through the
    // list's CurrentUser(), until it returns false. The walk is then over: one more GetUser()
    // returns false again and shows error 91, so a second pass needs a new SelectUsers().
    void userCursorWalksOnce()
    {
        Db db;
        db.add(1, "A");
        db.add(2, "B");
        auto users = db.users();
        QStringList seen;
        QVERIFY(users->SelectUsers());
        while (users->GetUser())
            seen << users->CurrentUser()->UserName();
        QCOMPARE(seen, QStringList({"A", "B"}));
        QVERIFY(!users->GetUser());
        QCOMPARE(db.ts.dialogs->messageTexts().last(), QString("91: Object variable or With block variable not set"));
    }

    void propertiesByName()
    {
        Db db;
        auto ivan = db.add(4, "Ivan");
        QCOMPARE(ivan->Properties(" UserName ").toString(), QString("Ivan"));
        QCOMPARE(ivan->Properties("ID").toInt(), 4);
        // A user trims the property name but minds its case, so " UserName " is found and "id" is
        // not.
        QVERIFY(!ivan->Properties("id").isValid());
        QCOMPARE(db.last().DescrEn, QString("Unknown property!"));
        ivan->setProperties("ID", "abc");
        QCOMPARE(db.last().DescrEn, QString("Error asssigment property ID 13(Type mismatch)"));
        QCOMPARE(ivan->ID(), qint16(4));
        // Beyond 32767, hence number 6, the overflow, where "abc" above gave 13, the type
        // mismatch.
        ivan->setProperties("ID", 40000);
        QCOMPARE(db.last().Number, qint16(6));

        auto users = db.users();
        users->setProperties(4, "Phone", "77");
        QCOMPARE(users->Properties(4, "Phone").toString(), QString("77"));
        // An unknown user gives an empty string, which is still a valid QVariant, unlike the
        // invalid one for an unknown property of a user.
        QCOMPARE(users->Properties(9, "Phone"), QVariant(QString()));
        // Through the list, the first argument selects the user by ID, and the ID itself cannot be
        // changed this way.
        users->setProperties(4, "ID", 8);
        QCOMPARE(db.last().DescrEn, QString("Use User.ID=4!"));
        users->setProperties(9, "Phone", "1");
        QCOMPARE(db.last().DescrRu, QString("Ошибка определения пользователя (ID=9)!"));
        // Unlike the user's own Properties, the list does not trim the name, so the leading space
        // makes it unknown.
        users->Properties(4, " Phone");
        QCOMPARE(db.last().DescrEn, QString("Unknown property!"));
    }

    void removeByPositionAndKey()
    {
        Db db;
        db.add(1, "A");
        db.users()->Add(std::make_shared<User>(db.st()), "key");
        db.add(3, "C");
        db.ts.messenger.events.clear();
        // Position 0 is ignored without a report, while a position past the end, such as 5 below,
        // is reported.
        db.users()->Remove(0);
        QVERIFY(db.ts.messenger.events.empty());
        QCOMPARE(db.users()->Count(), 3);
        db.users()->Remove("key");
        // After the keyed user has gone, A is at position 1 and C moves up when it is removed.
        db.users()->Remove(1);
        QCOMPARE(db.users()->list().front()->UserName(), QString("C"));
        db.users()->Remove(5);
        // In (5/9), 5 is the position asked for and 9 the error number.
        QCOMPARE(db.last().DescrRu, QString("Ошибка удаления пользователя (5/9)Subscript out of range"));
        QVERIFY(!db.data().Delete(99));
        // Delete goes by ID and not by position: C is the only user left, yet 3 finds it and 99
        // does not.
        QVERIFY(db.data().Delete(3));
        QCOMPARE(db.users()->Count(), 0);
        // The folders stay.
        QVERIFY(hasBoxes(db.usersFolder() + "C"));
    }

    void ringMakesTheUserCurrent()
    {
        Db db;
        auto ivan = db.add(4, "Ivan");
        ivan->setPhone("555");
        ivan->Ring(false, true, true, false);
        QCOMPARE(db.events().last(), QString("17,1 RING Ivan(555) | Звонок Ivan(555)"));
        QCOMPARE(db.data().currentUserPeek(), ivan);
        QVERIFY(!ivan->SendFlag && ivan->ReceiveFlag && ivan->CallBackFlag && !ivan->ExitFlag);
        // Once set, this number is reported in place of Phone, so 777 appears where 555 stood.
        ivan->CallBackPhone = "777";
        ivan->Ring();
        QCOMPARE(db.events().last(), QString("17,1 RING Ivan(777) | Звонок Ivan(777)"));
    }
};

// Runs without a GUI application. The moc include has to stay below the class, because a Q_OBJECT
// class defined in a .cpp file needs its generated code compiled in that same file.
QTEST_GUILESS_MAIN(TestUsers)
#include "test_users.moc"
