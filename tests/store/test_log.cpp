#include "automation/RodiZudedi.h"
#include "store/clsLog.h"
#include "support/TestStation.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace nelk;
using namespace nelk::test;

namespace {

struct LogFixture {
    LogFixture() : log(*ts.station)
    {
        ts.clock->setDateTime(QDateTime(QDate(2026, 12, 1), QTime(23, 59, 58)));
        log.setEnabled(true);
    }
    // Declared before log because members are built in this order: log's constructor needs the
    // station, and log is destroyed first.
    TestStation ts;
    clsLog log;
};

}  // namespace

class TestLog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void lineFormat_data()
    {
        QTest::addColumn<int>("separator");
        QTest::addColumn<QVariantList>("args");
        QTest::addColumn<QString>("line");
        const QString stamp = QStringLiteral("2026.12.01 23:59:58");
        QTest::newRow("status event") << 0
                                      << QVariantList{qint16(4), qint16(3), "LOGON COMPLETE ivan",
                                                      "Удачная аудентификация ivan"}
                                      << stamp + "\t4\t3\tLOGON COMPLETE ivan\tУдачная аудентификация ivan";
        QTest::newRow("empty texts keep their fields")
            << 0 << QVariantList{qint16(13), qint16(0), "", ""} << stamp + "\t13\t0\t\t";
        QTest::newRow("negative number") << 0 << QVariantList{qint16(11), qint16(-1), "x", "y"}
                                         << stamp + "\t11\t-1\tx\ty";
        QTest::newRow("separator ;") << 59 << QVariantList{1, "a"} << stamp + ";1;a";
        QTest::newRow("300 is ignored") << 300 << QVariantList{1, "a"} << stamp + "\t1\ta";
        QTest::newRow("-1 is ignored") << -1 << QVariantList{1, "a"} << stamp + "\t1\ta";
        QTest::newRow("no values") << 0 << QVariantList{} << stamp;
        QTest::newRow("a modem answer's line breaks")
            << 0 << QVariantList{qint16(17), qint16(0), "ERROR RING: \r\nNO CARRIER\r\n", "Ошибка: \r\nNO CARRIER\r\n"}
            << stamp + "\t17\t0\tERROR RING:  NO CARRIER \tОшибка:  NO CARRIER ";
        QTest::newRow("a caller's tab and control bytes") << 0
                                                          << QVariantList{qint16(5), qint16(12),
                                                                          "A\tB\x01\x1b\x7f"
                                                                          "C",
                                                                          "x"}
                                                          << stamp + "\t5\t12\tA B C\tx";
    }

    void lineFormat()
    {
        QFETCH(int, separator);
        QFETCH(QVariantList, args);
        QFETCH(QString, line);
        LogFixture fx;
        fx.log.setWhiteSpaceChr(separator);
        fx.log.WriteString(args);
        fx.log.WriteString(args);
        QCOMPARE(fx.ts.readFile("comm.log"), (line + "\r\n" + line + "\r\n").toUtf8());
    }

    void separatorRules()
    {
        LogFixture fx;
        QCOMPARE(fx.log.WhiteSpaceChr(), qint16(9));
        fx.log.setWhiteSpaceChr(59);
        // 256 must leave 59 alone. Cut to a byte it would be 0, which resets the separator to 9,
        // so this check tells a refusal from a wrap.
        fx.log.setWhiteSpaceChr(256);
        QCOMPARE(fx.log.WhiteSpaceChr(), qint16(59));
        fx.log.setWhiteSpaceChr(0);
        QCOMPARE(fx.log.WhiteSpaceChr(), qint16(9));
    }

    void disabledTouchesNothing()
    {
        LogFixture fx;
        fx.log.setEnabled(false);
        QVERIFY(!fx.log.WriteString({1, 2}));
        QVERIFY(!QFile::exists(fx.ts.path("comm.log")));
        // Clear also returns false when there is no file, so one is planted to show that a
        // disabled log leaves it untouched.
        fx.ts.writeFile("comm.log", "old\r\n");
        QVERIFY(!fx.log.Clear());
        QCOMPARE(fx.ts.readFile("comm.log"), QByteArray("old\r\n"));
    }

    void fileNameRules()
    {
        LogFixture fx;
        QCOMPARE(fx.log.FileName(), fx.ts.path("comm.log"));
        // A path is taken only if the file exists; a missing or blank one leaves the former name
        // in force. That is why other.log is created empty below before it is chosen.
        fx.log.setFileName(fx.ts.path("missing.log"));
        QCOMPARE(fx.log.FileName(), fx.ts.path("comm.log"));
        fx.log.setFileName(QStringLiteral("   "));
        QCOMPARE(fx.log.FileName(), fx.ts.path("comm.log"));

        fx.ts.writeFile("other.log", "");
        fx.log.setFileName(fx.ts.path("other.log"));
        QCOMPARE(fx.log.FileName(), fx.ts.path("other.log"));
        fx.log.WriteString({1});
        QCOMPARE(fx.ts.readFile("other.log"), QByteArray("2026.12.01 23:59:58\t1\r\n"));
        QVERIFY(!QFile::exists(fx.ts.path("comm.log")));
    }

    void clear()
    {
        LogFixture fx;
        QVERIFY(!fx.log.Clear());  // nothing to delete
        fx.log.WriteString({1});
        QVERIFY(fx.log.Clear());
        QVERIFY(!QFile::exists(fx.ts.path("comm.log")));
        fx.log.WriteString({2});
        QCOMPARE(fx.ts.readFile("comm.log"), QByteArray("2026.12.01 23:59:58\t2\r\n"));
    }

    // Twenty lines of 26 bytes each ("yyyy.mm.dd hh:mm:ss", Tab, four digits, CR LF), one a
    // second on the manual clock. The files from <log>.<keep> down to <log> must hold the last
    // lines in order, whole, perFile to a file, and no file past keep may exist.
    void rotation_data()
    {
        QTest::addColumn<qint64>("maxSize");
        QTest::addColumn<int>("keep");
        QTest::addColumn<int>("perFile");
        QTest::newRow("two lines fill a file exactly") << qint64(52) << 3 << 2;
        QTest::newRow("one byte short of two lines") << qint64(51) << 3 << 1;
        QTest::newRow("room for two and a half") << qint64(70) << 2 << 2;
        QTest::newRow("a line longer than the size is kept whole") << qint64(10) << 4 << 1;
        QTest::newRow("keep none: the full log is dropped") << qint64(100) << 0 << 3;
        QTest::newRow("more room to keep than lines") << qint64(130) << 9 << 5;
        QTest::newRow("size 0 never rotates") << qint64(0) << 5 << 20;
    }
    void rotation()
    {
        QFETCH(qint64, maxSize);
        QFETCH(int, keep);
        QFETCH(int, perFile);
        LogFixture fx;
        fx.log.setMaxSize(maxSize);
        fx.log.setKeep(keep);
        fx.log.setKeepDays(0);  // age has its own test
        const int total = 20;
        QList<QByteArray> written;
        for (int i = 1; i <= total; ++i) {
            fx.ts.clock->advance(1000);
            fx.log.WriteString({QStringLiteral("%1").arg(i, 4, 10, QLatin1Char('0'))});
            written << fx.ts.clock->now().toString(QStringLiteral("yyyy.MM.dd HH:mm:ss")).toLatin1() + "\t"
                           + QByteArray::number(i).rightJustified(4, '0') + "\r\n";
        }
        // Line i (from 0) lies in file i / perFile, counted from the oldest.
        const int files = (total + perFile - 1) / perFile;
        const int kept = qMin(files, keep + 1);
        QStringList names;
        for (int n = kept - 1; n >= 1; --n)
            names << QStringLiteral("comm.log.%1").arg(n);
        names << QStringLiteral("comm.log");
        for (int f = 0; f < kept; ++f) {
            const int first = (files - kept + f) * perFile;
            QByteArray expected;
            for (int i = first; i < qMin(first + perFile, total); ++i)
                expected += written[i];
            QCOMPARE(fx.ts.readFile(names[f]), expected);
        }
        QVERIFY(!QFile::exists(fx.ts.path(QStringLiteral("comm.log.%1").arg(kept))));
    }

    // A rotation that cannot move the full log (its old name would be too long for the file
    // system) keeps the line in the full log rather than lose it.
    void rotationThatFailsStillWrites()
    {
        LogFixture fx;
        fx.log.setMaxSize(30);
        fx.log.setKeep(1);
        const QString name = fx.ts.path(QString(254, QLatin1Char('L')));
        fx.ts.writeFile(QString(254, QLatin1Char('L')), QByteArray());
        fx.log.setFileName(name);
        QCOMPARE(fx.log.FileName(), name);
        fx.log.WriteString({1});
        QVERIFY(fx.log.WriteString({2}));
        QFile f(name);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("2026.12.01 23:59:58\t1\r\n2026.12.01 23:59:58\t2\r\n"));
    }

    // Rotated logs younger than KeepDays (by their last line) are never removed, however many
    // rotations a flood of lines makes; past that age the ones beyond Keep go, oldest first.
    void youngLogsSurviveRotation_data()
    {
        QTest::addColumn<int>("keep");
        QTest::addColumn<int>("keepDays");
        QTest::addColumn<int>("oldAgeDays");  // the age of the rotated logs already there
        QTest::addColumn<int>("survivors");   // of the three old ones
        QTest::newRow("young: all kept past Keep") << 1 << 30 << 2 << 3;
        QTest::newRow("old: only Keep") << 1 << 30 << 31 << 0;
        QTest::newRow("keep none, young") << 0 << 30 << 1 << 3;
        QTest::newRow("age ignored") << 1 << 0 << 1 << 0;
    }
    void youngLogsSurviveRotation()
    {
        QFETCH(int, keep);
        QFETCH(int, keepDays);
        QFETCH(int, oldAgeDays);
        QFETCH(int, survivors);
        LogFixture fx;
        fx.log.setMaxSize(30);
        fx.log.setKeep(keep);
        fx.log.setKeepDays(keepDays);
        // Three rotated logs from earlier, oldest at the highest number.
        for (int n = 1; n <= 3; ++n) {
            fx.ts.writeFile(QStringLiteral("comm.log.%1").arg(n), "old " + QByteArray::number(n) + "\r\n");
            QFile f(fx.ts.path(QStringLiteral("comm.log.%1").arg(n)));
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(
                f.setFileTime(fx.ts.clock->now().addDays(-oldAgeDays).addSecs(-n), QFileDevice::FileModificationTime));
        }
        fx.ts.writeFile(QStringLiteral("comm.log"), "full log of today's lines\r\n");
        fx.log.WriteString({1});
        // The full log became .1 (it is young); the old ones moved up to .2 ... .4.
        QCOMPARE(fx.ts.readFile("comm.log"), QByteArray("2026.12.01 23:59:58\t1\r\n"));
        if (keep > 0 || keepDays > 0)
            QCOMPARE(fx.ts.readFile("comm.log.1"), QByteArray("full log of today's lines\r\n"));
        int left = 0;
        for (int n = 2; n <= 4; ++n) {
            const QByteArray kept = fx.ts.readFile(QStringLiteral("comm.log.%1").arg(n));
            if (!kept.isEmpty()) {
                QCOMPARE(kept, "old " + QByteArray::number(n - 1) + "\r\n");
                ++left;
            }
        }
        QCOMPARE(left, survivors);
        QVERIFY(!QFile::exists(fx.ts.path("comm.log.5")));
    }

    // A log that cannot be written reports once per line: the report's own status event does
    // not try the log again.
    void failingLogReportsOncePerLine()
    {
        LogFixture fx;
        RodiZudedi& rodi = fx.ts.station->rodi();
        rodi.setEnabledEvents(true);
        rodi.setExtCourel(&fx.ts.messenger);
        rodi.LogFile().setEnabled(true);
        QVERIFY(QDir().mkpath(fx.ts.path("comm.log")));

        rodi.RaiseEventChangeStatus(StatusTypes::Connect, 4, QStringLiteral("Connect"),
                                    QStringLiteral("Установлена связь"));
        rodi.RaiseEventChangeStatus(StatusTypes::Disconnect, 5, QStringLiteral("Disconnect"),
                                    QStringLiteral("Связь потеряна"));
        const auto& ev = fx.ts.messenger.events;
        QCOMPARE(ev.size(), size_t(4));
        QCOMPARE(ev[0].type, qint16(3));
        QCOMPARE(ev[1].type, qint16(11));
        QCOMPARE(ev[1].number, qint16(52));
        QCOMPARE(ev[1].descrRu, QStringLiteral("Ошибка сохранения: нет доступа к log-файлу"));
        QCOMPARE(ev[2].type, qint16(10));
        QCOMPARE(ev[3].number, qint16(52));
        QCOMPARE(rodi.LastErrMsg(), QStringLiteral("Ошибка сохранения: нет доступа к log-файлу"));
    }

    void failingFolderReportsItsNumber()
    {
        LogFixture fx;
        fx.ts.station->rodi().setEnabledMessages(true);
        // The file must exist for setFileName to accept it, so the folder is removed only
        // afterwards. Messages are enabled here instead of events, and the failure shows up as a
        // dialog text with its number, 76.
        fx.ts.writeFile("sub/x.log", "");
        fx.log.setFileName(fx.ts.path("sub/x.log"));
        QVERIFY(QDir(fx.ts.path("sub")).removeRecursively());
        QVERIFY(!fx.log.WriteString({1}));
        QCOMPARE(fx.ts.dialogs->messageTexts(),
                 QStringList{QStringLiteral("Ошибка сохранения log-файлa: (76)Path not found")});
    }
};

QTEST_GUILESS_MAIN(TestLog)
#include "test_log.moc"
