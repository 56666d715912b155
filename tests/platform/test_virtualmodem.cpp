#include "platform/RoutedSerialControl.h"
#include "platform/RunTimeError.h"
#include "platform/VirtualModem.h"
#include "support/ManualClock.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace nelk;

namespace {

// One station's port on the virtual modem, with what its event handler saw: "CD+"/"CD-" for
// carrier events (read at the time of the event), "RING!" for ring events, and each chunk of
// received text.
struct Modem {
    explicit Modem(ManualClock& clock)
        : control(clock, [this](const QString& section, const QString& key) {
              return ini.value(section + QLatin1Char('/') + key);
          })
    {
        ini[QStringLiteral("VirtualModem/Listen")] = QStringLiteral("127.0.0.1:0");
        control.setOnComm([this] {
            switch (control.commEvent()) {
            case SerialControl::EvCD:
                log << (control.cdHolding() ? QStringLiteral("CD+") : QStringLiteral("CD-"));
                break;
            case SerialControl::EvRing:
                log << QStringLiteral("RING!");
                break;
            case SerialControl::EvReceive: {
                const QByteArray bytes = control.input();
                text += bytes;
                log << QString::fromLatin1(bytes);
                if (bytes.contains("CONNECT ") && control.cdHolding())
                    connectWithCarrier = true;
                break;
            }
            default:
                log << QString::number(control.commEvent());
            }
            if (react)
                react(control.commEvent());
        });
    }

    void open() { control.setPortOpen(true); }
    void send(const QByteArray& bytes) { control.output(bytes); }
    // Needs a port that has been opened at least once. The modem outlives the close, and several
    // tests look at its rings or state while the port is closed.
    VirtualModem& modem() const { return *control.virtualModem(); }
    // What another modem dials to reach this one: the loopback address with the port the system
    // picked, known only once the modem is listening.
    QByteArray number() const { return "127.0.0.1:" + QByteArray::number(modem().listenPort()); }
    // Empties the text but not the log, so event counts run on until a test clears the log itself.
    QByteArray take()
    {
        QByteArray t = text;
        text.clear();
        return t;
    }
    // Counts entries that match as a whole, so the modem's RING text is never taken for the
    // "RING!" of a ring event.
    int count(const QString& entry) const { return int(log.count(entry)); }
    // The carrier was up when the text that reports the connection could be read, and its
    // event reached the program before that text.
    bool carrierBeforeConnect() const
    {
        const qsizetype cd = log.indexOf(QStringLiteral("CD+"));
        for (qsizetype i = 0; i < log.size(); ++i) {
            if (log[i].contains(QLatin1String("CONNECT ")))
                return connectWithCarrier && cd >= 0 && cd < i;
        }
        return false;
    }

    QMap<QString, QString> ini;
    RoutedSerialControl control;
    QStringList log;
    QByteArray text;
    bool connectWithCarrier = false;       // the CONNECT text was read with the carrier up
    std::function<void(int event)> react;  // what the program does at each event, after the log
};

// Real time, for sockets and the event loop; it has nothing to do with the modem's own delays.
constexpr int NetWaitMs = 5000;

}  // namespace

class TestVirtualModem : public QObject {
    Q_OBJECT

