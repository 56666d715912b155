// linesim: a telephone line with faults, as a TCP relay between two modems (or any two TCP
// ends). Every fault comes from a seed, so a test or a benchmark runs on the same bad line
// every time. See --help.

#include "FaultPlan.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <deque>
#include <memory>

namespace linesim {

// main fills this once, before the server listens. Every Call keeps a reference to the same
// object, so it must outlive the calls.
struct Options {
    QHostAddress listenHost = QHostAddress::LocalHost;
    quint16 listenPort = 0;
    QString targetHost;
    quint16 targetPort = 0;
    std::uint64_t seed = 1;
    qint64 speed = 0;  // bits per second, ten bits a byte; 0 = as fast as it comes
    int delayMs = 0;
    Faults faults;
    bool faultUp = true;    // caller -> target
    bool faultDown = true;  // target -> caller
    bool once = false;
    bool quiet = false;
};

// One direction of one call: bytes read from `from`, damaged by the plan, held for the delay,
// paced, written to `to`.
struct Direction {
    Direction(const Faults& faults, std::uint64_t seed) : plan(faults, seed) {}

    QTcpSocket* from = nullptr;
    QTcpSocket* to = nullptr;
    FaultPlan plan;
    // Chunks are in arrival order, and since the delay is the same for all of them also in order
    // of due time, so flush need only look at the front.
    std::deque<std::pair<qint64, QByteArray>> held;  // due time, bytes
    // Bytes past their delay that still wait for the line rate or for `to` to be connected.
    QByteArray ready;
    // Clock time at which the current run of paced bytes began. Together with paceSent, the bytes
    // written since then, it gives flush its allowance.
    qint64 paceStart = 0;
    qint64 paceSent = 0;
    bool pacing = false;
    // Nothing more is taken in. What is held or ready still goes out first, and only then does
    // flush set closed and disconnect `to`.
    bool inputEnded = false;
    bool closed = false;

    bool idle() const { return held.empty() && ready.isEmpty(); }
};

class Call : public QObject {
public:
    Call(QTcpSocket* caller, const Options& options, int index, std::function<void(Call*)> done)
        : m_options(options),
          m_index(index),
          m_done(std::move(done)),
          m_up(options.faultUp ? options.faults : Faults{}, options.seed ^ (std::uint64_t(index) << 32) ^ 0x5550ull),
          m_down(options.faultDown ? options.faults : Faults{}, options.seed ^ (std::uint64_t(index) << 32) ^ 0xD0D0ull)
    {
        m_clock.start();
        caller->setParent(this);
        auto* target = new QTcpSocket(this);
        m_up.from = m_down.to = caller;
        m_up.to = m_down.from = target;
        m_tick.setInterval(5);
        connect(&m_tick, &QTimer::timeout, this, [this] { flushAll(); });
        connect(caller, &QTcpSocket::readyRead, this, [this] {
            if (m_up.to->state() == QAbstractSocket::ConnectedState)
                take(m_up);
        });
        connect(target, &QTcpSocket::connected, this, [this] { take(m_up); });
        connect(target, &QTcpSocket::readyRead, this, [this] { take(m_down); });
        connect(caller, &QTcpSocket::disconnected, this, [this] { ended(m_up); });
        connect(target, &QTcpSocket::disconnected, this, [this] { ended(m_down); });
        connect(target, &QTcpSocket::errorOccurred, this, [this, target](QAbstractSocket::SocketError) {
            if (target->state() == QAbstractSocket::ConnectedState)
                return;
            // The target never answered: nothing the caller said can be delivered.
            m_up.held.clear();
            m_up.ready.clear();
            m_up.inputEnded = true;
            m_up.closed = true;
            ended(m_down);
        });
        target->connectToHost(options.targetHost, options.targetPort);
    }

