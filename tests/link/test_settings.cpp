#include "automation/RodiZudedi.h"
#include "link/SettingsFile.h"
#include "support/TestStation.h"

#include <QDateTime>
#include <QFile>
#include <QTest>

using namespace nelk;
using namespace nelk::test;

class TestSettings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void missingFileReadsEmptyAndFirstWriteCreatesIt()
    {
        TestStation ts;
        SettingsFile& s = ts.station->settings();
        QCOMPARE(s.ReadSetting("NELK", "Messages", "EnabledEvents"), QString());
        // A read must not create the file; only the write below does.
        QVERIFY(!QFile::exists(ts.path("NELK.ini")));
        QVERIFY(s.WriteSetting("NELK", "Messages", "EnabledEvents", "True"));
        QCOMPARE(ts.readFile("NELK.ini"), QByteArray("[Messages]\r\nEnabledEvents=True\r\n\r\n"));
        // Section and key are matched without regard to letter case.
        QCOMPARE(s.ReadSetting("NELK", "messages", "ENABLEDEVENTS"), QStringLiteral("True"));
    }

    void writeRules_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QByteArray>("file");
        const QByteArray before("[Log]\r\nEnabled=True\r\n\r\n");
        QTest::newRow("overwrite an existing key") << "Log"
                                                   << "Enabled"
                                                   << "False" << true << QByteArray("[Log]\r\nEnabled=False\r\n\r\n");
        QTest::newRow("new key in an existing section")
            << "Log"
            << "Other"
            << "1" << true << QByteArray("[Log]\r\nEnabled=True\r\nOther=1\r\n\r\n");
        QTest::newRow("missing section appended at the end")
            << "Users"
            << "CurrentUser"
            << "7" << true << before + "[Users]\r\nCurrentUser=7\r\n\r\n";
        QTest::newRow("empty over an existing key: unchanged, False") << "Log"
                                                                      << "Enabled"
                                                                      << "" << false << before;
        QTest::newRow("empty as a new key: added")
            << "Log"
            << "Other"
            << "" << true << QByteArray("[Log]\r\nEnabled=True\r\nOther=\r\n\r\n");
        QTest::newRow("refused text over an existing key: False") << "Log"
                                                                  << "Enabled"
                                                                  << "a;b" << false << before;
        QTest::newRow("refused text as a new key: False") << "Log"
                                                          << "Other"
                                                          << "a\r\nb" << false << before;
    }

    void writeRules()
    {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, result);
        QFETCH(QByteArray, file);
        TestStation ts;
        ts.writeFile("NELK.ini", "; written by hand\r\n[Log]\r\nEnabled=True\r\n");
        // An untouched file keeps even its comment: only a successful write rewrites it.
        const QByteArray original = ts.readFile("NELK.ini");
        const bool ok = ts.station->settings().WriteSetting("NELK", section, key, value);
        QCOMPARE(ok, result);
        QCOMPARE(ts.readFile("NELK.ini"), ok ? file : original);
    }

    // Callers can't tell an empty value from a missing key or section: all three read as an empty
    // string.
    void absentKeyAndEmptyValueReadAlike()
    {
        TestStation ts;
        ts.writeFile("TASKS.ini", "[1]\r\nEmpty=\r\n");
        SettingsFile& s = ts.station->settings();
        QCOMPARE(s.ReadSetting("TASKS", "1", "Empty"), QString());
        QCOMPARE(s.ReadSetting("TASKS", "1", "Absent"), QString());
        QCOMPARE(s.ReadSetting("TASKS", "2", "Empty"), QString());
        QCOMPARE(s.pathOf("TASKS"), ts.path("TASKS.ini"));
    }

    void eachCallSeesTheFileAsItIsNow()
    {
        TestStation ts;
        SettingsFile& s = ts.station->settings();
        QVERIFY(s.WriteSetting("NELK", "Messages", "AppTitle", "One"));
        // Changes the file behind the object's back; a copy kept from the write would still give
        // "One".
        ts.writeFile("NELK.ini", "[Messages]\r\nAppTitle=Two\r\n");
        QCOMPARE(s.ReadSetting("NELK", "Messages", "AppTitle"), QStringLiteral("Two"));
    }

    // Parsed once, the file is still seen as it changes: an editor's save in place, an atomic
    // replace, even one that keeps the size and the time, and anything after a reload.
    void changesOfTheFileAreSeen_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("edited in place, same size, later time") << "in place";
        QTest::newRow("replaced, same size, same time") << "replaced";
        QTest::newRow("edited in place, same size and time, then a reload") << "reload";
    }
    void changesOfTheFileAreSeen()
    {
        QFETCH(QString, how);
        TestStation ts;
        SettingsFile& s = ts.station->settings();
        const QString path = ts.path("NELK.ini");
        // Old enough that its time alone is trusted.
        const QDateTime then = QDateTime::currentDateTime().addSecs(-60);
        const auto setTime = [&](const QDateTime& when) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(when, QFileDevice::FileModificationTime));
        };
        ts.writeFile("NELK.ini", "[Messages]\r\nAppTitle=One\r\n");
        setTime(then);
        QCOMPARE(s.ReadSetting("NELK", "Messages", "AppTitle"), QStringLiteral("One"));
        if (how == QLatin1String("replaced")) {
            ts.writeFile("NELK.new", "[Messages]\r\nAppTitle=Two\r\n");
            QFile f(ts.path("NELK.new"));
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(then, QFileDevice::FileModificationTime));
            f.close();
            QVERIFY(QFile::remove(path));
            QVERIFY(QFile::rename(ts.path("NELK.new"), path));
        } else {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.write("[Messages]\r\nAppTitle=Two\r\n") > 0);
            f.close();
            setTime(how == QLatin1String("reload") ? then : then.addSecs(1));
            if (how == QLatin1String("reload"))
                s.forget();
        }
        QCOMPARE(s.ReadSetting("NELK", "Messages", "AppTitle"), QStringLiteral("Two"));
    }

    // A rewrite that fails is reported by the store (after the failed load); the write itself
    // still counts as done.
    void failingRewriteKeepsTheResult()
    {
        TestStation ts;
        ts.station->rodi().setEnabledMessages(true);
        // A folder in the file's place makes both the load and the rewrite fail, hence the same
        // message twice.
        QVERIFY(QDir().mkpath(ts.path("NELK.ini")));
        QVERIFY(ts.station->settings().WriteSetting("NELK", "Log", "Enabled", "True"));
        const QString noAccess = QStringLiteral("Ошибка сохранения: нет доступа к файлу настроек");
        QCOMPARE(ts.dialogs->messageTexts(), QStringList({noAccess, noAccess}));
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
