#include "PacedRelay.h"

#include <QAbstractSocket>
#include <QProcess>
#include <QVariant>

#include <algorithm>

PacedRelay::PacedRelay(qint64 bitsPerSecond, int roundTripMs, QObject* parent)
    : QObject(parent), m_bitsPerSecond(bitsPerSecond), m_halfTripMs(roundTripMs / 2)
{
    m_clock.start();
    m_tick.setTimerType(Qt::PreciseTimer);
    m_tick.setInterval(1);
    connect(&m_tick, &QTimer::timeout, this, [this] { flushAll(); });
}

void PacedRelay::attach(QIODevice* a, QIODevice* b)
{
    m_pipes[0].from = a;
    m_pipes[0].to = b;
    m_pipes[1].from = b;
    m_pipes[1].to = a;
    for (int d = 0; d < 2; ++d) {
        QIODevice* from = m_pipes[d].from;
        // The line's timing is the relay's: no socket may hold small writes back.
        if (auto* socket = qobject_cast<QAbstractSocket*>(from)) {
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            connect(socket, &QAbstractSocket::connected, socket,
                    [socket] { socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
        }
        if (auto* process = qobject_cast<QProcess*>(from))
            connect(process, &QProcess::readyReadStandardOutput, this, [this, d] { take(d); });
        else
            connect(from, &QIODevice::readyRead, this, [this, d] { take(d); });
    }
}

void PacedRelay::take(int direction)
{
    Pipe& pipe = m_pipes[direction];
    const QByteArray in = pipe.from->readAll();
    if (in.isEmpty())
        return;
    const qint64 now = m_clock.elapsed();
    if (m_watch)
        m_watch(direction, in, now);
    pipe.held.emplace_back(now + m_halfTripMs, in);
    flushAll();
}

void PacedRelay::flush(Pipe& pipe)
{
    const qint64 now = m_clock.elapsed();
    const qint64 nowNs = m_clock.nsecsElapsed();
    while (!pipe.held.empty() && pipe.held.front().first <= now) {
        pipe.ready += pipe.held.front().second;
        pipe.held.pop_front();
    }
    if (pipe.ready.isEmpty()) {
        pipe.pacing = false;
        return;
    }
    qint64 n = pipe.ready.size();
    if (m_bitsPerSecond > 0) {
        if (!pipe.pacing) {
            pipe.pacing = true;
            pipe.paceStart = nowNs;
            pipe.paceSent = 0;
        }
        // A byte goes up when its transmission begins: the first of a burst at once, each
        // further one a byte time (ten bits) later.
        const qint64 carried = 1 + (nowNs - pipe.paceStart) * m_bitsPerSecond / 10 / 1000000000;
        n = std::min<qint64>(n, carried - pipe.paceSent);
    }
    if (n > 0) {
        pipe.to->write(pipe.ready.left(n));
        pipe.ready.remove(0, n);
        pipe.paceSent += n;
    }
}

void PacedRelay::flushAll()
{
    for (Pipe& pipe : m_pipes)
        flush(pipe);
    const bool waiting = !m_pipes[0].held.empty() || !m_pipes[0].ready.isEmpty() || !m_pipes[1].held.empty()
                         || !m_pipes[1].ready.isEmpty();
    if (waiting && !m_tick.isActive())
        m_tick.start();
    else if (!waiting)
        m_tick.stop();
}
