/*
 * Checks the lists of files waiting to be sent and of files exchanged in a session, how files get
 * into a user's OutBox, and the cursor that steps through a selection. Each test builds a Fixture
 * with two users and writes real files below their folders, then compares the answers with the
 * disk and with the dialogs that were shown. The cursor works in a fixed order: select, step, then
 * read the current file's properties. The selection behind it is shared by users and sessions
 * alike, so a later select replaces an earlier one.
 */
#include "automation/RodiZudedi.h"
#include "platform/Dialogs.h"
#include "store/Connection.h"
#include "store/FileLists.h"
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

// Two users with their folders; files are written below a user's folder.
struct Fixture {
    // Both users are added to the station's own user list before they get a name and a folder; the
    // paths used by put() depend on that folder.
    Fixture()
    {
        auto users = st().userData().Users();
        ivan = users->Add(std::make_shared<User>(st()));
        ivan->setUserName("Ivan");
        ivan->setUserFolder("Ivan");
        petr = users->Add(std::make_shared<User>(st()));
        petr->setUserName("Petr");
        petr->setUserFolder("Petr");
    }
    Station& st() { return *ts.station; }
    static QString write(const QString& path, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(bytes);
        return path;
    }
    QString put(const std::shared_ptr<User>& u, const QString& rel, const QByteArray& bytes = "x") const
    {
        return write(u->UserFolderFullPath() + "/" + rel, bytes);
    }
    static QByteArray read(const QString& path)
    {
        QFile f(path);
        // A missing file reads as a marker and not as empty bytes, so a comparison can tell it
        // from a file that exists but is empty.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // A session of Ivan's with one received and one sent file.
    std::shared_ptr<Connection> session()
    {
        // Both folders carry the same name, and that name is what joins them into one session.
        // Item(1) is the first entry, as the list counts from 1.
        put(ivan, "InBox/2026.01.01 090000/got.txt", "got");
        put(ivan, "Sent/2026.01.01 090000/gave.bin", "gave");
        return ivan->Sessions()->Item(1);
    }
    // The Path of every file the cursor yields.
    QStringList walk(const std::function<bool()>& step, const std::function<QVariant()>& path)
    {
        QStringList seen;
        // The limit of 100 keeps a cursor that never ends from hanging the test; the comparison
        // then fails on the overlong list.
        while (step() && seen.size() < 100)
            seen << path().toString();
        return seen;
    }

    // Declared before the users so that it is built first, as the constructor needs the station,
    // and destroyed last, after the two pointers to objects made with that station.
    TestStation ts;
    std::shared_ptr<User> ivan;
    std::shared_ptr<User> petr;
};

}  // namespace

