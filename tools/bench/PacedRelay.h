#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QIODevice>
#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>

// A telephone line between two byte streams (TCP sockets or a program's standard input and
// output): each direction holds every byte for half the round trip, then lets it out at the
// line rate, ten bits a byte. Both directions run on one clock.
class PacedRelay : public QObject {
public:
    // Called as bytes enter the line: the direction (0 = a to b), the bytes, ms since start.
    using Watch = std::function<void(int direction, const QByteArray& bytes, qint64 ms)>;

    PacedRelay(qint64 bitsPerSecond, int roundTripMs, QObject* parent = nullptr);

    // a's output goes to b and the other way round. readA/readB read what a device has for
    // the line; writeA/writeB put bytes into it (a program's stdin, a socket).
    void attach(QIODevice* a, QIODevice* b);
    void setWatch(Watch watch) { m_watch = std::move(watch); }
    qint64 elapsedMs() const { return m_clock.elapsed(); }

private:
    struct Pipe {
        QIODevice* from = nullptr;
        QIODevice* to = nullptr;
        std::deque<std::pair<qint64, QByteArray>> held;  // due, bytes
        QByteArray ready;
        qint64 paceStart = 0;  // ns
        qint64 paceSent = 0;
        bool pacing = false;
    };

    void take(int direction);
    void flush(Pipe& pipe);
    void flushAll();

    qint64 m_bitsPerSecond;
    int m_halfTripMs;
    Pipe m_pipes[2];
    QElapsedTimer m_clock;
    QTimer m_tick;
    Watch m_watch;
};
