#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QIODevice>
#include <QObject>
#include <QSocketNotifier>

#include <deque>
#include <functional>
#include <memory>

// A telephone line between two byte streams (TCP sockets or a program's standard input and
// output): each direction holds every byte for half the round trip, then carries it at the
// line rate, ten bits a byte, handing bytes on once their last bit has arrived (a burst's
// middle in steps of about a millisecond, its last byte at once). The clock is a timer
// descriptor with nanosecond deadlines, so the line's timing is not the event loop's
// millisecond granularity. A burst that follows a busy line starts when the line is free or
// when its bytes were due, whichever is later, never when the relay happened to wake: a late
// wake-up hands bytes on late but costs the line no time, so the relay's own latency never
// shows up as a slower line.
class PacedRelay : public QObject {
public:
    // Called as bytes enter the line: the direction (0 = a to b), the bytes, ns since start.
    using Watch = std::function<void(int direction, const QByteArray& bytes, qint64 ns)>;

    PacedRelay(qint64 bitsPerSecond, int roundTripMs, QObject* parent = nullptr);
    ~PacedRelay() override;

    // a's output goes to b and the other way round.
    void attach(QIODevice* a, QIODevice* b);
    void setWatch(Watch watch) { m_watch = std::move(watch); }
    qint64 elapsedNs() const { return m_clock.nsecsElapsed(); }

private:
    struct Pipe {
        QIODevice* from = nullptr;
        QIODevice* to = nullptr;
        std::deque<std::pair<qint64, QByteArray>> held;  // due (ns), bytes
        QByteArray ready;
        qint64 paceStart = 0;  // ns
        qint64 paceSent = 0;
        qint64 lastHandedOn = 0;  // ns
        qint64 lineFree = 0;      // ns: the last burst's last bit is through
        bool pacing = false;
    };

    void take(int direction);
    // Hands on what is due; the time (ns) at which the pipe next has something due, or -1.
    qint64 flush(Pipe& pipe, qint64 now);
    void flushAll();

    qint64 m_bitsPerSecond;
    qint64 m_halfTripNs;
    Pipe m_pipes[2];
    QElapsedTimer m_clock;
    int m_timerFd = -1;
    std::unique_ptr<QSocketNotifier> m_wake;
    Watch m_watch;
};
