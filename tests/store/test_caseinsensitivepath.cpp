#include "store/CaseInsensitivePath.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace nelk;

class TestCaseInsensitivePath : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;

    void touch(const QString& rel)
    {
        const QString full = m_dir.path() + QLatin1Char('/') + rel;
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile f(full);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }

private Q_SLOTS:
    void initTestCase()
    {
        touch(QStringLiteral("report.txt"));
        touch(QStringLiteral("Sub/Inner.TXT"));
        touch(QStringLiteral("Dup"));
        touch(QStringLiteral("dup"));
        // Folders that differ only in case, each holding its own file.
        touch(QStringLiteral("Box/first.txt"));
        touch(QStringLiteral("box/second.txt"));
        touch(QStringLiteral("BOX/deep/third.txt"));
    }

    void resolve_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");  // relative to the folder
        QTest::addColumn<bool>("exists");
        QTest::newRow("upper-cased name") << "REPORT.TXT"
                                          << "report.txt" << true;
        QTest::newRow("each component") << "SUB/INNER.txt"
                                        << "Sub/Inner.TXT" << true;
        QTest::newRow("backslashes") << "sub\\inner.txt"
                                     << "Sub/Inner.TXT" << true;
        QTest::newRow("exact match wins") << "dup"
                                          << "dup" << true;
        QTest::newRow("missing folder keeps the rest") << "NOPE/INNER.TXT"
                                                       << "NOPE/INNER.TXT" << false;
        QTest::newRow("missing file in a found folder") << "SUB/NEW.TXT"
                                                        << "Sub/NEW.TXT" << false;
        QTest::newRow("look-alike folders: the one holding the file") << "BOX/SECOND.TXT"
                                                                      << "box/second.txt" << true;
        QTest::newRow("look-alike folders: exact spelling first") << "box/FIRST.TXT"
                                                                  << "Box/first.txt" << true;
        QTest::newRow("look-alike folders, deeper") << "box/Deep/THIRD.txt"
                                                    << "BOX/deep/third.txt" << true;
        QTest::newRow("look-alike folders, no file: exact spelling") << "box/NEW.TXT"
                                                                     << "box/NEW.TXT" << false;
        QTest::newRow("look-alike folders, no file: first by name") << "bOx/NEW.TXT"
                                                                    << "BOX/NEW.TXT" << false;
        QTest::newRow("dot dot is lexical") << "SUB/../REPORT.TXT"
                                            << "report.txt" << true;
    }
    void resolve()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QFETCH(bool, exists);
        bool found = !exists;
        QCOMPARE(CaseInsensitivePath::resolve(path, m_dir.path(), &found), m_dir.path() + QLatin1Char('/') + expected);
        QCOMPARE(found, exists);
    }

    void absolutePathIgnoresBase()
    {
        bool found = false;
        const QString upper = m_dir.path() + QStringLiteral("/SUB/INNER.TXT");
        QCOMPARE(CaseInsensitivePath::resolve(upper, QStringLiteral("/nonexistent"), &found),
                 m_dir.path() + QStringLiteral("/Sub/Inner.TXT"));
        QVERIFY(found);
    }
};

QTEST_GUILESS_MAIN(TestCaseInsensitivePath)
#include "test_caseinsensitivepath.moc"
