// A connected call in which nothing happens ends, on the manual clock, whatever state holds the
// carrier: the answering side before and after the logon, the calling side waiting for the
// server's prompts, also when the peer keeps the line busy with line ends and never logs on
// (two stations waiting for each other's prompt answer each other's CR). Each ends with the
// hang-up, the Disconnect event and the carrier-loss steps, 60 to 70 seconds after the last
// thing that moved the call on.
#include "automation/RodiZudedi.h"
#include "e2e/AnsweredCall.h"
#include "link/clsTimer.h"
#include "store/Status.h"

#include <QTcpServer>

#include <algorithm>

using namespace nelk;
using namespace nelk::test;

namespace {

struct SilentCall : AnsweredCall {
    SilentCall()
    {
        st().rodi().setExtCourel(&t.messenger);
        st().rodi().setEnabledEvents(true);
        st().InactivityTimer().start(Station::InactivityTimerInterval);
    }
    int disconnects() const
    {
        return int(std::count_if(t.messenger.events.begin(), t.messenger.events.end(),
                                 [](const RecordingMessenger::Event& e) { return e.type == StatusTypes::Disconnect; }));
    }
};

}  // namespace

class TestSilentCalls : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void answeringSideEnds_data()
    {
        QTest::addColumn<bool>("loggedOn");
        QTest::addColumn<bool>("lineEnds");  // the caller sends a CR every 15 s
        QTest::newRow("silent before the logon") << false << false;
        QTest::newRow("silent after the logon") << true << false;
        QTest::newRow("line ends before the logon") << false << true;
    }

    void answeringSideEnds()
    {
        QFETCH(bool, loggedOn);
        QFETCH(bool, lineEnds);
        SilentCall c;
        c.st().settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Security"),
                                       QStringLiteral("LogonFailDelay"), QStringLiteral("0"));
        if (loggedOn)
            QVERIFY(!c.logOn().isEmpty());
        else
            QVERIFY(c.ring());
        const qint64 from = c.t.clock->elapsedMs();
        qint64 lastLineEnd = from;
        const bool ended = c.caller.pumpUntil(
            [&] {
                if (lineEnds && c.t.clock->elapsedMs() - lastLineEnd >= 15000) {
                    lastLineEnd = c.t.clock->elapsedMs();
                    c.caller.write("\r");
                }
                return !c.caller.connected() && !c.st().LinkSession;
            },
            200000);
        QVERIFY(ended);
        const qint64 took = c.t.clock->elapsedMs() - from;
        QVERIFY2(took >= 60000 - Station::InactivityTimerInterval && took <= 70000 + 2000,
                 qPrintable(QString::number(took)));
        QVERIFY(c.caller.pending().contains("INACTIVITY_TIMEOUT"));
        QCOMPARE(c.disconnects(), 1);
    }

    // The calling side, connected to a server that never prompts: silent, or answering each
    // CR with a line end of its own, as a NELK server waiting for the name echoes one.
    void callingSideEnds_data()
    {
        QTest::addColumn<bool>("answersLineEnds");
        QTest::newRow("server silent") << false;
        QTest::newRow("server answers every CR") << true;
    }

    void callingSideEnds()
    {
        QFETCH(bool, answersLineEnds);
        SilentCall c;
        QTcpServer far;
        QVERIFY(far.listen(QHostAddress::LocalHost, 0));
        c.st().userData().Add(3, QStringLiteral("far"), QStringLiteral("pw"), QString(),
                              QStringLiteral("127.0.0.1:%1").arg(far.serverPort()));
        c.st().userData().AssignCurrentUser(3, QString(), true);
        c.st().userData().currentUserPeek()->Ring(true, true, false, true);
        QVERIFY(c.caller.pumpUntil([&] { return far.hasPendingConnections(); }));
        QTcpSocket* line = far.nextPendingConnection();
        line->write("CONNECT 9600\r\n");
        QVERIFY(c.caller.pumpUntil([&] { return c.st().LinkSession != nullptr; }));
        const qint64 from = c.t.clock->elapsedMs();
        QByteArray heard;
        const bool ended = c.caller.pumpUntil(
            [&] {
                const QByteArray now = line->readAll();
                heard += now;
                if (answersLineEnds && now.contains('\r'))
                    line->write("\r\n");
                return !c.st().LinkSession && line->state() != QAbstractSocket::ConnectedState;
            },
            200000);
        QVERIFY2(ended, heard.constData());
        const qint64 took = c.t.clock->elapsedMs() - from;
        QVERIFY2(took >= 60000 - Station::InactivityTimerInterval && took <= 70000 + 2000,
                 qPrintable(QString::number(took)));
        QVERIFY(heard.contains("INACTIVITY_TIMEOUT"));
        QCOMPARE(c.disconnects(), 1);
    }
};

QTEST_GUILESS_MAIN(TestSilentCalls)
#include "test_silentcalls.moc"
