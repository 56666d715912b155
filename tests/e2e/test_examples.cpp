// The example program folders of the quick start, as shipped: the branch, started, calls the
// office at once and each gets the other's OutBox file. Only the two line addresses are moved
// to ports the system picks, so parallel tests (and a station on the default port) never meet them.
#include "e2e/TwoPrograms.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QTcpServer>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace nelk::test;

namespace {

QString examples()
{
    return qEnvironmentVariable("NELK_SOURCE_DIR") + QStringLiteral("/examples");
}

bool copyTree(const QString& from, const QString& to)
{
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(source);
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile::remove(target);
        if (!QFile::copy(source, target))
            return false;
    }
    return true;
}

QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every file in the session folders of a user's box, by name.
Files sessionFiles(const QString& box)
{
    Files files;
    for (const QString& session : subfolders(box))
        for (const QString& name : QDir(box + QLatin1Char('/') + session).entryList(QDir::Files))
            files.insert(name, read(box + QLatin1Char('/') + session + QLatin1Char('/') + name));
    return files;
}

}  // namespace

// Two loopback ports free now, for stations that must know each other's line before either starts.
QList<quint16> freePorts(int count)
{
    QList<std::shared_ptr<QTcpServer>> probes;
    QList<quint16> ports;
    for (int i = 0; i < count; ++i) {
        auto probe = std::make_shared<QTcpServer>();
        if (!probe->listen(QHostAddress::LocalHost, 0))
            return {};
        ports << probe->serverPort();
        probes << probe;
    }
    return ports;
}