    // b answers a call from a; both end up in data mode with their text taken.
    void connectPair(Modem& a, Modem& b)
    {
        a.send("ATD" + b.number() + "\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(b.count(QStringLiteral("RING!")) == 1, NetWaitMs);
        b.send("ATA\r");
        QTRY_VERIFY_WITH_TIMEOUT(a.text.contains("CONNECT ") && b.text.contains("CONNECT "), NetWaitMs);
        QVERIFY(a.control.cdHolding());
        QVERIFY(b.control.cdHolding());
        a.take();
        b.take();
    }

private Q_SLOTS:
    void answeredCallConnectsBothSides_data()
    {
        QTest::addColumn<int>("autoAnswer");  // S0 of the called modem; 0 = answer by ATA
        QTest::newRow("ATA after two rings") << 0;
        QTest::newRow("S0=2 answers by itself") << 2;
    }

    void answeredCallConnectsBothSides()
    {
        QFETCH(int, autoAnswer);
        ManualClock clock;
        Modem a(clock), b(clock);
        // Set before the port is opened, and different from the 3000 ms at which the other tests
        // see rings come.
        b.ini[QStringLiteral("VirtualModem/RingInterval")] = QStringLiteral("2000");
        a.open();
        b.open();
        // Without echo, so that no data event for the typed ATA is still due when CONNECT comes.
        b.send("ATE0S0=" + QByteArray::number(autoAnswer) + "\r");
        a.send("ATE0\r");
        // Both commands must be finished before the call, or a late OK could share a data event
        // with what follows.
        QTRY_VERIFY_WITH_TIMEOUT(b.text.endsWith("\r\nOK\r\n") && a.text.endsWith("\r\nOK\r\n"), NetWaitMs);

        a.send("ATDT" + b.number() + "\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(b.count(QStringLiteral("RING!")), 1, NetWaitMs);
        // The first ring comes with the call itself. One millisecond short of the interval there
        // must be no second, and the next millisecond brings it.
        clock.advance(1999);
        QCoreApplication::processEvents();
        QCOMPARE(b.count(QStringLiteral("RING!")), 1);
        clock.advance(1);
        QTRY_COMPARE_WITH_TIMEOUT(b.count(QStringLiteral("RING!")), 2, NetWaitMs);
        QCOMPARE(b.modem().ringCount(), 2);
        QCOMPARE(b.text.count("RING"), 2);
        // With S0=2 the second ring has already made the modem answer, so ATA is needed only in
        // the other row.
        if (autoAnswer == 0) {
            QVERIFY(!b.text.contains("CONNECT"));
            b.send("ATA\r");
        }

        QTRY_VERIFY_WITH_TIMEOUT(a.text.contains("\r\nCONNECT 9600\r\n"), NetWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(b.text.contains("\r\nCONNECT 9600\r\n"), NetWaitMs);
        QVERIFY(a.carrierBeforeConnect());
        QVERIFY(b.carrierBeforeConnect());
        QVERIFY(a.control.cdHolding());
        QVERIFY(b.control.cdHolding());
        QVERIFY(!a.text.contains("RING"));
        // No more rings once answered.
        const int rings = b.count(QStringLiteral("RING!"));
        // Enough for five more intervals, so a ring timer still running would show.
        clock.advance(10000);
        QCoreApplication::processEvents();
        QCOMPARE(b.count(QStringLiteral("RING!")), rings);
    }

    void everyByteValuePassesBothWays()
    {
        ManualClock clock;
        Modem a(clock), b(clock);
        a.open();
        b.open();
        connectPair(a, b);
        // Four rounds of all 256 values, 1024 bytes, so that no value is altered or dropped on the
        // way.
        QByteArray all;
        for (int round = 0; round < 4; ++round)
            for (int v = 0; v < 256; ++v)
                all.append(char(v));
        // What a modem would take for commands, were it listening in data mode.
        all += "\r\nATH\r\n+++ATZ\rNO CARRIER\r\n";
        // Both sides send before either reads, so the two directions are in use at the same time.
        a.send(all);
        b.send(all);
        QTRY_COMPARE_WITH_TIMEOUT(b.text.size(), all.size(), NetWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(a.text.size(), all.size(), NetWaitMs);
        QCOMPARE(b.text, all);
        QCOMPARE(a.text, all);
        QVERIFY(a.control.cdHolding());
        QVERIFY(b.control.cdHolding());
    }

    void hangUpIsCarrierLossOnTheOtherSide_data()
    {
        QTest::addColumn<bool>("callerHangsUp");
        QTest::addColumn<bool>("byClosing");  // else by dropping DTR
        QTest::newRow("caller drops DTR") << true << false;
        QTest::newRow("answerer drops DTR") << false << false;
        QTest::newRow("caller closes the port") << true << true;
        QTest::newRow("answerer closes the port") << false << true;
    }

    void hangUpIsCarrierLossOnTheOtherSide()
    {
        QFETCH(bool, callerHangsUp);
        QFETCH(bool, byClosing);
        ManualClock clock;
        Modem a(clock), b(clock);
        a.open();
        b.open();
        connectPair(a, b);
        Modem& local = callerHangsUp ? a : b;
        Modem& remote = callerHangsUp ? b : a;
        // The log still holds the entries of the connection; cleared, it counts only what the
        // hang-up causes.
        local.log.clear();
        local.send("BYE");  // last words still arrive
        if (byClosing) {
            local.control.setPortOpen(false);
        } else {
            local.control.setDtrEnable(false);
            // The carrier is gone as soon as DTR drops, while the event that tells of it waits for
            // the event loop.
            QVERIFY(!local.control.cdHolding());
            QTRY_COMPARE_WITH_TIMEOUT(local.count(QStringLiteral("CD-")), 1, NetWaitMs);
            local.control.setDtrEnable(true);
        }
        // The last words arrive with the carrier still up; it drops S10 (1.4 s) later.
        QTRY_VERIFY_WITH_TIMEOUT(remote.text == "BYE" && !remote.modem().hasLine(), NetWaitMs);
        // The TCP line is already closed here, but the program must still see a carrier until the
        // delay is over.
        QVERIFY(remote.control.cdHolding());
        // The delay runs from the loss of the line, awaited above. 1399 ms leave the carrier up
        // and one more drops it.
        clock.advance(1399);
        QCoreApplication::processEvents();
        QCOMPARE(remote.text, QByteArray("BYE"));
        QVERIFY(remote.control.cdHolding());
        clock.advance(1);
        QTRY_VERIFY_WITH_TIMEOUT(remote.text.contains("NO CARRIER"), NetWaitMs);
        QCOMPARE(remote.text, QByteArray("BYE\r\nNO CARRIER\r\n"));
        QVERIFY(!remote.control.cdHolding());
        QCOMPARE(remote.count(QStringLiteral("CD-")), 1);
        // The program learns of the loss from the carrier first and then from the text.
        QVERIFY(remote.log.indexOf(QStringLiteral("CD-")) < remote.log.indexOf(QStringLiteral("\r\nNO CARRIER\r\n")));
        // The side that hangs up is not told NO CARRIER; that text is for the side that lost its
        // call.
        QVERIFY(!local.text.contains("NO CARRIER"));
        QCOMPARE(local.modem().state(), VirtualModem::State::Idle);
        // Back in command mode: the hung-up side takes commands again.
        if (byClosing)
            local.open();
        local.take();
        local.send("AT\r");
        QTRY_VERIFY_WITH_TIMEOUT(local.text.endsWith("\r\nOK\r\n"), NetWaitMs);
    }

    void carrierLossDelay_data()
    {
        QTest::addColumn<QByteArray>("command");  // sent to the remote modem before the call
        QTest::addColumn<QString>("setting");     // [VirtualModem] CarrierLossDelay
        QTest::addColumn<int>("delayMs");
        // S10 counts tenths of a second, so 5 is 500 ms, while the setting is given in
        // milliseconds.
        QTest::newRow("ATS10=5") << QByteArray("ATS10=5") << QString() << 500;
        QTest::newRow("setting in ms") << QByteArray() << QStringLiteral("250") << 250;
        // S10=3 makes 300 ms and wins over the 250 of the setting. In the next row the Z in the
        // same line puts the setting's 250 back.
        QTest::newRow("ATS10 over the setting") << QByteArray("ATS10=3") << QStringLiteral("250") << 300;
        QTest::newRow("ATZ back to the setting") << QByteArray("ATS10=3Z") << QStringLiteral("250") << 250;
        QTest::newRow("no delay") << QByteArray() << QStringLiteral("0") << 0;
    }

    void carrierLossDelay()
    {
        QFETCH(QByteArray, command);
        QFETCH(QString, setting);
        QFETCH(int, delayMs);
        ManualClock clock;
        Modem a(clock), b(clock);
        // An empty value means no entry at all, so the modem falls back on its own default.
        if (!setting.isEmpty())
            b.ini[QStringLiteral("VirtualModem/CarrierLossDelay")] = setting;
        a.open();
        b.open();
        if (!command.isEmpty()) {
            b.send(command + "\r");
            QTRY_VERIFY_WITH_TIMEOUT(b.text.endsWith("\r\nOK\r\n"), NetWaitMs);
        }
        connectPair(a, b);
        a.control.setPortOpen(false);
        // The delay begins when the called modem notices that the line is gone. Advancing the
        // clock before that would not count towards it.
        QTRY_VERIFY_WITH_TIMEOUT(!b.modem().hasLine(), NetWaitMs);
        // With no delay the carrier has to drop without the clock being moved at all.
        if (delayMs > 0) {
            clock.advance(delayMs - 1);
            QCoreApplication::processEvents();
            QVERIFY(b.control.cdHolding());
            clock.advance(1);
        }
        QTRY_VERIFY_WITH_TIMEOUT(b.text.endsWith("\r\nNO CARRIER\r\n"), NetWaitMs);
        QCOMPARE(b.count(QStringLiteral("CD-")), 1);
    }

    // While the carrier outlives the line: the station's own hang-up ends the call quietly,
    // and a new caller (a call-back placed at once) ends the wait and rings.
    void lineGoneBeforeTheCarrier()
    {
        ManualClock clock;
        Modem a(clock), b(clock), c(clock);
        a.open();
        b.open();
        c.open();
        connectPair(a, b);
        a.control.setPortOpen(false);
        QTRY_VERIFY_WITH_TIMEOUT(!b.modem().hasLine(), NetWaitMs);
        // The program cannot know yet that the line is gone, so its bytes must be taken without an
        // error.
        b.send("written to a line that is gone");
        b.control.setDtrEnable(false);
        b.control.setDtrEnable(true);
        QTRY_COMPARE_WITH_TIMEOUT(b.count(QStringLiteral("CD-")), 1, NetWaitMs);
        // Longer than the 1400 ms delay, so a wait that the hang-up had failed to end would now
        // print its NO CARRIER.
        clock.advance(2000);
        QCoreApplication::processEvents();
        QVERIFY(!b.text.contains("NO CARRIER"));

        a.open();
        // The helper waits for exactly one ring, and the log still has the one from the first
        // call.
        b.log.clear();
        connectPair(a, b);
        a.control.setPortOpen(false);
        QTRY_VERIFY_WITH_TIMEOUT(!b.modem().hasLine(), NetWaitMs);
        // Cleared after the line is lost but before the carrier drops, so the first entry is what
        // the new call causes.
        b.log.clear();
        c.send("ATD" + b.number() + "\r");
        QTRY_COMPARE_WITH_TIMEOUT(b.count(QStringLiteral("RING!")), 1, NetWaitMs);
        QVERIFY(!b.text.contains("NO CARRIER"));
        // The old call has to end for the program before the new one rings, or it would take the
        // ring as part of the call it believes is still up.
        QCOMPARE(b.log.first(), QStringLiteral("CD-"));
        QVERIFY(!c.text.contains("BUSY"));
    }

    // A caller who comes while the carrier outlives the last caller's line, to a modem that
    // answers by itself: the program takes the drop with the carrier down, and what it still
    // says to the last call (its session's prompt) never reaches the new caller, who rings only
    // then and hears nothing but its own CONNECT and what the program says after it.
    void aCallerInTheCarrierWaitMeetsNothingOfTheLastCall()
    {
        ManualClock clock;
        Modem b(clock);
        b.open();
        b.send("ATS0=1\r");
        QTcpSocket first;
        first.connectToHost(QHostAddress::LocalHost, b.modem().listenPort());
        QTRY_VERIFY_WITH_TIMEOUT(b.control.cdHolding(), NetWaitMs);
        first.abort();
        QTRY_VERIFY_WITH_TIMEOUT(!b.modem().hasLine(), NetWaitMs);
        QVERIFY(b.control.cdHolding());  // S10 not over
        b.log.clear();
        bool said = false;
        b.react = [&](int event) {
            // The last call's session answers a line it read before the drop reached it.
            if (event == SerialControl::EvCD && !said) {
                said = true;
                b.send("COMMAND:");
            }
        };
        QTcpSocket second;
        second.connectToHost(QHostAddress::LocalHost, b.modem().listenPort());
        QByteArray heard;
        QTRY_VERIFY_WITH_TIMEOUT((heard += second.readAll()).contains("CONNECT 9600\r\n"), NetWaitMs);
        b.send("Lindorel\r\nUSER:");
        QTRY_VERIFY_WITH_TIMEOUT((heard += second.readAll()).contains("USER:"), NetWaitMs);
        QCOMPARE(heard, QByteArray("CONNECT 9600\r\nLindorel\r\nUSER:"));
        QCOMPARE(b.log.mid(0, 2), (QStringList{QStringLiteral("CD-"), QStringLiteral("COMMAND:")}));
        QVERIFY(b.log.indexOf(QStringLiteral("RING!")) > 1);
        QVERIFY(!b.text.contains("NO CARRIER"));
    }

    void escapeToCommandModeKeepsTheCall()
    {
        ManualClock clock;
        Modem a(clock), b(clock);
        a.open();
        b.open();
        connectPair(a, b);
        // The escape needs a second of silence on each side of the pluses. This is the one before
        // them.
        clock.advance(1000);
        a.send("+++");
        // The second after the pluses: at 999 ms the modem still says nothing, and at 1000 ms it
        // answers OK.
        clock.advance(999);
        QCoreApplication::processEvents();
        QVERIFY(a.text.isEmpty());
        clock.advance(1);
        QTRY_COMPARE_WITH_TIMEOUT(a.text, QByteArray("\r\nOK\r\n"), NetWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(b.text, QByteArray("+++"), NetWaitMs);  // they went out as data
        QVERIFY(a.control.cdHolding());
        QCOMPARE(a.modem().state(), VirtualModem::State::OnlineCommand);

        a.take();
        a.send("ATO\r");
        // Echo is on, so the typed ATO comes back ahead of the result.
        QTRY_COMPARE_WITH_TIMEOUT(a.text, QByteArray("ATO\r\r\nCONNECT 9600\r\n"), NetWaitMs);
        // After ATO the modem no longer listens for commands, so this ATH goes to the other side
        // as text and the call stays up.
        a.send("ATH\r");  // data again
        QTRY_COMPARE_WITH_TIMEOUT(b.text, QByteArray("+++ATH\r"), NetWaitMs);

        clock.advance(1000);
        a.send("+++");
        clock.advance(1000);
        QTRY_VERIFY_WITH_TIMEOUT(a.text.endsWith("\r\nOK\r\n"), NetWaitMs);
        a.send("ATH\r");
        QTRY_VERIFY_WITH_TIMEOUT(!b.modem().hasLine(), NetWaitMs);
        // The side that was hung up on keeps its carrier for the default S10 of 1.4 s.
        clock.advance(1400);
        QTRY_VERIFY_WITH_TIMEOUT(b.text.endsWith("\r\nNO CARRIER\r\n"), NetWaitMs);
        QVERIFY(!a.control.cdHolding());
        QTRY_COMPARE_WITH_TIMEOUT(a.count(QStringLiteral("CD-")), 1, NetWaitMs);
        QVERIFY(a.text.endsWith("ATH\r\r\nOK\r\n"));
    }

    void plusesWithoutSilenceAreData_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");  // sent half a second after the pluses
        // The x goes out in the same write as the pluses, so there is no silence before them.
        QTest::newRow("data just before") << QByteArray("x") << QByteArray();
        // The y comes 500 ms after the pluses, halfway through the second of silence they need.
        QTest::newRow("data just after") << QByteArray() << QByteArray("y");
        QTest::newRow("four of them") << QByteArray("+") << QByteArray();
    }

    void plusesWithoutSilenceAreData()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        ManualClock clock;
        Modem a(clock), b(clock);
        a.open();
        b.open();
        connectPair(a, b);
        clock.advance(1000);
        a.send(before + "+++");
        clock.advance(500);
        if (!after.isEmpty())
            a.send(after);
        // Twice the silence that is needed, so an escape taken by mistake would have been answered
        // by now.
        clock.advance(2000);
        const QByteArray all = before + "+++" + after;
        QTRY_COMPARE_WITH_TIMEOUT(b.text, all, NetWaitMs);
        QVERIFY(a.text.isEmpty());
        QCOMPARE(a.modem().state(), VirtualModem::State::Online);
    }

    // ATH refuses a call that is still ringing. There was no carrier to outlive the line, so the
    // caller hears NO CARRIER without the clock being advanced.
    void athHangsUpARingingCall()
    {
        ManualClock clock;
        Modem a(clock), b(clock);
        a.open();
        b.open();
        a.send("ATD" + b.number() + "\r");
        QTRY_COMPARE_WITH_TIMEOUT(b.count(QStringLiteral("RING!")), 1, NetWaitMs);
        b.send("ATH\r");
        QTRY_VERIFY_WITH_TIMEOUT(a.text.contains("NO CARRIER"), NetWaitMs);
        QVERIFY(b.text.endsWith("\r\nOK\r\n"));
        QCOMPARE(b.modem().state(), VirtualModem::State::Idle);
        QCOMPARE(a.modem().state(), VirtualModem::State::Idle);
    }

    void aThirdCallerHearsBusy()
    {
        ManualClock clock;
        Modem a(clock), b(clock), c(clock);
        a.open();
        b.open();
        c.open();
        connectPair(a, b);
        // A caller waits two seconds for the call to end, then hears the line busy.
        const auto busyAfterTheWait = [&](const std::function<bool()>& heardBusy) {
            for (int waited = 0; waited < 1900; waited += 100) {
                QTest::qWait(5);
                clock.advance(100);
                if (heardBusy())
                    return false;
            }
            clock.advance(100);
            return QTest::qWaitFor(heardBusy, NetWaitMs);
        };
        c.send("ATD" + b.number() + "\r");
        QVERIFY(busyAfterTheWait([&] { return c.text.contains("\r\nBUSY\r\n"); }));
        QVERIFY(!c.control.cdHolding());
        QCOMPARE(c.modem().state(), VirtualModem::State::Idle);
        QVERIFY(a.control.cdHolding() && b.control.cdHolding());
        QVERIFY(b.text.isEmpty());  // the call in progress hears nothing of it

        // A bare TCP caller hears it too.
        QTcpSocket raw;
        raw.connectToHost(QHostAddress::LocalHost, b.modem().listenPort());
        QByteArray heard;
        QVERIFY(busyAfterTheWait([&] { return (heard += raw.readAll()).contains("BUSY\r\n"); }));
    }

    void failedDialsAnswerNoCarrier_data()
    {
        QTest::addColumn<QString>("dialled");
        QTest::addColumn<QString>("phonebook");  // entry for "5550100", if any
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("refused") << QStringLiteral("127.0.0.1:%closed%") << QString() << QByteArray("NO CARRIER");
        QTest::newRow("unknown number") << QStringLiteral("5550100") << QString() << QByteArray("NO CARRIER");
        QTest::newRow("phonebook entry refused")
            << QStringLiteral("5550100") << QStringLiteral("127.0.0.1:%closed%") << QByteArray("NO CARRIER");
        QTest::newRow("phonebook entry rings")
            << QStringLiteral("5550100") << QStringLiteral("127.0.0.1:%b%") << QByteArray("CONNECT 9600");
        QTest::newRow("nothing dialled") << QString() << QString() << QByteArray("NO CARRIER");
    }

    void failedDialsAnswerNoCarrier()
    {
        QFETCH(QString, dialled);
        QFETCH(QString, phonebook);
        QFETCH(QByteArray, expected);
        ManualClock clock;
        Modem a(clock), b(clock);
        a.open();
        b.open();
        // The called modem answers at the first ring, so the one row that connects needs no
        // further step.
        b.send("ATS0=1\r");
        // A port that was free a moment ago and is closed again: nobody listens there, so a call
        // to it is refused.
        quint16 closedPort;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            closedPort = probe.serverPort();
        }
        // Works on a copy and leaves text without placeholders as it is, so plain numbers pass
        // through unchanged.
        auto fill = [&](QString s) {
            return s.replace(QLatin1String("%closed%"), QString::number(closedPort))
                .replace(QLatin1String("%b%"), QString::number(b.modem().listenPort()));
        };
        if (!phonebook.isEmpty())
            a.ini[QStringLiteral("Phonebook/5550100")] = fill(phonebook);
        // The port is opened anew, so the call is placed on one that was opened with the phonebook
        // entry already there.
        a.control.setPortOpen(false);
        a.open();
        a.take();
        a.send("ATDP" + fill(dialled).toLatin1() + "\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(a.text.contains("\r\n" + expected + "\r\n"), NetWaitMs);
        // The carrier is up only in the row that ends in CONNECT.
        QCOMPARE(a.control.cdHolding(), expected.startsWith("CONNECT"));
    }

    void unansweredCallEndsAfterS7_data()
    {
        QTest::addColumn<bool>("calleePortOpen");
        QTest::newRow("nobody answers") << true;
        QTest::newRow("called port closed: rings unheard") << false;
    }

    void unansweredCallEndsAfterS7()
    {
        QFETCH(bool, calleePortOpen);
        ManualClock clock;
        Modem a(clock), b(clock);
        a.open();
        b.open();
        // The called modem gets a far longer S7 than the caller, so it is the caller's 10 seconds
        // that end the call.
        b.send("ATS7=90\r");
        // Closed only after S7 was sent, as a closed port swallows writes.
        if (!calleePortOpen)
            b.control.setPortOpen(false);
        a.send("ATS7=10\r");
        a.send("ATD" + b.number() + "\r");
        QTRY_COMPARE_WITH_TIMEOUT(b.modem().ringCount(), 1, NetWaitMs);
        // One millisecond before S7 runs out. With a ring every 3000 ms, four have come by now.
        clock.advance(9999);
        QCoreApplication::processEvents();
        QVERIFY(!a.text.contains("NO CARRIER"));
        QCOMPARE(b.modem().ringCount(), 4);  // 0, 3000, 6000, 9000 ms
        // The modem counts rings with the port closed as well, but a closed port gives the program
        // no events.
        QCOMPARE(b.count(QStringLiteral("RING!")), calleePortOpen ? 4 : 0);
        clock.advance(1);
        QTRY_VERIFY_WITH_TIMEOUT(a.text.contains("\r\nNO CARRIER\r\n"), NetWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(b.modem().state(), VirtualModem::State::Idle, NetWaitMs);
    }

    void openingThePortAnswersARingingCall()
    {
        // A disabled station lets the caller ring; enabled again, it answers by its S0.
        ManualClock clock;
        Modem a(clock), b(clock);
        a.open();
        b.open();
        b.send("ATS0=2\r");
        b.control.setPortOpen(false);
        a.send("ATD" + b.number() + "\r");
        QTRY_COMPARE_WITH_TIMEOUT(b.modem().ringCount(), 1, NetWaitMs);
        // Brings the rings at 3000 and 6000 ms. That makes three, more than the S0 of 2, and still
        // nothing answers because the port is closed.
        clock.advance(6000);
        QCOMPARE(b.modem().ringCount(), 3);
        QCOMPARE(b.modem().state(), VirtualModem::State::Ringing);
        b.open();
        // Reaches the next ring, due at 9000 ms, by which the reopened port must have answered.
        clock.advance(3000);
        QTRY_VERIFY_WITH_TIMEOUT(a.text.contains("CONNECT 9600"), NetWaitMs);
        QVERIFY(b.control.cdHolding());
    }

    void commandMode_data()
    {
        QTest::addColumn<QByteArray>("typed");
        QTest::addColumn<QByteArray>("heard");
        QTest::newRow("AT echoed") << QByteArray("AT\r") << QByteArray("AT\r\r\nOK\r\n");
        QTest::newRow("lower case") << QByteArray("at\r") << QByteArray("at\r\r\nOK\r\n");
        QTest::newRow("echo off") << QByteArray("ATE0\rAT\r") << QByteArray("ATE0\r\r\nOK\r\n\r\nOK\r\n");
        QTest::newRow("CR LF line end") << QByteArray("ATE\r\nAT\r\n") << QByteArray("ATE\r\r\nOK\r\n\r\nOK\r\n");
        QTest::newRow("unknown command") << QByteArray("ATE0\rATY\r") << QByteArray("ATE0\r\r\nOK\r\n\r\nERROR\r\n");
        QTest::newRow("bad value") << QByteArray("ATE0\rATL7\r") << QByteArray("ATE0\r\r\nOK\r\n\r\nERROR\r\n");
        QTest::newRow("the link's set-up") << QByteArray("ATE0\rATL2\rATS0=3\rATS0?\r")
                                           << QByteArray("ATE0\r\r\nOK\r\n\r\nOK\r\n\r\nOK\r\n\r\n003\r\n\r\nOK\r\n");
        QTest::newRow("chained") << QByteArray("ATE0 M0 S7=45 S7?\r")
                                 << QByteArray("ATE0 M0 S7=45 S7?\r\r\n045\r\n\r\nOK\r\n");
        QTest::newRow("noise before AT") << QByteArray("ATE0\rxyzAT\r") << QByteArray("ATE0\r\r\nOK\r\n\r\nOK\r\n");
        QTest::newRow("not a command") << QByteArray("ATE0\rhello\r") << QByteArray("ATE0\r\r\nOK\r\n");
        QTest::newRow("backspace") << QByteArray("ATE0\rATY\bE0\r") << QByteArray("ATE0\r\r\nOK\r\n\r\nOK\r\n");
        QTest::newRow("ATZ restores echo")
            << QByteArray("ATE0\rATZ\rAT\r") << QByteArray("ATE0\r\r\nOK\r\n\r\nOK\r\nAT\r\r\nOK\r\n");
        QTest::newRow("quiet") << QByteArray("ATE0Q1\rAT\rATQ0\r") << QByteArray("ATE0Q1\r\r\nOK\r\n");
        QTest::newRow("ATA without a call")
            << QByteArray("ATE0\rATA\r") << QByteArray("ATE0\r\r\nOK\r\n\r\nNO CARRIER\r\n");
        QTest::newRow("ATH idle") << QByteArray("ATE0\rATH\r") << QByteArray("ATE0\r\r\nOK\r\n\r\nOK\r\n");
        QTest::newRow("too long") << QByteArray("ATE0\rAT" + QByteArray(300, 'E') + "\r")
                                  << QByteArray("ATE0\r\r\nOK\r\n\r\nERROR\r\n");
    }

    void commandMode()
    {
        QFETCH(QByteArray, typed);
        QFETCH(QByteArray, heard);
        ManualClock clock;
        Modem a(clock);
        a.open();
        // The whole text goes in one write, so the modem has to split it into lines itself and let
        // each take effect before it echoes the next.
        a.send(typed);
        QTRY_COMPARE_WITH_TIMEOUT(a.text, heard, NetWaitMs);
    }

    void settingsAndLineOutliveThePort()
    {
        ManualClock clock;
        Modem a(clock);
        a.open();
        const quint16 port = a.modem().listenPort();
        QVERIFY(port != 0);
        a.send("ATE0S0=4\r");
        QTRY_VERIFY_WITH_TIMEOUT(a.text.endsWith("OK\r\n"), NetWaitMs);
        a.control.setPortOpen(false);
        a.ini[QStringLiteral("VirtualModem/Listen")] = QStringLiteral("127.0.0.1:1");  // too late: the line is taken
        a.open();
        // The modem goes on listening on the same port while the serial port is closed, so it
        // never turns to the new address.
        QCOMPARE(a.modem().listenPort(), port);
        a.take();
        // S0 and the echo setting both survived: the value is 004 and the question is not echoed.
        a.send("ATS0?\r");
        QTRY_COMPARE_WITH_TIMEOUT(a.text, QByteArray("\r\n004\r\n\r\nOK\r\n"), NetWaitMs);
    }

    void lineTakenOrMalformed_data()
    {
        QTest::addColumn<QString>("listen");
        QTest::addColumn<int>("error");
        QTest::newRow("taken by another program") << QStringLiteral("127.0.0.1:%taken%") << Err::PortAlreadyOpen;
        QTest::newRow("no port") << QStringLiteral("127.0.0.1") << Err::InvalidPortNumber;
        QTest::newRow("not a number") << QStringLiteral("127.0.0.1:telnet") << Err::InvalidPortNumber;
        // TCP ports end at 65535.
        QTest::newRow("port too large") << QStringLiteral("127.0.0.1:70000") << Err::InvalidPortNumber;
    }

    void lineTakenOrMalformed()
    {
        QFETCH(QString, listen);
        QFETCH(int, error);
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        ManualClock clock;
        Modem a(clock);
        a.ini[QStringLiteral("VirtualModem/Listen")] =
            listen.replace(QLatin1String("%taken%"), QString::number(other.serverPort()));
        try {
            a.open();
            QFAIL("the port opened");
        } catch (const RunTimeError& e) {
            QCOMPARE(e.number(), error);
        }
        QVERIFY(!a.control.portOpen());
        // Once the line is free, the next open takes it.
        a.ini[QStringLiteral("VirtualModem/Listen")] = QStringLiteral("127.0.0.1:0");
        a.open();
        QVERIFY(a.control.portOpen());
    }

    // What waits to go out is bounded: while more than the bound waits, the modem reads
    // nothing more of the line (the caller's sending stalls in the kernel), and it reads on once
    // half of it has left. A hang-up leaves nothing waiting at the port, and the line goes.
    void fullLineStopsReading()
    {
        ManualClock clock;
        Modem a(clock), b(clock);
        a.ini[QStringLiteral("VirtualModem/Speed")] = QStringLiteral("80000000");  // 80 kB a step
        a.open();
        b.open();
        connectPair(a, b);
        const int backlog = 3 * SerialControl::MaxOutputBacklog;
        a.send(QByteArray(backlog, 'x'));
        b.send("hello");
        QVERIFY(a.control.outBufferCount() > SerialControl::MaxOutputBacklog);
        // Each step's bytes reach b, so the loop passes that would have read b's words run too.
        qint64 released = 0;
        while (a.control.outBufferCount() > SerialControl::MaxOutputBacklog / 2) {
            QVERIFY2(a.text.isEmpty(), "read while the line was full");
            clock.advance(10);
            released = backlog - a.control.outBufferCount();
            QTRY_VERIFY_WITH_TIMEOUT(b.text.size() >= released, NetWaitMs);
        }
        QTRY_COMPARE_WITH_TIMEOUT(a.text, QByteArray("hello"), NetWaitMs);

        a.send(QByteArray(backlog, 'z'));
        QVERIFY(a.control.outBufferCount() > SerialControl::MaxOutputBacklog);
        a.control.setDtrEnable(false);
        QCOMPARE(a.control.outBufferCount(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!b.modem().hasLine(), NetWaitMs);
    }

    void speedPacesTheLine()
    {
        ManualClock clock;
        Modem a(clock), b(clock);
        // Only this modem is paced, so the counts below measure one direction, from a to b.
        a.ini[QStringLiteral("VirtualModem/Speed")] = QStringLiteral("9600");
        a.open();
        b.open();
        connectPair(a, b);
        // One second at 9600 bit/s, ten bits a byte. The idle line sends the first step's bytes
        // at once; the rest goes at the line's rate.
        a.send(QByteArray(960, 'x'));
        // 9600 bit/s at ten bits a byte is 960 bytes a second, or 9.6 in a step of 10 ms. Only
        // whole bytes go out, so 9 are sent and 951 wait.
        QTRY_COMPARE_WITH_TIMEOUT(b.text.size(), 9, NetWaitMs);
        QCOMPARE(a.control.outBufferCount(), 951);
        // With the first step this makes 510 ms of line time: 489.6 bytes, so 489 have arrived and
        // 471 are left.
        clock.advance(500);
        QTRY_COMPARE_WITH_TIMEOUT(b.text.size(), 489, NetWaitMs);
        QCOMPARE(a.control.outBufferCount(), 471);
        // Now at 990 ms, worth 950.4 bytes. The last 10 ms below complete the second and its 960.
        clock.advance(480);
        QTRY_COMPARE_WITH_TIMEOUT(b.text.size(), 950, NetWaitMs);
        clock.advance(10);
        QTRY_COMPARE_WITH_TIMEOUT(b.text.size(), 960, NetWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(a.control.outBufferCount(), 0, NetWaitMs);

        // Bytes written while the last ones are still on the line wait for them: a burst right
        // behind another gets no step of its own.
        a.send(QByteArray(96, 'y'));
        QTRY_COMPARE_WITH_TIMEOUT(b.text.size(), 960, NetWaitMs);
        // The first step of the new burst has to wait for the clock this time, and brings 9 of its
        // 96 bytes.
        clock.advance(10);
        QTRY_COMPARE_WITH_TIMEOUT(b.text.size(), 969, NetWaitMs);
        // The burst needs 100 ms in all, so this is ample, and the total ends at 960 + 96 = 1056.
        clock.advance(200);
        QTRY_COMPARE_WITH_TIMEOUT(b.text.size(), 1056, NetWaitMs);
    }

    void netcatCallerSeesConnectThenTheStation()
    {
        const QString nc = QStandardPaths::findExecutable(QStringLiteral("nc"));
        if (nc.isEmpty())
            QSKIP("nc not installed (netcat-openbsd, see scripts/bootstrap)");
        ManualClock clock;
        Modem b(clock);
        b.open();
        QProcess caller;
        caller.start(nc, {QStringLiteral("127.0.0.1"), QString::number(b.modem().listenPort())});
        QVERIFY(caller.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(b.count(QStringLiteral("RING!")), 1, NetWaitMs);
        b.send("ATA\r");
        // The carrier comes with the answer, and from here on what the station writes goes to the
        // caller.
        QTRY_VERIFY_WITH_TIMEOUT(b.control.cdHolding(), NetWaitMs);
        b.send("Lindorel v 1.0.0\r\nUSER:");
        QByteArray seen;
        QTRY_VERIFY_WITH_TIMEOUT((seen += caller.readAllStandardOutput()).contains("USER:"), NetWaitMs);
        // The caller gets the CONNECT line first and then the station's text, with no RING, OK or
        // echo of the station's commands in between.
        QCOMPARE(seen, QByteArray("CONNECT 9600\r\nLindorel v 1.0.0\r\nUSER:"));
        // Drops the rings and command replies, so that only what the caller types is compared.
        b.take();
        caller.write("guest\r");
        QTRY_COMPARE_WITH_TIMEOUT(b.text, QByteArray("guest\r"), NetWaitMs);
        // The station hangs up: nc, its input ended, leaves only once the line is closed.
        b.control.setDtrEnable(false);
        caller.closeWriteChannel();
        QTRY_COMPARE_WITH_TIMEOUT(caller.state(), QProcess::NotRunning, NetWaitMs);
        QCOMPARE(caller.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestVirtualModem)
#include "test_virtualmodem.moc"
