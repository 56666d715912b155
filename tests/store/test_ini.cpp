#include "automation/RodiZudedi.h"
#include "platform/CodePage.h"
#include "store/clsINI.h"
#include "support/TestStation.h"

#include <QFile>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

using namespace nelk;
using namespace nelk::test;

namespace {

// A station whose reports arrive as status events at the recording messenger.
struct IniFixture {
    IniFixture()
    {
        // Both settings are needed: the events must be switched on, and the recording messenger
        // must be the one that receives them. Otherwise the checks for an empty event list would
        // prove nothing.
        ts.station->rodi().setEnabledEvents(true);
        ts.station->rodi().setExtCourel(&ts.messenger);
    }
    // Loads the text as a file of the program folder.
    std::unique_ptr<clsINI> load(const QByteArray& text, const QString& name = QStringLiteral("t.ini"))
    {
        // The file must be on disk before the name is set, as setFileName is the call that reads
        // it.
        ts.writeFile(name, text);
        auto ini = std::make_unique<clsINI>(*ts.station);
        ini->setFileName(ts.path(name));
        return ini;
    }
    TestStation ts;
};

}  // namespace

class TestIni : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readRules_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QString>("value");

        QTest::newRow("plain") << QByteArray("[A]\r\nk=v\r\n") << "A"
                               << "k" << true << "v";
        QTest::newRow("names ignore case") << QByteArray("[Sec]\r\nKey=v\r\n") << "SEC"
                                           << "kEY" << true << "v";
        QTest::newRow("spaces around = kept in the name") << QByteArray("[A]\r\nk = v\r\n") << "A"
                                                          << "k " << true << " v";
        QTest::newRow("name without its space not found") << QByteArray("[A]\r\nk = v\r\n") << "A"
                                                          << "k" << false << "";
        QTest::newRow("line trimmed of spaces") << QByteArray("   [A]  \r\n  k=v  \r\n") << "A"
                                                << "k" << true << "v";
        QTest::newRow("tabs are not trimmed") << QByteArray("[A]\r\n\tk=v\t\r\n") << "A"
                                              << "\tk" << true << "v\t";
        QTest::newRow("split at the first =") << QByteArray("[A]\r\nk=a=b\r\n") << "A"
                                              << "k" << true << "a=b";
        QTest::newRow("= at the end: empty value") << QByteArray("[A]\r\nk=\r\n") << "A"
                                                   << "k" << true << "";
        QTest::newRow("= first: skipped") << QByteArray("[A]\r\n=v\r\n") << "A"
                                          << "" << false << "";
        QTest::newRow("no =: skipped") << QByteArray("[A]\r\nk\r\n") << "A"
                                       << "k" << false << "";
        QTest::newRow("comment cut, space before it kept") << QByteArray("[A]\r\nk=v ;note\r\n") << "A"
                                                           << "k" << true << "v ";
        QTest::newRow("; always starts a comment") << QByteArray("[A]\r\nk=a;b\r\n") << "A"
                                                   << "k" << true << "a";
        QTest::newRow("indented comment skipped") << QByteArray("[A]\r\n   ;k=v\r\nk=w\r\n") << "A"
                                                  << "k" << true << "w";
        QTest::newRow("text after ] ignored") << QByteArray("[A] tail\r\nk=v\r\n") << "A"
                                              << "k" << true << "v";
        QTest::newRow("section name untrimmed") << QByteArray("[ A ]\r\nk=v\r\n") << " A "
                                                << "k" << true << "v";
        QTest::newRow("[] joins the previous section") << QByteArray("[A]\r\n[]\r\nk=v\r\n") << "A"
                                                       << "k" << true << "v";
        QTest::newRow("[ without ] joins the previous") << QByteArray("[A]\r\n[B\r\nk=v\r\n") << "A"
                                                        << "k" << true << "v";
        QTest::newRow("lines before a section skipped") << QByteArray("k=v\r\n[A]\r\n") << "A"
                                                        << "k" << false << "";
        QTest::newRow("duplicate key: first wins") << QByteArray("[A]\r\nk=1\r\nK=2\r\n") << "A"
                                                   << "k" << true << "1";
        QTest::newRow("duplicate section: first wins") << QByteArray("[A]\r\nk=1\r\n[a]\r\nk=2\r\nj=3\r\n") << "A"
                                                       << "j" << false << "";
        QTest::newRow("CR alone ends a line") << QByteArray("[A]\rk=v\rj=w\r") << "A"
                                              << "j" << true << "w";
        QTest::newRow("LF alone ends a line") << QByteArray("[A]\nk=v\nj=w\n") << "A"
                                              << "j" << true << "w";
        QTest::newRow("last line without line end") << QByteArray("[A]\r\nk=v") << "A"
                                                    << "k" << true << "v";
        QTest::newRow("missing section") << QByteArray("[A]\r\nk=v\r\n") << "B"
                                         << "k" << false << "";
    }

    void readRules()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(bool, exists);
        QFETCH(QString, value);
        IniFixture fx;
        auto ini = fx.load(file);
        QCOMPARE(ini->ValueExists(section, key), exists);
        QCOMPARE(ini->Value(section, key), value);
        // Odd lines and missing names are normal input: none of them may raise a report.
        QVERIFY(fx.ts.messenger.events.empty());
    }

    void orderDuplicatesAndIndexes()
    {
        IniFixture fx;
        auto ini = fx.load("[A]\r\na=1\r\nb=2\r\n[B]\r\n[a]\r\nc=3\r\n[C]\r\nd=4\r\n");
        // The sections are A, B, a and C: the repeated name counts separately. Indexes run from 1
        // to 4, and 0 and 5 give an empty string and no error.
        QCOMPARE(ini->SectionsCount(), 4);
        QCOMPARE(ini->SectionName(1), QStringLiteral("A"));
        QCOMPARE(ini->SectionName(3), QStringLiteral("a"));
        QCOMPARE(ini->SectionName(0), QString());
        QCOMPARE(ini->SectionName(5), QString());
        QCOMPARE(ini->ValuesCount("a"), 2);
        QCOMPARE(ini->ValuesCount("B"), 0);
        // A missing section counts as -1, which sets it apart from the 0 of a section that exists
        // but is empty, like B.
        QCOMPARE(ini->ValuesCount("Z"), -1);
        QCOMPARE(ini->ValueName("A", 2), QStringLiteral("b"));
        QCOMPARE(ini->ValueName("A", 0), QString());
        QCOMPARE(ini->ValueName("A", 3), QString());
        QCOMPARE(ini->ValueName("Z", 1), QString());
        // Adding is stricter than loading: a file may hold two sections of one name, but
        // AddSection refuses a name that exists already in another case.
        QVERIFY(!ini->AddSection("b"));

        // Removing the first of two sections of one name makes the second reachable.
        QVERIFY(ini->RemoveSection("A"));
        // B, a and C are left, so the former third section is now second. Indexes held from before
        // a removal are no longer valid.
        QCOMPARE(ini->SectionName(2), QStringLiteral("a"));
        QCOMPARE(ini->Value("A", "c"), QStringLiteral("3"));
        QVERIFY(!ini->RemoveSection("Z"));
    }

    void editing()
    {
        IniFixture fx;
        auto ini = fx.load("[S]\r\na=1\r\nb=2\r\nc=3\r\nd=4\r\n");
        QVERIFY(ini->RemoveValue("s", "B"));
        // The three names are joined to check the order in one go: with b removed, c and d move up
        // and leave no gap.
        QCOMPARE(ini->ValueName("S", 1) + ini->ValueName("S", 2) + ini->ValueName("S", 3), QStringLiteral("acd"));
        QVERIFY(!ini->RemoveValue("S", "b"));
        QVERIFY(!ini->RemoveValue("Z", "a"));

        // AddValue never overwrites; it refuses a name that is already there in any case. setValue
        // is the call that replaces.
        QVERIFY(!ini->AddValue("S", "A", "new"));
        QCOMPARE(ini->Value("S", "a"), QStringLiteral("1"));
        QVERIFY(ini->AddValue("S", "e"));
        QCOMPARE(ini->ValueName("S", 4), QStringLiteral("e"));
        QVERIFY(ini->AddValue("T", "x", "9"));  // adds the section first
        QCOMPARE(ini->SectionName(2), QStringLiteral("T"));

        ini->setValue("S", "A", "one");  // overwrite in place
        // The entry keeps its place and its old spelling: setting \"A\" changes the value of \"a\"
        // but not the name.
        QCOMPARE(ini->ValueName("S", 1), QStringLiteral("a"));
        QCOMPARE(ini->Value("S", "a"), QStringLiteral("one"));
        ini->setValue("S", "f", "6");  // appended to its section
        QCOMPARE(ini->ValueName("S", 5), QStringLiteral("f"));
        ini->setValue("U", "a", "7");  // a missing section goes to the end, holding just the pair
        QCOMPARE(ini->SectionName(3), QStringLiteral("U"));
        QCOMPARE(ini->ValuesCount("U"), 1);

        // Only UpdateFile touches the disk; a new name reloads and drops what was not saved.
        QCOMPARE(fx.ts.readFile("t.ini"), QByteArray("[S]\r\na=1\r\nb=2\r\nc=3\r\nd=4\r\n"));
        // Giving the same name again is enough to reload, so anything not yet saved is lost: a is
        // back to 1 and the section U is gone.
        ini->setFileName(fx.ts.path("t.ini"));
        QCOMPARE(ini->Value("S", "a"), QStringLiteral("1"));
        QCOMPARE(ini->ValuesCount("U"), -1);
    }

    void writtenForm()
    {
        IniFixture fx;
        auto ini = fx.load("; settings\r\n\r\n[A]\r\nk = v ;c\r\n[]\r\nj=\r\n[A]\r\nk=2\r\n[B] x\r\n  \r\n");
        QVERIFY(ini->UpdateFile());
        // Comments, blank lines and text behind a header do not survive a save. The value under []
        // has joined the first section, the repeated [A] stays separate, and each section is
        // closed by an empty line, even the empty [B].
        QCOMPARE(fx.ts.readFile("t.ini"), QByteArray("[A]\r\nk = v \r\nj=\r\n\r\n[A]\r\nk=2\r\n\r\n[B]\r\n\r\n"));
        // The space the comment left behind is trimmed away on the next load.
        ini->setFileName(fx.ts.path("t.ini"));
        // The first load gave \" v \" with a space at each end. After saving, the last one stands
        // at the end of the line and is trimmed, so this value changes once between two loads.
        QCOMPARE(ini->Value("A", "k "), QStringLiteral(" v"));
    }

    void missingFileIsCreatedByUpdate()
    {
        IniFixture fx;
        clsINI ini(*fx.ts.station);
        QVERIFY(!ini.UpdateFile());  // no name yet: nothing written
        ini.setFileName(fx.ts.path("new.ini"));
        // A file that does not exist loads as an empty list without a report, and naming it does
        // not create it.
        QCOMPARE(ini.SectionsCount(), 0);
        QVERIFY(!QFile::exists(fx.ts.path("new.ini")));
        QVERIFY(ini.AddValue("X", "k", "v"));
        QVERIFY(ini.UpdateFile());
        QCOMPARE(fx.ts.readFile("new.ini"), QByteArray("[X]\r\nk=v\r\n\r\n"));
        QVERIFY(fx.ts.messenger.events.empty());
    }

    void cyrillic()
    {
        IniFixture fx;
        clsINI ini(*fx.ts.station);
        ini.setFileName(fx.ts.path("ru.ini"));
        QVERIFY(ini.AddValue(QStringLiteral("Пользователь"), QStringLiteral("Имя"), QStringLiteral("Иван Ёлкин")));
        QVERIFY(ini.UpdateFile());
        QVERIFY(fx.ts.readFile("ru.ini").contains(QStringLiteral("Имя=Иван Ёлкин").toUtf8()));

        clsINI back(*fx.ts.station);
        back.setFileName(fx.ts.path("ru.ini"));
        // Upper-casing covers Cyrillic too.
        QCOMPARE(back.Value(QStringLiteral("ПОЛЬЗОВАТЕЛЬ"), QStringLiteral("имя")), QStringLiteral("Иван Ёлкин"));

        // A file from the original platform, in Windows-1251.
        auto old =
            fx.load(CodePage::encode1251(QStringLiteral("[Пользователь]\r\nИмя=Пётр\r\n")), QStringLiteral("1251.ini"));
        QCOMPARE(old->Value(QStringLiteral("Пользователь"), QStringLiteral("ИМЯ")), QStringLiteral("Пётр"));
        QVERIFY(old->UpdateFile());
        QCOMPARE(fx.ts.readFile("1251.ini"), QStringLiteral("[Пользователь]\r\nИмя=Пётр\r\n\r\n").toUtf8());
    }

    void refusedWhenItWouldNotReadBack_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("; in the value") << "S"
                                        << "Password"
                                        << "se;cret";
        QTest::newRow("CR in the value") << "S"
                                         << "Password"
                                         << "se\rcret";
        QTest::newRow("LF in the value") << "S"
                                         << "Password"
                                         << "se\ncret";
        QTest::newRow("= in the name") << "S"
                                       << "a=b"
                                       << "secret";
        QTest::newRow("empty name") << "S"
                                    << ""
                                    << "secret";
        QTest::newRow("name opening a section") << "S"
                                                << "[x]"
                                                << "secret";
        QTest::newRow("space ending the value") << "S"
                                                << "Password"
                                                << "secret ";
        QTest::newRow("space starting the name") << "S"
                                                 << " Password"
                                                 << "secret";
        QTest::newRow("] in the section") << "S]"
                                          << "k"
                                          << "secret";
        QTest::newRow("empty section") << ""
                                       << "k"
                                       << "secret";
        QTest::newRow("half a surrogate pair in the name") << "S" << QString(QChar(0xD83D)) + "k"
                                                           << "secret";
        QTest::newRow("half a surrogate pair in the value") << "S"
                                                            << "k"
                                                            << "se" + QString(QChar(0xDE00));
    }

    void refusedWhenItWouldNotReadBack()
    {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        IniFixture fx;
        fx.ts.station->rodi().setEnabledMessages(true);
        auto ini = fx.load("[S]\r\nPassword=old\r\n");

        QVERIFY(!ini->AddValue(section, key, value));
        ini->setValue(section, key, value);
        QCOMPARE(ini->Value("S", "Password"), QStringLiteral("old"));
        QCOMPARE(ini->SectionsCount(), 1);
        QCOMPARE(ini->ValuesCount("S"), 1);

        QCOMPARE(fx.ts.messenger.events.size(), size_t(2));
        const auto& e = fx.ts.messenger.events.front();
        QCOMPARE(e.type, qint16(11));
        QVERIFY(e.descrRu.startsWith(QStringLiteral("Ошибка сохранения настроек: ")));
        QCOMPARE(fx.ts.station->rodi().LastErrMsg(), e.descrRu);
        QCOMPARE(fx.ts.dialogs->messageTexts().size(), 2);
        // The refused text may be a password: it appears nowhere.
        for (const auto& ev : fx.ts.messenger.events)
            QVERIFY(!ev.descrEn.contains(QStringLiteral("secret")) && !ev.descrRu.contains(QStringLiteral("secret"))
                    && !ev.descrRu.contains(QStringLiteral("se;")));
        QVERIFY(!fx.ts.readFile("comm.log").contains("secret"));
    }

    void addSectionRefusesAHeaderThatWouldNotReadBack()
    {
        IniFixture fx;
        clsINI ini(*fx.ts.station);
        QVERIFY(!ini.AddSection(QString()));
        QVERIFY(!ini.AddSection(QStringLiteral("a]b")));
        QCOMPARE(ini.SectionsCount(), 0);
        // One report for each of the two refused names, although no file name has been set and
        // nothing was to be written.
        QCOMPARE(fx.ts.messenger.events.size(), size_t(2));
    }

    void rewriteKeepsPermissions()
    {
        IniFixture fx;
        auto ini = fx.load("[A]\r\nk=v\r\n", QStringLiteral("USERS.ini"));
        const auto perms = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
        QVERIFY(QFile::setPermissions(fx.ts.path("USERS.ini"), perms));
        ini->setValue("A", "k", "w");
        QVERIFY(ini->UpdateFile());
        // Qt also reports the rights of the current user in the bits 0x0700, and the mask leaves
        // these out. What remains is owner read and write and group read, 0x4000 + 0x2000 + 0x0040
        // = 0x6040.
        QCOMPARE(QFile::permissions(fx.ts.path("USERS.ini")) & 0x7077, perms);
        QCOMPARE(fx.ts.readFile("USERS.ini"), QByteArray("[A]\r\nk=w\r\n\r\n"));
    }

    // A write that breaks off half-way leaves the old file as it was.
    void failedWriteLeavesTheOldFile()
    {
        IniFixture fx;
        const QByteArray old("[A]\r\nk=v\r\n");
        auto ini = fx.load(old);
        // At 4000 characters the new text is well over the limit of 1024 bytes set below, so the
        // write has to fail part of the way.
        ini->setValue("A", "k", QString(4000, QLatin1Char('x')));

        rlimit saved{};
        QVERIFY(getrlimit(RLIMIT_FSIZE, &saved) == 0);
        // Going over the file size limit raises SIGXFSZ, which by default ends the process.
        // Ignored, it lets the write fail with an error that UpdateFile can handle.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        // Only the soft limit is lowered. The hard limit is copied from the saved values, so the
        // process may raise the soft one again afterwards.
        small.rlim_cur = 1024;
        QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
        // The result is kept and checked later: a failing QVERIFY returns from the function at
        // once and would leave the limit and the signal setting in place for the tests that
        // follow.
        const bool written = ini->UpdateFile();
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);

        QVERIFY(!written);
        QCOMPARE(fx.ts.readFile("t.ini"), old);
        QCOMPARE(ini->Value("A", "k").size(), 4000);  // the list is unchanged
        QCOMPARE(fx.ts.messenger.events.size(), size_t(1));
        QCOMPARE(fx.ts.messenger.events.front().type, qint16(11));
        QVERIFY(fx.ts.messenger.events.front().descrRu.startsWith(QStringLiteral("Ошибка сохранения настроек: (")));
    }

    void ioFailuresReported_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("load");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("message");
        const QString noAccess = QStringLiteral("Ошибка сохранения: нет доступа к файлу настроек");
        QTest::newRow("load: a folder") << "folder" << true << 52 << noAccess;
        QTest::newRow("save: a folder") << "folder" << false << 75 << noAccess;
        QTest::newRow("save: missing folder")
            << "nowhere/t.ini" << false << 76 << QStringLiteral("Ошибка сохранения настроек: (76)Path not found");
    }

    void ioFailuresReported()
    {
        QFETCH(QString, name);
        QFETCH(bool, load);
        QFETCH(int, number);
        QFETCH(QString, message);
        IniFixture fx;
        QVERIFY(QDir().mkpath(fx.ts.path("folder")));
        clsINI ini(*fx.ts.station);
        ini.setFileName(fx.ts.path(name));
        // The name is kept even when loading failed, so a later save goes to the same path.
        QCOMPARE(ini.FileName(), fx.ts.path(name));
        if (!load) {
            // Naming the folder has already reported a load error. It is cleared here so that the
            // single event counted below is the one from saving.
            fx.ts.messenger.events.clear();
            ini.AddValue("A", "k", "v");
            QVERIFY(!ini.UpdateFile());
        }
        QCOMPARE(fx.ts.messenger.events.size(), size_t(1));
        const auto& e = fx.ts.messenger.events.front();
        QCOMPARE(int(e.type), 11);
        QCOMPARE(int(e.number), number);
        QCOMPARE(e.descrRu, message);
        QVERIFY(!e.descrEn.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestIni)
#include "test_ini.moc"