    QString summary() const
    {
        auto one = [](const char* name, const Tally& t) {
            return QStringLiteral("%1 %2 in, %3 out (dropped %4, corrupted %5, duplicated %6)")
                .arg(QLatin1String(name))
                .arg(t.in)
                .arg(t.out)
                .arg(t.dropped)
                .arg(t.corrupted)
                .arg(t.duplicated);
        };
        return QStringLiteral("linesim: call %1: %2; %3%4")
            .arg(m_index)
            .arg(one("up", m_up.plan.tally()), one("down", m_down.plan.tally()),
                 m_cut ? QStringLiteral("; line cut") : QString());
    }

private:
    void take(Direction& d)
    {
        // Read even when the direction has ended, so that late bytes leave the socket and are
        // discarded without reaching the plan or its tally.
        const QByteArray in = d.from->readAll();
        if (d.inputEnded || in.isEmpty())
            return;
        const QByteArray out = d.plan.apply(in);
        // The whole chunk falls due together: read at 120 ms with a delay of 50, it moves to ready
        // at the first flush from 170 ms on.
        if (!out.isEmpty())
            d.held.emplace_back(m_clock.elapsed() + m_options.delayMs, out);
        if (d.plan.cut())
            cut();
        flushAll();
    }

    // Ends both directions although only one plan reached its limit. The flushAll that follows in
    // take closes each socket once its bytes are out.
    void cut()
    {
        // Nothing more gets onto the line; what is on it already still arrives.
        m_cut = true;
        m_up.inputEnded = m_down.inputEnded = true;
    }

    // The order matters: take discards its input once inputEnded is set, so the last bytes must be
    // read before that.
    void ended(Direction& d)
    {
        take(d);  // what came in with the close
        d.inputEnded = true;
        flushAll();
    }

    // Moves due chunks to ready, writes as much as the line rate allows, and closes the
    // destination when an ended direction has run empty. It is called repeatedly and does nothing
    // when there is nothing to do.
    void flush(Direction& d)
    {
        const qint64 now = m_clock.elapsed();
        while (!d.held.empty() && d.held.front().first <= now) {
            d.ready += d.held.front().second;
            d.held.pop_front();
        }
        if (!d.ready.isEmpty() && d.to->state() == QAbstractSocket::ConnectedState) {
            qint64 n = d.ready.size();
            if (m_options.speed > 0) {
                if (!d.pacing) {
                    d.pacing = true;
                    d.paceStart = now;
                    d.paceSent = 0;
                }
                // Ten bits a byte and milliseconds make speed / 10000 bytes per ms. At 9600, 5 ms
                // after the start, 48000 / 10000 allows 4 bytes; at 10 ms the total is 9, so 5
                // more go out. Counting from the start of the run keeps the rounding from adding
                // up.
                n = std::min<qint64>(n, (now - d.paceStart) * m_options.speed / 10000 - d.paceSent);
            }
            if (n > 0) {
                d.to->write(d.ready.left(n));
                d.ready.remove(0, n);
                d.paceSent += n;
            }
        }
        // An emptied queue ends the run, so the next bytes start a new one and idle time is not
        // saved up as a burst.
        if (d.ready.isEmpty())
            d.pacing = false;
        if (d.inputEnded && d.idle() && !d.closed) {
            // Set before disconnecting, because disconnectFromHost may emit disconnected at once
            // and lead back here through ended. Bytes already written are still sent before the
            // socket closes.
            d.closed = true;
            d.to->disconnectFromHost();
        }
    }

    // Runs both directions, then decides whether the call is over and whether the timer is needed.
    // Every change of state ends here, as does each tick.
    void flushAll()
    {
        flush(m_up);
        flush(m_down);
        if (m_up.closed && m_down.closed) {
            m_tick.stop();
            // Later disconnected signals come through here again, so the flag keeps m_done to one
            // call. The zero timer runs it from the event loop, after the socket handlers now on
            // the stack have returned.
            if (!m_finished) {
                m_finished = true;
                QTimer::singleShot(0, this, [this] { m_done(this); });
            }
            return;
        }
        // The 5 ms tick runs only while bytes wait for their delay, the line rate or a connection;
        // an idle call costs no wakeups.
        const bool waiting = !m_up.idle() || !m_down.idle();
        if (waiting && !m_tick.isActive())
            m_tick.start();
        else if (!waiting)
            m_tick.stop();
    }

