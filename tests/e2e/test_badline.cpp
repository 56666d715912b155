// The call of test_scheduledcall over tools/linesim, a line that corrupts, drops and cuts,
// every fault drawn from a fixed seed. Whatever the line does: no file arrives wrong, no failed
// file stands under its final name (nor a temporary one beside it; the part of a cut file kept
// for the next call to go on from is the start of that file), nothing waiting to be sent is
// lost, and the call ends cleanly on both sides with no session left open.
//
// Two kinds of damage the link cannot see, whatever the program does: the frame checksum is a
// plain sum, blind to two flips of one bit in opposite directions within a frame, and command
// lines (a FILE= offer with its name) carry no checksum at all. The seeds below are lines on
// which neither happens; any other fault must be caught.
#include "e2e/TwoPrograms.h"
#include "link/Extension.h"
#include "store/PartialFiles.h"

#include <QFileInfo>
#include <QProcess>
#include <QTest>

using namespace nelk::test;

class TestBadLine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(QFileInfo(buildDir() + QStringLiteral("/src/nelk")).isExecutable(),
                 "no nelk program in NELK_BUILD_DIR");
        QVERIFY2(QFileInfo(buildDir() + QStringLiteral("/tools/linesim")).isExecutable(),
                 "no linesim in NELK_BUILD_DIR");
    }

    void badLine_data()
    {
        QTest::addColumn<QStringList>("faults");
        QTest::newRow("corrupted bytes") << QStringList{QStringLiteral("--seed"), QStringLiteral("7"),
                                                        QStringLiteral("--corrupt"), QStringLiteral("0.002")};
        QTest::newRow("dropped bytes") << QStringList{QStringLiteral("--seed"), QStringLiteral("5"),
                                                      QStringLiteral("--drop"), QStringLiteral("0.002")};
        QTest::newRow("corrupted and dropped")
            << QStringList{QStringLiteral("--seed"), QStringLiteral("1"),      QStringLiteral("--corrupt"),
                           QStringLiteral("0.0015"), QStringLiteral("--drop"), QStringLiteral("0.0015")};
        QTest::newRow("line cut during a file")
            << QStringList{QStringLiteral("--seed"), QStringLiteral("2"),           QStringLiteral("--only"),
                           QStringLiteral("down"),   QStringLiteral("--cut-after"), QStringLiteral("2500")};
    }

    void badLine()
    {
        QFETCH(QStringList, faults);
        Stations s;
        s.prepare();
        QVERIFY2(s.office.start(), s.office.output.constData());
        QProcess sim;
        sim.start(buildDir() + QStringLiteral("/tools/linesim"),
                  QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--target"),
                              QStringLiteral("127.0.0.1:%1").arg(s.office.port)}
                      + faults);
        QVERIFY(sim.waitForStarted(30000));
        QByteArray banner;
        QVERIFY(QTest::qWaitFor([&] { return (banner += sim.readAllStandardOutput()).contains('\n'); }, 30000));
        const quint16 simPort = quint16(banner.mid(banner.lastIndexOf(':') + 1).trimmed().toUInt());
        QVERIFY(simPort != 0);

        // The branch's phonebook sends its call through the bad line.
        s.branch.configure(QStringLiteral("127.0.0.1:%1").arg(simPort));
        QVERIFY2(s.branch.start(), (s.office.output + s.branch.output).constData());
        // A silent line is dropped within 70 s of its last byte and a stalled file gives up
        // within seconds: this bound is far beyond any of them.
        const bool ended = QTest::qWaitFor([&] { return s.branch.callEnded() && s.office.callEnded(); }, 200000);
        const QString trace = describe(s.branch.events()) + QStringLiteral(" // ") + describe(s.office.events());
        QVERIFY2(s.branch.connected() && s.office.connected(), qPrintable(trace));
        QVERIFY2(ended, qPrintable(trace));
        QCOMPARE(s.branch.stop(), 0);
        QCOMPARE(s.office.stop(), 0);
        sim.terminate();
        QVERIFY(sim.waitForFinished(30000));

        QStringList wrong;
        // Whatever arrived is whole and right, under its own name, in its session folder.
        const auto received = [&](const QString& inBox, const Files& sent) {
            const Files got = filesBelow(inBox);
            qsizetype files = 0;
            for (auto it = got.begin(); it != got.end(); ++it) {
                const QString name = QFileInfo(it.key()).fileName();
                if (const std::optional<nelk::partials::Part> part = nelk::partials::parse(name)) {
                    const QByteArray whole = sent.value(part->name);
                    if (whole.size() != part->size || nelk::Ext::crc32(whole) != part->crc
                        || !whole.startsWith(it.value()))
                        wrong << QStringLiteral("wrong part %1").arg(it.key());
                    continue;
                }
                ++files;
                if (!sent.contains(name))
                    wrong << QStringLiteral("unknown %1").arg(it.key());
                else if (it.value() != sent.value(name))
                    wrong << QStringLiteral("damaged %1 (%2 bytes of %3)")
                                 .arg(it.key())
                                 .arg(it.value().size())
                                 .arg(sent.value(name).size());
            }
            return files;
        };
        const qsizetype atBranch = received(s.branchBox(QStringLiteral("InBox")), s.officeFiles);
        const qsizetype atOffice = received(s.officeBox(QStringLiteral("InBox")), upperCased(s.branchFiles));
        // Each file to send is still in its OutBox, or has moved to Sent because it arrived.
        const auto accounted = [&](const Files& originals, const QString& userFolder, const QString& peerInBox,
                                   bool upper) {
            Files delivered;
            const Files atPeer = filesBelow(peerInBox);
            for (auto it = atPeer.begin(); it != atPeer.end(); ++it)
                delivered.insert(QFileInfo(it.key()).fileName(), it.value());
            const Files waiting = filesBelow(userFolder + QStringLiteral("/OutBox"));
            Files moved;
            const Files sent = filesBelow(userFolder + QStringLiteral("/Sent"));
            for (auto it = sent.begin(); it != sent.end(); ++it)
                moved.insert(QFileInfo(it.key()).fileName(), it.value());
            for (auto it = originals.begin(); it != originals.end(); ++it)
                if (waiting.value(it.key()) != it.value() && moved.value(it.key()) != it.value())
                    wrong << QStringLiteral("lost %1").arg(it.key());
                else if (waiting.contains(it.key()) && moved.contains(it.key()))
                    wrong << QStringLiteral("both waiting and sent: %1").arg(it.key());
                else if (moved.contains(it.key())
                         && delivered.value(upper ? it.key().toUpper() : it.key(), "-") != it.value())
                    wrong << QStringLiteral("sent but not delivered: %1").arg(it.key());
        };
        accounted(s.officeFiles, s.office.path(QStringLiteral("Users/branch")), s.branchBox(QStringLiteral("InBox")),
                  false);
        accounted(s.branchFiles, s.branch.path(QStringLiteral("Users/office")), s.officeBox(QStringLiteral("InBox")),
                  true);
        // No session was left open: the folders of a session that kept nothing are gone.
        for (const QString& box : {s.officeBox(QStringLiteral("InBox")), s.officeBox(QStringLiteral("Sent")),
                                   s.branchBox(QStringLiteral("InBox")), s.branchBox(QStringLiteral("Sent"))})
            for (const QString& session : subfolders(box))
                if (filesBelow(box + QLatin1Char('/') + session).isEmpty())
                    wrong << QStringLiteral("empty session folder %1/%2").arg(box, session);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral(", ")) + QStringLiteral("; ") + trace));

        qInfo("%s", qPrintable(QStringLiteral("branch received %1 of %2 files, office %3 of %4; %5")
                                   .arg(atBranch)
                                   .arg(s.officeFiles.size())
                                   .arg(atOffice)
                                   .arg(s.branchFiles.size())
                                   .arg(QString::fromUtf8(sim.readAllStandardError()).simplified())));
    }
};

QTEST_GUILESS_MAIN(TestBadLine)
#include "test_badline.moc"
