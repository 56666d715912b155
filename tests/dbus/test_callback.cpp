// A call-back asked for over the bus: the branch's CheckConnection(False, False, True, False)
// logs on to the office and asks it to call back; it answers True once the office has hung up
// on the request, and the office's call-back then exchanges both OutBoxes.
#include "../e2e/TwoPrograms.h"
#include "BusClient.h"

#include <QDBusConnection>
#include <QHostAddress>
#include <QTcpServer>

#include <memory>

using namespace nelk::test;

namespace {

const QString kRoot = QStringLiteral("/RodiZudedi");
const QString kRodi = QStringLiteral("org.nelk.RodiZudedi");

// Loopback ports free now, for stations that must know each other's line before either starts.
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

int connects(const Nelk& n)
{
    const QList<Event> e = n.events();
    return int(std::count_if(e.begin(), e.end(), [](const Event& x) { return x.is(3, 4, QStringLiteral("Connect")); }));
}

}  // namespace

class TestCallBack : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void checkConnectionAsksForACallBack()
    {
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        Stations st;
        st.office.configure();
        st.branch.configure();
        st.office.knowUser(QStringLiteral("branch"), QStringLiteral("branch"));
        st.branch.knowUser(QStringLiteral("office"), QStringLiteral("office"));
        for (auto it = st.officeFiles.begin(); it != st.officeFiles.end(); ++it)
            st.office.write(QStringLiteral("Users/branch/OutBox/") + it.key(), it.value());
        for (auto it = st.branchFiles.begin(); it != st.branchFiles.end(); ++it)
            st.branch.write(QStringLiteral("Users/office/OutBox/") + it.key(), it.value());
        const QList<quint16> ports = freePorts(2);
        QCOMPARE(ports.size(), 2);
        const auto place = [](Nelk& station, quint16 own, const QString& peer, quint16 peerPort) {
            QFile f(station.path(QStringLiteral("NELK.ini")));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QByteArray ini = f.readAll().replace("Listen=127.0.0.1:0", "Listen=127.0.0.1:" + QByteArray::number(own));
            f.close();
            ini += crlf(QStringLiteral("[Phonebook]\n%1=127.0.0.1:%2\n").arg(peer).arg(peerPort));
            station.write(QStringLiteral("NELK.ini"), ini);
        };
        place(st.office, ports[0], QStringLiteral("branch"), ports[1]);
        place(st.branch, ports[1], QStringLiteral("office"), ports[0]);
        QVERIFY2(st.office.start(), st.office.output.constData());
        QVERIFY2(st.branch.start(), st.branch.output.constData());
        const Bus branch{st.branch.service};

        QCOMPARE(branch.value(QStringLiteral("/RodiZudedi/UserData"),
                              QStringLiteral("org.nelk.UserData.AssignCurrentUser"),
                              {n(0), QStringLiteral("branch"), true}),
                 QVariant(true));
        QCOMPARE(branch.value(kRoot, kRodi + QStringLiteral(".CheckConnection"), {false, false, true, false}),
                 QVariant(true));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return connects(st.branch) == 2 && st.branch.callEnded() && connects(st.office) == 2
                                && st.office.callEnded();
                     },
                     120000),
                 qPrintable(describe(st.branch.events()) + QStringLiteral("\n") + describe(st.office.events())));
        QCOMPARE(inOrder(st.branch.events(), {{15, 1, QStringLiteral("CALLBACK")},
                                              {10, 5, QStringLiteral("Disconnect")},
                                              {3, 4, QStringLiteral("Connect")},
                                              {4, 3, QStringLiteral("LOGON COMPLETE branch")},
                                              {5, 12, QStringLiteral("END")}}),
                 QString());
        QCOMPARE(st.branch.stop(), 0);
        QCOMPARE(st.office.stop(), 0);

        Files atOffice;
        for (const QString& session : subfolders(st.officeBox(QStringLiteral("InBox"))))
            atOffice.insert(filesBelow(st.officeBox(QStringLiteral("InBox/") + session)));
        QCOMPARE(upperCased(atOffice), upperCased(st.branchFiles));
        Files atBranch;
        for (const QString& session : subfolders(st.branchBox(QStringLiteral("InBox"))))
            atBranch.insert(filesBelow(st.branchBox(QStringLiteral("InBox/") + session)));
        QCOMPARE(upperCased(atBranch), upperCased(st.officeFiles));
    }
};

QTEST_GUILESS_MAIN(TestCallBack)
#include "test_callback.moc"