class TestExamples : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void theBranchCallsTheOfficeAndBothGetTheirFile()
    {
        Nelk office(QStringLiteral("office"));
        Nelk branch(QStringLiteral("branch"));
        QVERIFY(copyTree(examples() + QStringLiteral("/office"), office.home.path()));
        QVERIFY(copyTree(examples() + QStringLiteral("/branch"), branch.home.path()));
        // Each takes a line the system picks; the branch dials the one the office took, and
        // the office's entry for the branch leads nowhere (the office never dials).
        const auto relocate = [&](Nelk& station, const QByteArray& own, const QByteArray& peer,
                                  const QByteArray& peerLine) {
            QByteArray ini = read(station.path(QStringLiteral("NELK.ini")));
            QVERIFY(ini.contains(own) && ini.contains(peer));
            station.write(QStringLiteral("NELK.ini"), ini.replace(own, "127.0.0.1:0").replace(peer, peerLine));
        };
        relocate(office, "127.0.0.1:7460", "127.0.0.1:7461", "127.0.0.1:1");
        const QByteArray priceList = read(office.path(QStringLiteral("Users/branch/OutBox/price-list.txt")));
        const QByteArray report = read(branch.path(QStringLiteral("Users/office/OutBox/daily-report.txt")));
        QVERIFY(!priceList.isEmpty() && !report.isEmpty());

        QVERIFY2(office.start(), office.output.constData());
        relocate(branch, "127.0.0.1:7461", "127.0.0.1:7460", "127.0.0.1:" + QByteArray::number(office.port));
        QVERIFY2(branch.start(), branch.output.constData());
        QVERIFY2(QTest::qWaitFor([&] { return branch.callEnded() && office.callEnded(); }, 120000),
                 qPrintable(describe(branch.events()) + QStringLiteral("\n") + describe(office.events())));
        QCOMPARE(branch.stop(), 0);
        QCOMPARE(office.stop(), 0);

        QCOMPARE(sessionFiles(branch.path(QStringLiteral("Users/office/InBox"))),
                 (Files{{"price-list.txt", priceList}}));
        QCOMPARE(sessionFiles(office.path(QStringLiteral("Users/branch/InBox"))),
                 (Files{{"DAILY-REPORT.TXT", report}}));
        QCOMPARE(sessionFiles(office.path(QStringLiteral("Users/branch/Sent"))).keys(),
                 QStringList{QStringLiteral("price-list.txt")});
        QCOMPARE(sessionFiles(branch.path(QStringLiteral("Users/office/Sent"))).keys(),
                 QStringList{QStringLiteral("daily-report.txt")});
        // The due task was fulfilled: a second start would not call again.
        QVERIFY(!read(branch.path(QStringLiteral("TASKS.ini"))).contains("TaskType"));
    }

    // The branch's task asks the office to call back (TaskType=1): the office hangs up, calls
    // the branch at once on its phone-book number, and the exchange runs with the roles
    // turned. Both lines end, and the task is done.
    void theBranchAsksForACallBackAndBothGetTheirFile()
    {
        Nelk office(QStringLiteral("office"));
        Nelk branch(QStringLiteral("branch"));
        QVERIFY(copyTree(examples() + QStringLiteral("/office"), office.home.path()));
        QVERIFY(copyTree(examples() + QStringLiteral("/branch"), branch.home.path()));
        const QList<quint16> ports = freePorts(2);
        QCOMPARE(ports.size(), 2);
        const QByteArray officeLine = "127.0.0.1:" + QByteArray::number(ports[0]);
        const QByteArray branchLine = "127.0.0.1:" + QByteArray::number(ports[1]);
        for (Nelk* station : {&office, &branch}) {
            QByteArray ini = read(station->path(QStringLiteral("NELK.ini")));
            QVERIFY(ini.contains("127.0.0.1:7460") && ini.contains("127.0.0.1:7461"));
            station->write(QStringLiteral("NELK.ini"),
                           ini.replace("127.0.0.1:7460", officeLine).replace("127.0.0.1:7461", branchLine));
        }
        QByteArray tasks = read(branch.path(QStringLiteral("TASKS.ini")));
        QVERIFY(tasks.contains("TaskType=0"));
        branch.write(QStringLiteral("TASKS.ini"), tasks.replace("TaskType=0", "TaskType=1"));
        const QByteArray priceList = read(office.path(QStringLiteral("Users/branch/OutBox/price-list.txt")));
        const QByteArray report = read(branch.path(QStringLiteral("Users/office/OutBox/daily-report.txt")));

        QVERIFY2(office.start(), office.output.constData());
        QVERIFY2(branch.start(), branch.output.constData());
        // Two calls on each side: the request, then the call-back with its exchange.
        const auto twoCallsEnded = [](const Nelk& n) {
            const QList<Event> e = n.events();
            return std::count_if(e.begin(), e.end(),
                                 [](const Event& x) { return x.is(3, 4, QStringLiteral("Connect")); })
                       == 2
                   && n.callEnded();
        };
        QVERIFY2(QTest::qWaitFor([&] { return twoCallsEnded(branch) && twoCallsEnded(office); }, 120000),
                 qPrintable(describe(branch.events()) + QStringLiteral("\n") + describe(office.events())));
        QCOMPARE(inOrder(branch.events(), {{15, 1, QStringLiteral("CALLBACK")},
                                           {10, 5, QStringLiteral("Disconnect")},
                                           {3, 4, QStringLiteral("Connect")},
                                           {4, 3, QStringLiteral("LOGON COMPLETE branch")}}),
                 QString());
        QCOMPARE(inOrder(office.events(), {{15, 0, QStringLiteral("CALLBACK")},
                                           {17, 1, QStringLiteral("RING branch")},
                                           {3, 4, QStringLiteral("Connect")},
                                           {13, 0, QStringLiteral("COMPLETE")}}),
                 QString());
        QCOMPARE(branch.stop(), 0);
        QCOMPARE(office.stop(), 0);

        // The office called, so it fetched the branch's file under its own name and the branch
        // stored the office's one as a server does.
        QCOMPARE(sessionFiles(office.path(QStringLiteral("Users/branch/InBox"))),
                 (Files{{"daily-report.txt", report}}));
        QCOMPARE(sessionFiles(branch.path(QStringLiteral("Users/office/InBox"))),
                 (Files{{"PRICE-LIST.TXT", priceList}}));
        QVERIFY(!read(branch.path(QStringLiteral("TASKS.ini"))).contains("TaskType"));
        QVERIFY(!read(office.path(QStringLiteral("TASKS.ini"))).contains("TaskType"));
    }
};

QTEST_GUILESS_MAIN(TestExamples)
#include "test_examples.moc"