    const Options& m_options;
    int m_index;
    std::function<void(Call*)> m_done;
    Direction m_up;
    Direction m_down;
    QElapsedTimer m_clock;
    QTimer m_tick;
    bool m_cut = false;
    bool m_finished = false;
};

// Splits at the last colon, so "[::1]:7460" gives host "::1" and port 7460, while "[::1]" alone
// fails because "1]" is no number. Without a colon the text is a port, accepted only if
// hostOptional. Port 0 passes; port is written only on success.
bool splitHostPort(const QString& text, QString& host, quint16& port, bool hostOptional)
{
    QString t = text.trimmed();
    const qsizetype colon = t.lastIndexOf(QLatin1Char(':'));
    if (colon < 0) {
        if (!hostOptional)
            return false;
        host.clear();
    } else {
        host = t.left(colon);
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
        t = t.mid(colon + 1);
    }
    bool ok = false;
    const uint value = t.toUInt(&ok);
    if (!ok || value > 65535)
        return false;
    port = quint16(value);
    return true;
}

}  // namespace linesim

int main(int argc, char** argv)
{
    using namespace linesim;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("linesim"));

    QCoreApplication::setApplicationVersion(QStringLiteral(NELK_VERSION_TEXT));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A telephone line with faults: relays every TCP connection made to --listen to --target,\n"
                       "pacing, delaying and damaging the bytes on the way. Every fault is drawn from --seed,\n"
                       "per byte and per direction, so the same seed damages the same bytes of the same stream\n"
                       "whatever way they are cut into packets: a test runs on the same bad line every time.\n"
                       "\n"
                       "Between two NELK stations: point the caller's phonebook at linesim, linesim at the\n"
                       "called station's [VirtualModem] Listen, for example\n"
                       "  caller NELK.ini:  [Phonebook]  100 = 127.0.0.1:7461\n"
                       "  linesim --listen 127.0.0.1:7461 --target 127.0.0.1:7460 --seed 42 --drop 0.001\n"
                       "and dial ATDT100. \"up\" is caller to target, \"down\" target to caller.\n"
                       "\n"
                       "Once listening it prints \"linesim: listening on HOST:PORT\" on standard output (use\n"
                       "port 0 for any free port); at the end of each call a summary goes to standard error."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("Where callers connect ([HOST:]PORT, default host 127.0.0.1)."),
                                    QStringLiteral("addr"));
    const QCommandLineOption target(
        QStringLiteral("target"), QStringLiteral("Where each call is relayed to (HOST:PORT)."), QStringLiteral("addr"));
    const QCommandLineOption seed(QStringLiteral("seed"), QStringLiteral("Seed of every fault (default 1)."),
                                  QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption speed(
        QStringLiteral("speed"),
        QStringLiteral("Line rate in bits per second, ten bits a byte, each direction (0 = unpaced)."),
        QStringLiteral("bps"), QStringLiteral("0"));
    const QCommandLineOption delay(QStringLiteral("delay"), QStringLiteral("Hold every byte this many milliseconds."),
                                   QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption corrupt(QStringLiteral("corrupt"),
                                     QStringLiteral("Probability per byte that one of its bits flips."),
                                     QStringLiteral("p"), QStringLiteral("0"));
    const QCommandLineOption drop(QStringLiteral("drop"), QStringLiteral("Probability per byte that it is lost."),
                                  QStringLiteral("p"), QStringLiteral("0"));
    const QCommandLineOption duplicate(QStringLiteral("duplicate"),
                                       QStringLiteral("Probability per byte that it arrives twice."),
                                       QStringLiteral("p"), QStringLiteral("0"));
    const QCommandLineOption cutAfter(
        QStringLiteral("cut-after"),
        QStringLiteral("Cut the line once this many bytes have gone in in a damaged direction."),
        QStringLiteral("bytes"));
    const QCommandLineOption only(QStringLiteral("only"),
                                  QStringLiteral("Damage one direction only: up or down (default both)."),
                                  QStringLiteral("dir"));
    const QCommandLineOption once(QStringLiteral("once"), QStringLiteral("Serve one call, then exit."));
    const QCommandLineOption quiet(QStringLiteral("quiet"), QStringLiteral("No summaries."));
    parser.addOptions({listen, target, seed, speed, delay, corrupt, drop, duplicate, cutAfter, only, once, quiet});
    parser.process(app);

    auto fail = [&](const QString& why) {
        std::fprintf(stderr, "linesim: %s\n", qPrintable(why));
        return 2;
    };
    Options o;
    QString host;
    if (!parser.isSet(listen) || !splitHostPort(parser.value(listen), host, o.listenPort, true))
        return fail(QStringLiteral("--listen [HOST:]PORT is required (see --help)"));
    if (!host.isEmpty()
        && !o.listenHost.setAddress(host == QLatin1String("localhost") ? QStringLiteral("127.0.0.1") : host))
        return fail(QStringLiteral("--listen: not an address: %1").arg(host));
    if (!parser.isSet(target) || !splitHostPort(parser.value(target), o.targetHost, o.targetPort, false)
        || o.targetPort == 0)
        return fail(QStringLiteral("--target HOST:PORT is required (see --help)"));
    bool ok = true;
    auto number = [&](const QCommandLineOption& opt, double lo, double hi) {
        bool good = false;
        const double v = parser.value(opt).toDouble(&good);
        if (!good || v < lo || v > hi) {
            ok = false;
            std::fprintf(stderr, "linesim: --%s must be a number from %g to %g\n", qPrintable(opt.names().first()), lo,
                         hi);
        }
        return v;
    };
    o.seed = parser.value(seed).toULongLong(&ok);
    if (!ok)
        return fail(QStringLiteral("--seed must be a whole number"));
    o.speed = qint64(number(speed, 0, 1e9));
    o.delayMs = int(number(delay, 0, 600000));
    o.faults.corrupt = number(corrupt, 0, 1);
    o.faults.drop = number(drop, 0, 1);
    o.faults.duplicate = number(duplicate, 0, 1);
    if (parser.isSet(cutAfter))
        o.faults.cutAfter = qint64(number(cutAfter, 0, 9e15));
    if (parser.isSet(only)) {
        const QString dir = parser.value(only);
        if (dir != QLatin1String("up") && dir != QLatin1String("down"))
            return fail(QStringLiteral("--only takes up or down"));
        o.faultUp = dir == QLatin1String("up");
        o.faultDown = !o.faultUp;
    }
    o.once = parser.isSet(once);
    o.quiet = parser.isSet(quiet);
    if (!ok)
        return 2;

    QTcpServer server;
    if (!server.listen(o.listenHost, o.listenPort))
        return fail(QStringLiteral("cannot listen on %1:%2: %3")
                        .arg(o.listenHost.toString())
                        .arg(o.listenPort)
                        .arg(server.errorString()));
    std::printf("linesim: listening on %s:%u\n", qPrintable(server.serverAddress().toString()),
                unsigned(server.serverPort()));
    std::fflush(stdout);

    int calls = 0;
    QObject::connect(&server, &QTcpServer::newConnection, &app, [&] {
        while (QTcpSocket* caller = server.nextPendingConnection()) {
            if (o.once && calls > 0) {
                caller->abort();
                caller->deleteLater();
                continue;
            }
            new Call(caller, o, ++calls, [&](Call* call) {
                if (!o.quiet) {
                    std::fprintf(stderr, "%s\n", qPrintable(call->summary()));
                    std::fflush(stderr);
                }
                call->deleteLater();
                if (o.once)
                    QCoreApplication::quit();
            });
        }
    });
    return app.exec();
}
