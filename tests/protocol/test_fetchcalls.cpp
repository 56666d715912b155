// Calls one after another between two stations, each fetching what waits with ReceiveFiles:
// every file the receiver stored leaves the sender's OutBox in the call that moved it, and the
// fetch reports success for it, also when an earlier call of the same second holds the
// session folder's name.
#include "automation/RodiZudedi.h"
#include "link/Station.h"
#include "store/Sessions.h"
#include "support/StationPair.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <algorithm>

using namespace nelk;
using namespace nelk::test;

class TestFetchCalls : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyStoredFileLeavesTheOutBox_data()
    {
        QTest::addColumn<bool>("secondCallOfItsSecond");
        QTest::newRow("a second of its own") << false;
        QTest::newRow("a second that an earlier call holds") << true;
    }
    void everyStoredFileLeavesTheOutBox()
    {
        QFETCH(bool, secondCallOfItsSecond);
        StationPair pair;
        const QString serverUser = pair.userFolder(pair.server);
        const QString clientUser = pair.userFolder(pair.client);
        const auto callOver = [&] { return !pair.client.st().LinkSession && !pair.server.st().LinkSession; };
        for (int n = 0; n < 3; ++n) {
            if (secondCallOfItsSecond) {
                // Each side's folders of the coming seconds already hold an earlier session's file.
                const QDateTime now = pair.clock.now();
                for (int s = 0; s < 120; ++s) {
                    const QString name = Sessions::GetFolderNameFromDate(now.addSecs(s));
                    for (const QString& folder : {serverUser + QStringLiteral("/Sent/") + name,
                                                  clientUser + QStringLiteral("/InBox/") + name}) {
                        QVERIFY(QDir().mkpath(folder));
                        QFile earlier(folder + QStringLiteral("/earlier.bin"));
                        QVERIFY(earlier.open(QIODevice::WriteOnly));
                    }
                }
            }
            const QString name = QStringLiteral("c%1.bin").arg(n);
            const QByteArray file = pair.putInOutbox(pair.server, name, 1024 + n);
            for (PairStation* side : {&pair.client, &pair.server})
                side->messenger.events.clear();
            QVERIFY2(pair.client.st().rodi().ReceiveFiles(true), qPrintable(pair.client.events().join(u'\n')));
            QVERIFY(pair.pumpUntil(callOver));
            QCOMPARE(QDir(serverUser + QStringLiteral("/OutBox")).entryList(QDir::Files), QStringList());
            // The one copy stored is in the client's InBox, the one copy sent in the server's Sent.
            for (const QString& box : {clientUser + QStringLiteral("/InBox"), serverUser + QStringLiteral("/Sent")}) {
                int copies = 0;
                for (const QString& session : QDir(box).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                    QFile f(box + u'/' + session + u'/' + name);
                    if (f.open(QIODevice::ReadOnly)) {
                        QCOMPARE(f.readAll(), file);
                        ++copies;
                    }
                }
                QCOMPARE(copies, 1);
            }
        }
    }

    // The server missed the last acknowledgement of a file the client stored: the next fetch
    // gets it answered at its end, not stored again, and that fetch has what it asked for.
    void fileStoredInAnEarlierCallIsFetched()
    {
        StationPair pair;
        const QString outbox = pair.userFolder(pair.server) + QStringLiteral("/OutBox/again.bin");
        const auto callOver = [&] { return !pair.client.st().LinkSession && !pair.server.st().LinkSession; };
        const QByteArray file = pair.putInOutbox(pair.server, QStringLiteral("again.bin"), 3000);
        QVERIFY(pair.client.st().rodi().ReceiveFiles(true));
        QVERIFY(pair.pumpUntil(callOver));
        QVERIFY(!QFileInfo::exists(outbox));
        {
            QFile back(outbox);
            QVERIFY(back.open(QIODevice::WriteOnly) && back.write(file) == file.size());
        }
        for (PairStation* side : {&pair.client, &pair.server})
            side->messenger.events.clear();

        QVERIFY2(pair.client.st().rodi().ReceiveFiles(true), qPrintable(pair.client.events().join(u'\n')));
        QVERIFY(pair.pumpUntil(callOver));
        const QStringList events = pair.client.events();
        QVERIFY(events.contains(QStringLiteral("ALREADY RECEIVED: again.bin OF 3000 BYTES")));
        // Counted as the sender counts it: crossed, with no byte moved.
        QVERIFY2(std::any_of(events.begin(), events.end(),
                             [](const QString& e) {
                                 return e.startsWith(QStringLiteral("FILE RECEIVED: again.bin|"))
                                        && e.contains(QStringLiteral("|BYTES=0|"))
                                        && e.contains(QStringLiteral("|RESUMED=3000"));
                             }),
                 qPrintable(events.join(u'\n')));
        QVERIFY(!QFileInfo::exists(outbox));
    }
};

QTEST_GUILESS_MAIN(TestFetchCalls)
#include "test_fetchcalls.moc"
