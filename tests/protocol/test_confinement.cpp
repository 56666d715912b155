#include "automation/Sheduler.h"
#include "automation/Tasks.h"
#include "link/SettingsFile.h"
#include "protocol/ServerCall.h"

#include <QTest>

using namespace nelk;
using namespace nelk::test;

namespace {

// ivan is the only administrator; petr is confined to his own folders.
struct Confined : ServerCall {
    Confined()
    {
        // The blanks around the names are deliberate input: ivan must still count as listed, so
        // the names have to be trimmed.
        st().settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Security"), QStringLiteral("AdminUsers"),
                                     QStringLiteral(" ivan , root"));
        put(userFolder("petr") + "/OutBox/mine.txt", "mine");
        put(userFolder("ivan") + "/OutBox/his.txt", "his");
        put(t.path("work/outside.txt"), "not his");
    }
    QByteArray run(const QByteArray& user, const QByteArray& password, const QByteArray& command)
    {
        logon(user, password);
        say(command + "\r");
        // Drops the echo, which is the command plus its CR: for DIR / that is 5 + 1 = 6 bytes.
        return out().mid(command.size() + 1);
    }
};

}  // namespace

// [Security] AdminUsers narrows the remote administration to the users it names.
class TestConfinement : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void otherUsersGetTheRefusals_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("refusal");  // what petr gets; ivan does not
        QTest::newRow("CD") << QByteArray("CD /tmp") << QByteArray("BAD_PATH: /TMP\r\nCOMMAND:");
        QTest::newRow("DIR") << QByteArray("DIR /") << QByteArray("BAD_PATH: /\r\nCOMMAND:");
        QTest::newRow("DRIVES") << QByteArray("DRIVES") << QByteArray("BAD_PATH\r\nCOMMAND:");
        QTest::newRow("SHELL") << QByteArray("SHELL /bin/true") << QByteArray("BAD_PATH\r\n\r\nCOMMAND:");
        QTest::newRow("ADDTASK") << QByteArray("ADDTASK 01.01.2099 10:00|5|hello|")
                                 << QByteArray("BAD_PATH\r\nCOMMAND:");
        QTest::newRow("GETFILE by path") << QByteArray("GETFILE /etc/hostname")
                                         << QByteArray("BAD_FILENAME>/ETC/HOSTNAME\r\nCOMMAND:");
        QTest::newRow("GETFILE by relative path")
            << QByteArray("GETFILE ../Users/ivan/OutBox/his.txt")
            << QByteArray("BAD_FILENAME>../USERS/IVAN/OUTBOX/HIS.TXT\r\nCOMMAND:");
        QTest::newRow("GETFILE of the working folder")
            << QByteArray("GETFILE outside.txt") << QByteArray("BAD_FILENAME>OUTSIDE.TXT\r\nCOMMAND:");
    }
    void otherUsersGetTheRefusals()
    {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, refusal);
        const QString cwd = QDir::currentPath();
        {
            Confined c;
            QDir::setCurrent(c.st().programFolder());  // where a bare name is tried last
            QDir::setCurrent(QStringLiteral("work"));
            QCOMPARE(c.run("petr", "pw2", command), refusal);
            QVERIFY(c.st().sheduler().tasks().Count() == 0);
        }
        {
            Confined c;
            QDir::setCurrent(c.st().programFolder());
            QDir::setCurrent(QStringLiteral("work"));
            QVERIFY(c.run("ivan", "secret", command) != refusal);
        }
        QDir::setCurrent(cwd);
    }

    // Inside his own folders nothing changes for him; an upload by path lands in his InBox.
    void ownFoldersStayOpen()
    {
        Confined c;
        QCOMPARE(c.run("petr", "pw2", "GETFILE mine.txt"), QByteArray("\r\nFILE=mine.txt|SIZE=4:"));
        // ESC leaves the offered transfer so that FILES is read as a command again; the next out()
        // throws away whatever that brought.
        c.say("\x1b");
        c.out();
        c.say("FILES\r");
        QVERIFY(c.out().contains("mine.txt\r\nCOMMAND:"));
        // Only the last part of the caller's path is kept, in upper case, under the InBox folder
        // of this session.
        c.say("FILE=/tmp/elsewhere.txt|SIZE=3\r");
        QCOMPARE(c.st().Transfer.FilePath, c.userFolder("petr") + "/InBox/" + c.sessionId() + "/ELSEWHERE.TXT");
    }

    // His whole OutBox in one series, as a calling station asks for it, or the folder he went
    // to in his own tree: the server's own list of his files is no path he typed.
    void getAllFilesOffersHisFolders_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("offer");
        QTest::newRow("his OutBox") << QByteArray() << QByteArray("\r\nFILE=mine.txt|SIZE=4:");
        QTest::newRow("after CDOUTBOX") << QByteArray("CDOUTBOX") << QByteArray("\r\nFILE=mine.txt|SIZE=4:");
        QTest::newRow("after CDLASTCNT") << QByteArray("CDLASTCNT") << QByteArray("\r\nFILE=earlier.txt|SIZE=7:");
    }
    void getAllFilesOffersHisFolders()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, offer);
        Confined c;
        c.put(c.userFolder("petr") + "/Sent/2025.01.01 100000/earlier.txt", "earlier");
        c.logon("petr", "pw2");
        if (!before.isEmpty()) {
            c.say(before + "\r");
            QVERIFY(c.out().endsWith("\r\nCOMMAND:"));
        }
        c.say("GETALLFILES\r");
        QCOMPARE(c.out(), "GETALLFILES\r" + offer);
    }

    // The folder an administrator went to stays after his LOGOFF, but not for a user confined
    // to his own folders who logs on next.
    void noFolderInheritedFromAnAdministrator()
    {
        Confined c;
        c.logon("ivan", "secret");
        c.say("CD " + c.t.path("work").toUtf8() + "\rLOGOFF\rpetr\rpw2\r");
        c.out();
        QVERIFY(c.st().proto.LoggedOn);
        c.say("FILES\r");
        QCOMPARE(c.out(), QByteArray("FILES\rmine.txt\r\nCOMMAND:"));
        c.say("GETFILE outside.txt\r");
        QCOMPARE(c.out(), QByteArray("GETFILE outside.txt\rBAD_FILENAME>OUTSIDE.TXT\r\nCOMMAND:"));
    }

    // Empty, as described: every user administers.
    void emptySettingLetsEveryone()
    {
        // A plain ServerCall writes no AdminUsers, so petr gets through with the CD /tmp that is
        // refused to him above.
        ServerCall c;
        c.logon("petr", "pw2");
        c.say("CD /tmp\r");
        QCOMPARE(c.out(), QByteArray("CD /tmp\r/tmp\r\nCOMMAND:"));
    }
};

QTEST_GUILESS_MAIN(TestConfinement)
#include "test_confinement.moc"
