// A running nelk and plain TCP callers one after another on its virtual modem: however the
// first call ended (dropped while logged on, dropped in the middle of the logon, or ended
// with END) and however soon the next caller comes (at once or up to two seconds later),
// the next caller meets the banner and "USER:", never a prompt of the first call, its
// session or its user's files.
#include "e2e/TwoPrograms.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace nelk::test;

namespace {

// One caller with nothing but TCP.
struct Caller {
    QTcpSocket sock;
    QByteArray in;

    bool dial(quint16 port)
    {
        sock.connectToHost(QHostAddress::LocalHost, port);
        return sock.waitForConnected(10000);
    }
    // Everything up to and including text, read within ms; empty when it did not come.
    QByteArray take(const QByteArray& text, int ms = 20000)
    {
        if (!QTest::qWaitFor([&] { return (in += sock.readAll()).contains(text); }, ms))
            return {};
        const qsizetype end = in.indexOf(text) + text.size();
        const QByteArray taken = in.left(end);
        in.remove(0, end);
        return taken;
    }
    void send(const QByteArray& bytes)
    {
        sock.write(bytes);
        sock.flush();
    }
    QByteArray more(int ms)
    {
        QTest::qWait(ms);
        return in += sock.readAll();
    }
};

int countOf(const QList<Event>& events, int type, int number)
{
    return int(std::count_if(events.begin(), events.end(),
                             [&](const Event& e) { return e.type == type && e.number == number; }));
}

}  // namespace

class TestNextCaller : public QObject {
    Q_OBJECT

    std::unique_ptr<Nelk> m_station;
    QByteArray m_greeting;  // "CONNECT 57600" CR LF, the banner, CR LF, "USER:"

    Nelk& station() { return *m_station; }
    // Every call the station took has ended on its side.
    bool allCallsEnded()
    {
        const QList<Event> e = station().events();
        return countOf(e, 3, 4) == countOf(e, 10, 5);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_station = std::make_unique<Nelk>(QStringLiteral("office"));
        station().configure();
        // Every password answered at once, so that the gaps below are what the callers leave.
        QByteArray ini;
        {
            QFile f(station().path(QStringLiteral("NELK.ini")));
            QVERIFY(f.open(QIODevice::ReadOnly));
            ini = f.readAll();
        }
        station().write(QStringLiteral("NELK.ini"), ini + "[Security]\r\nLogonFailDelay=0\r\n");
        station().knowUser(QStringLiteral("branch"), QStringLiteral("branch"));
        station().write(QStringLiteral("Users/branch/OutBox/first-callers-file.txt"), "for the branch only");
        QVERIFY2(station().start(), station().output.constData());
        Caller probe;
        QVERIFY(probe.dial(station().port));
        m_greeting = probe.take("USER:");
        QVERIFY2(m_greeting.startsWith("CONNECT 57600\r\nLindorel v ") && m_greeting.endsWith("\r\nUSER:"),
                 m_greeting.constData());
        probe.sock.abort();
        QVERIFY(QTest::qWaitFor([&] { return allCallsEnded(); }, 30000));
    }

    void cleanupTestCase() { QCOMPARE(station().stop(), 0); }

    void nextCallerMeetsTheLogon_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<int>("gapMs");
        for (const char* first : {"logged on", "in the logon", "after END"})
            for (int gap : {0, 50, 300, 800, 1200, 1500, 2000})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2 ms").arg(QLatin1String(first)).arg(gap)))
                    << QString::fromLatin1(first) << gap;
    }

    void nextCallerMeetsTheLogon()
    {
        QFETCH(QString, first);
        QFETCH(int, gapMs);
        {
            Caller one;
            QVERIFY(one.dial(station().port));
            QCOMPARE(one.take("USER:"), m_greeting);
            one.send("branch\r");
            QVERIFY(!one.take("PASSWORD:").isEmpty());
            if (first != QLatin1String("in the logon")) {
                one.send(kPassword + "\r");
                QVERIFY(!one.take("COMMAND:").isEmpty());
                one.send("FILES\r");
                QVERIFY(!one.take("first-callers-file.txt").isEmpty());
                QVERIFY(!one.take("COMMAND:").isEmpty());
            }
            if (first == QLatin1String("after END")) {
                one.send("END\r");
                QVERIFY(!one.take("OK").isEmpty());
                QVERIFY(QTest::qWaitFor([&] { return one.sock.state() == QAbstractSocket::UnconnectedState; }, 10000));
            } else {
                one.sock.abort();
            }
        }
        if (gapMs > 0)
            QTest::qWait(gapMs);

        Caller two;
        QVERIFY(two.dial(station().port));
        const QByteArray greeting = two.take("USER:");
        QCOMPARE(greeting, m_greeting);
        // Whatever it types is its user name: no session of the first call answers it.
        two.send("FILES\r");
        QCOMPARE(two.take("PASSWORD:"), QByteArray("FILES\rPASSWORD:"));
        QCOMPARE(two.more(300), QByteArray());
        two.sock.abort();
        QVERIFY2(QTest::qWaitFor([&] { return allCallsEnded(); }, 30000), qPrintable(describe(station().events())));
    }
};

QTEST_GUILESS_MAIN(TestNextCaller)
#include "test_nextcaller.moc"
