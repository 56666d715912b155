// The usual call between two programs: a scheduled Ring task on the branch calls the office,
// both OutBoxes cross, both programs end on SIGTERM with exit code 0.
#include "e2e/TwoPrograms.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace nelk::test;

class TestScheduledCall : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(QFileInfo(buildDir() + QStringLiteral("/src/nelk")).isExecutable(),
                 "no nelk program in NELK_BUILD_DIR");
    }

    void exchangeOnAGoodLine()
    {
        Stations s;
        s.prepare();
        QVERIFY2(s.start(), (s.office.output + s.branch.output).constData());
        QVERIFY2(QTest::qWaitFor([&] { return s.branch.callEnded() && s.office.callEnded(); }, 180000),
                 qPrintable(describe(s.branch.events()) + " // " + describe(s.office.events())));
        QCOMPARE(s.branch.stop(), 0);
        QCOMPARE(s.office.stop(), 0);

        // What each side logged, in order.
        QList<Event> branchWants{{16, 0, QStringLiteral("TASK: ")},
                                 {17, 1, QStringLiteral("RING branch(office)")},
                                 {3, 4, QStringLiteral("Connect")},
                                 {4, 3, QStringLiteral("LOGON COMPLETE")}};
        for (auto it = s.officeFiles.begin(); it != s.officeFiles.end(); ++it)
            branchWants.append({8, 1, QStringLiteral("FILE=%1|SIZE=%2").arg(it.key()).arg(it.value().size())});
        for (auto it = s.branchFiles.begin(); it != s.branchFiles.end(); ++it)
            branchWants.append(
                {6, 0, QStringLiteral("SEND FILE: %1|SIZE=%2").arg(it.key().toUpper()).arg(it.value().size())});
        branchWants << Event{13, 0, QStringLiteral("COMPLETE")} << Event{0, 0, QStringLiteral("STOP PORT")};
        const QList<Event> atBranch = s.branch.events();
        QString missing = inOrder(atBranch, branchWants);
        QVERIFY2(missing.isEmpty(), qPrintable(missing + " in " + describe(atBranch)));

        QList<Event> officeWants{{3, 4, QStringLiteral("Connect")},
                                 {4, 1, QStringLiteral("USERNAME: branch")},
                                 {4, 2, QStringLiteral("PASSWORD: *")},
                                 {4, 3, QStringLiteral("LOGON COMPLETE branch")},
                                 {9, 3, QStringLiteral("GETALLFILES")}};
        for (auto it = s.branchFiles.begin(); it != s.branchFiles.end(); ++it)
            officeWants.append(
                {9, 2, QStringLiteral("FILE=%1|SIZE=%2").arg(it.key().toUpper()).arg(it.value().size())});
        officeWants << Event{10, 5, QStringLiteral("Disconnect")};
        const QList<Event> atOffice = s.office.events();
        missing = inOrder(atOffice, officeWants);
        QVERIFY2(missing.isEmpty(), qPrintable(missing + " in " + describe(atOffice)));
        // A clean call ends clean on both sides: one hang-up, nothing taken for a failed dial.
        for (const QList<Event>* events : {&atBranch, &atOffice}) {
            int stops = 0;
            for (const Event& e : *events) {
                QVERIFY2(e.type != 11, qPrintable(e.text));
                QVERIFY2(!e.text.startsWith(QLatin1String("ERROR RING")), qPrintable(e.text));
                stops += e.is(0, 0, QStringLiteral("STOP PORT"));
            }
            QVERIFY2(stops <= 1, qPrintable(describe(*events)));
        }

        // The password reached no log and no screen.
        for (const QByteArray& seen : {s.office.log(), s.branch.log(), s.office.output, s.branch.output})
            QVERIFY(!seen.contains(kPassword));

        // One session on each side: what came in is in its InBox folder, what went out has
        // moved from the OutBox into its Sent folder; the office keeps uploads upper-cased.
        for (const QString& box : {QStringLiteral("InBox"), QStringLiteral("Sent")}) {
            QCOMPARE(subfolders(s.officeBox(box)).size(), 1);
            QCOMPARE(subfolders(s.branchBox(box)).size(), 1);
        }
        const auto session = [](const QString& box) { return box + QLatin1Char('/') + subfolders(box).value(0); };
        QCOMPARE(filesBelow(session(s.branchBox(QStringLiteral("InBox")))), s.officeFiles);
        QCOMPARE(filesBelow(session(s.officeBox(QStringLiteral("InBox")))), upperCased(s.branchFiles));
        QCOMPARE(filesBelow(session(s.officeBox(QStringLiteral("Sent")))), s.officeFiles);
        QCOMPARE(filesBelow(session(s.branchBox(QStringLiteral("Sent")))), s.branchFiles);
        QCOMPARE(filesBelow(s.officeBox(QStringLiteral("OutBox"))), Files());
        QCOMPARE(filesBelow(s.branchBox(QStringLiteral("OutBox"))), Files());

        // The task is done: it is not stored to run again.
        QFile tasks(s.branch.path(QStringLiteral("TASKS.ini")));
        QVERIFY(tasks.open(QIODevice::ReadOnly));
        QVERIFY(!tasks.readAll().contains("Parameter=branch"));
    }
};

QTEST_GUILESS_MAIN(TestScheduledCall)
#include "test_scheduledcall.moc"