class TestFileLists : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void filesToSend()
    {
        Fixture f;
        // Starts with an entry of its own, to show that a count of zero leaves the caller's list
        // alone, for an empty OutBox as well as for a missing one.
        QStringList array{"kept"};
        QCOMPARE(f.ivan->FilesToSend(&array), qint16(0));
        QCOMPARE(array, QStringList{"kept"});
        QDir(f.ivan->UserFolderFullPath() + "/OutBox").removeRecursively();
        QCOMPARE(f.ivan->FilesToSend(&array), qint16(0));
        QCOMPARE(array, QStringList{"kept"});

        // Written in the order b, A, .hidden but expected sorted by name. The hidden file counts,
        // the subfolder does not, which gives 3. The second argument set to false returns bare
        // names in place of full paths.
        const QString b = f.put(f.ivan, "OutBox/b.txt");
        const QString a = f.put(f.ivan, "OutBox/A.txt");
        const QString hidden = f.put(f.ivan, "OutBox/.hidden");
        QDir().mkpath(f.ivan->UserFolderFullPath() + "/OutBox/folder");
        QCOMPARE(f.ivan->FilesToSend(), qint16(3));
        QCOMPARE(f.ivan->FilesToSend(&array), qint16(3));
        QCOMPARE(array, QStringList({hidden, a, b}));
        QCOMPARE(f.ivan->FilesToSend(&array, false), qint16(3));
        QCOMPARE(array, QStringList({".hidden", "A.txt", "b.txt"}));
    }

    void getFilesInFolderForms()
    {
        Fixture f;
        FileLists lists(f.st());
        const QString empty = f.ivan->UserFolderFullPath() + "/OutBox";
        QStringList array{"a", "b"};
        QVERIFY(!lists.GetFilesInFolder(empty, array));
        // Unlike FilesToSend, this form replaces the list even when nothing is found: two entries
        // go in, and a single empty string comes out.
        QCOMPARE(array, QStringList{QString()});
        f.put(f.ivan, "OutBox/one");
        qint32 counter = 5;
        QVERIFY(lists.GetFilesInFolder(empty, nullptr, &counter, true));
        // The counter is added to and not reset: 5 going in plus one file gives 6, so a caller can
        // sum up several folders and has to start from zero itself.
        QCOMPARE(counter, 6);
        // With neither a list nor a counter the call just tells whether the folder holds a file; a
        // missing folder gives the same false as an empty one.
        QVERIFY(lists.GetFilesInFolder(empty, nullptr, nullptr, true));
        QVERIFY(!lists.GetFilesInFolder(empty + "/missing", nullptr, nullptr, true));
    }

    void sessionFileLists()
    {
        Fixture f;
        auto c = f.session();
        QStringList received;
        QCOMPARE(c->FilesReceived(&received), qint16(1));
        QCOMPARE(received, QStringList{f.ivan->UserFolderFullPath() + "/InBox/2026.01.01 090000/got.txt"});
        QCOMPARE(c->FilesSended(), qint16(1));
        // Without a list holding a session nothing is looked at.
        Connection loose(f.st());
        // The name equals that of a session folder on disk, yet the count stays 0, so the name
        // alone is not enough to find the files.
        loose.setIDConnName("2026.01.01 090000");
        QCOMPARE(loose.FilesReceived(), qint16(0));
    }

    void addToSendAList()
    {
        Fixture f;
        QTemporaryDir src;
        const QString one = Fixture::write(src.path() + "/one.txt", "1");
        const QString two = Fixture::write(src.path() + "/two.txt", "2");
        // One missing source makes the result false but does not stop the run: the file listed
        // after it is still copied. The caller learns that something failed, not which file, and
        // no dialog appears.
        QVERIFY(!f.ivan->AddToSend(QStringList{one, src.path() + "/none.txt", two}));
        QCOMPARE(f.ivan->FilesToSend(), qint16(2));
        QVERIFY(QFile::exists(one));
        QVERIFY(f.ts.dialogs->shown.empty());
    }

    void addToSendAsksBeforeReplacing()
    {
        Fixture f;
        QTemporaryDir src;
        const QString target = f.put(f.ivan, "OutBox/doc.txt", "old");
        const QString doc = Fixture::write(src.path() + "/doc.txt", "new");
        // The answers are laid out before the call, because the question is asked and answered
        // inside AddToSend.
        f.ts.dialogs->messageAnswers = {Dialogs::No};
        // The second argument asks for a move. A No still returns true, so true does not mean that
        // the file was replaced: the old target stays, and the source is not removed either.
        QVERIFY(f.ivan->AddToSend(QStringList{doc}, true, false));
        QCOMPARE(f.ts.dialogs->shown.back().text, QString("Файл ./Ivan/OutBox/doc.txt существует! Заменить?"));
        // The second button is preselected, so pressing Enter without reading does not pick the
        // first one.
        QVERIFY(f.ts.dialogs->shown.back().style & Dialogs::DefaultButton2);
        QCOMPARE(Fixture::read(target), QByteArray("old"));
        QCOMPARE(Fixture::read(doc), QByteArray("new"));

        f.ts.dialogs->messageAnswers = {Dialogs::Yes};
        QVERIFY(f.ivan->AddToSend(QStringList{doc}, true, false));
        QCOMPARE(Fixture::read(target), QByteArray("new"));
        // After a Yes the move is completed: the target has the new bytes and the source is gone.
        QVERIFY(!QFile::exists(doc));
    }

    void addToSendOntoItselfKeepsTheFile()
    {
        Fixture f;
        const QString inOutbox = f.put(f.ivan, "OutBox/self.txt", "keep me");
        // Source and target are the same file. Clearing the target first, or deleting the source
        // after a move, would destroy the only copy, so both forms must report success and leave
        // the file as it is.
        QVERIFY(f.ivan->AddToSend(QStringList{inOutbox}));
        QVERIFY(f.ivan->AddToSend(inOutbox, true));
        QCOMPARE(Fixture::read(inOutbox), QByteArray("keep me"));
    }

    void addToSendASinglePath()
    {
        Fixture f;
        QTemporaryDir src;
        const QString doc = Fixture::write(src.path() + "/doc.txt", "d");
        QVERIFY(f.ivan->AddToSend(doc));
        QVERIFY(QFile::exists(doc));
        // The copy from the call before is already in the OutBox; the move still succeeds and
        // takes the source away.
        QVERIFY(f.ivan->AddToSend(doc, true));
        QVERIFY(!QFile::exists(doc));
        // The source is gone after the move. A single path reports this in a dialog with number
        // and text, whereas the list form above stays silent and just returns false.
        QVERIFY(!f.ivan->AddToSend(doc));
        QCOMPARE(f.ts.dialogs->shown.back().title, QString("AddToSend"));
        QCOMPARE(f.ts.dialogs->shown.back().text, QString("53: File not found"));
    }

    void cursorYieldsEachFileOnce()
    {
        Fixture f;
        const QString only = f.put(f.ivan, "OutBox/only.txt");
        QVERIFY(f.ivan->SelectFilesInOutbox());
        QVERIFY(f.ivan->GetFilesProperties());
        QCOMPARE(f.ivan->CurrentFileProperties().toString(), only);
        // Stepping past the end may be repeated and keeps returning false, and the current file
        // then reads as an empty string and not as the last file seen.
        QVERIFY(!f.ivan->GetFilesProperties());
        QVERIFY(!f.ivan->GetFilesProperties());
        QCOMPARE(f.ivan->CurrentFileProperties(), QVariant(QString()));

        const QString second = f.put(f.ivan, "OutBox/second.txt");
        // The file written after the first selection is picked up by selecting again, which also
        // puts the cursor back before the first file.
        QVERIFY(f.ivan->SelectFilesInOutbox());
        QCOMPARE(f.walk([&] { return f.ivan->GetFilesProperties(); }, [&] { return f.ivan->CurrentFileProperties(); }),
                 QStringList({only, second}));
    }

    void oneSelectionForEveryone()
    {
        Fixture f;
        auto c = f.session();
        const QString petrs = f.put(f.petr, "OutBox/petr.txt");
        QVERIFY(c->SelectFiles());
        QVERIFY(f.petr->SelectFilesInOutbox());
        // The session's cursor now walks Petr's OutBox.
        QCOMPARE(f.walk([&] { return c->GetFilesProperties(); }, [&] { return c->CurrentFileProperties(7); }),
                 QStringList{petrs});

        // The same the other way round: Petr selects first, the session selects after him, and
        // Petr's own cursor then yields the file from Ivan's Sent folder.
        QVERIFY(f.petr->SelectFilesInOutbox());
        QVERIFY(c->SelectFiles(qint32(FilesLocation::Sent)));
        QCOMPARE(f.walk([&] { return f.petr->GetFilesProperties(); }, [&] { return f.petr->CurrentFileProperties(); }),
                 QStringList{f.ivan->UserFolderFullPath() + "/Sent/2026.01.01 090000/gave.bin"});

        // With the location given as missing, both folders of the session are selected: got.txt
        // from InBox and gave.bin from Sent make 2.
        QVERIFY(c->SelectFiles(qint32(FilesLocation::missing)));
        QCOMPARE(f.walk([&] { return c->GetFilesProperties(); }, [&] { return c->CurrentFileProperties(); }).size(), 2);

        // OutBox belongs to a user and not to a session, so the selection is refused and the
        // cursor has nothing to step to.
        QVERIFY(!c->SelectFiles(qint32(FilesLocation::OutBox)));
        QVERIFY(!c->GetFilesProperties());
    }

    void propertiesOfTheCurrentFile()
    {
        Fixture f;
        auto c = f.session();
        QVERIFY(c->SelectFiles(qint32(FilesLocation::Sent)));
        QVERIFY(c->GetFilesProperties());
        const QString path = f.ivan->UserFolderFullPath() + "/Sent/2026.01.01 090000/gave.bin";
        // Reads from the file the cursor stands on, so GetFilesProperties() has to have succeeded
        // before.
        auto prop = [&](FilesProperites p) { return c->CurrentFileProperties(qint32(p)); };
        QCOMPARE(prop(FilesProperites::FilesLocation).toString(), QString("Sent"));
        QCOMPARE(prop(FilesProperites::Name).toString(), QString("gave.bin"));
        QCOMPARE(prop(FilesProperites::ShortName).toString(), QString("gave.bin"));
        QCOMPARE(prop(FilesProperites::Size).toLongLong(), 4LL);
        QCOMPARE(prop(FilesProperites::Attributes).toInt(), 32);
        QCOMPARE(prop(FilesProperites::ParentFolder).toString(), QFileInfo(path).absolutePath());
        // An unknown property number is no error; it falls back to the full path, as a call
        // without a number does.
        QCOMPARE(c->CurrentFileProperties(99).toString(), path);
        QVERIFY(prop(FilesProperites::DateLastModified).toDateTime().isValid());
        QVERIFY(prop(FilesProperites::DateCreated).toDateTime().isValid());
        QVERIFY(!prop(FilesProperites::Drive).toString().isEmpty());
        QVERIFY(!prop(FilesProperites::FileType).toString().isEmpty());

        const QString out = f.put(f.ivan, "OutBox/.notes.txt");
        QFile::setPermissions(out, QFileDevice::ReadOwner);
        QVERIFY(f.ivan->SelectFilesInOutbox());
        QVERIFY(f.ivan->GetFilesProperties());
        // The location is filled in for files of a session, as Sent above, but stays empty for a
        // selection made from a user's OutBox.
        QCOMPARE(f.ivan->CurrentFileProperties(qint32(FilesProperites::FilesLocation)).toString(), QString());
        // The attributes add up as bits: 32 as for the plain file above, 1 because the owner may
        // only read it, and 2 because the name starts with a dot, 35 in all.
        QCOMPARE(f.ivan->CurrentFileProperties(qint32(FilesProperites::Attributes)).toInt(), 1 | 2 | 32);
    }
};

QTEST_GUILESS_MAIN(TestFileLists)
#include "test_filelists.moc"
