/*
 * Carries bytes both ways between two devices at a set line rate and delay. Arriving bytes are
 * stamped with a due time and queued per direction, then one pass over both directions writes what
 * the line has carried by now and sets a single timer for the earliest next deadline. Both new
 * input and that timer lead to the same pass, so timing follows from stored times and not from who
 * woke it.
 */
#include "PacedRelay.h"

#include <QAbstractSocket>
#include <QProcess>
#include <QVariant>

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>

namespace {

// At 115200 bps a step covers about 11 bytes; at 9600 a byte takes 1.04 ms, longer than the step,
// so each byte is waited for.
constexpr qint64 kHandOnStepNs = 1000000;

}  // namespace

PacedRelay::PacedRelay(qint64 bitsPerSecond, int roundTripMs, QObject* parent)
    : QObject(parent), m_bitsPerSecond(bitsPerSecond), m_halfTripNs(qint64(roundTripMs) * 500000)
{
    m_clock.start();
    // Non-blocking, so a read with no expiration pending returns instead of stalling the event
    // loop.
    m_timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_timerFd >= 0) {
        m_wake = std::make_unique<QSocketNotifier>(m_timerFd, QSocketNotifier::Read);
        connect(m_wake.get(), &QSocketNotifier::activated, this, [this] {
            quint64 expirations = 0;
            // Reading clears the expiration; unread, the descriptor would stay readable and the
            // notifier would fire again at once.
            [[maybe_unused]] const ssize_t n = ::read(m_timerFd, &expirations, sizeof expirations);
            flushAll();
        });
    }
}

PacedRelay::~PacedRelay()
{
    // The notifier goes first, as it must not watch a closed descriptor.
    m_wake.reset();
    if (m_timerFd >= 0)
        ::close(m_timerFd);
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
    if (m_watch)
        m_watch(direction, in, m_clock.nsecsElapsed());
    // The delay is constant and the clock never runs back, so the queue stays sorted by due time
    // and flush() need only look at its front.
    pipe.held.emplace_back(m_clock.nsecsElapsed() + m_halfTripNs, in);
    flushAll();
}

qint64 PacedRelay::flush(Pipe& pipe, qint64 now)
{
    const auto nextDue = [&] { return pipe.held.empty() ? qint64(-1) : pipe.held.front().first; };
    if (m_bitsPerSecond <= 0) {
        while (!pipe.held.empty() && pipe.held.front().first <= now) {
            pipe.to->write(pipe.held.front().second);
            pipe.held.pop_front();
        }
        return nextDue();
    }
    // Byte k of a burst has arrived whole k + 1 byte times after the burst began.
    const auto arrivedBy = [&](qint64 bytes) { return pipe.paceStart + bytes * 10 * 1000000000 / m_bitsPerSecond; };
    for (;;) {
        if (!pipe.pacing) {
            if (pipe.held.empty() || pipe.held.front().first > now)
                return nextDue();
            pipe.pacing = true;
            // At 9600 bps ten bytes starting at 0 keep the line busy until 10.4 ms: a chunk due at
            // 8 ms joins them, one due at 12 ms starts its own burst at 12 ms.
            pipe.paceStart = std::max(pipe.held.front().first, pipe.lineFree);
            pipe.paceSent = 0;
        }
        // Bytes due before the line has carried the burst join it; later ones had an idle line
        // before them and make a burst of their own.
        while (!pipe.held.empty() && pipe.held.front().first <= now
               && pipe.held.front().first <= arrivedBy(pipe.paceSent + pipe.ready.size())) {
            pipe.ready += pipe.held.front().second;
            pipe.held.pop_front();
        }
        // Rounds down to whole bytes: 5 ms at 9600 bps is 4.8, so 4 are through.
        const qint64 carried = (now - pipe.paceStart) * m_bitsPerSecond / 10 / 1000000000;
        const qint64 n = std::min<qint64>(pipe.ready.size(), carried - pipe.paceSent);
        if (n > 0) {
            pipe.to->write(pipe.ready.left(n));
            pipe.ready.remove(0, n);
            pipe.paceSent += n;
            pipe.lastHandedOn = now;
        }
        // Like a receiving port's buffer, the middle of a burst is handed on in steps of about a
        // millisecond; the burst's last byte goes up the moment it is through.
        if (!pipe.ready.isEmpty())
            return std::min(std::max(arrivedBy(pipe.paceSent + 1), pipe.lastHandedOn + kHandOnStepNs),
                            arrivedBy(pipe.paceSent + pipe.ready.size()));
        pipe.pacing = false;
        pipe.lineFree = arrivedBy(pipe.paceSent);
    }
}

void PacedRelay::flushAll()
{
    const qint64 now = m_clock.nsecsElapsed();
    qint64 next = -1;
    for (Pipe& pipe : m_pipes) {
        const qint64 due = flush(pipe, now);
        if (due >= 0 && (next < 0 || due < next))
            next = due;
    }
    if (m_timerFd < 0)
        return;
    itimerspec when{};
    if (next >= 0) {
        // The clock is read again because the writes took time. The 1000 ns floor keeps an overdue
        // deadline from becoming zero, which would disarm the timer.
        const qint64 wait = std::max<qint64>(next - m_clock.nsecsElapsed(), 1000);
        when.it_value.tv_sec = time_t(wait / 1000000000);
        when.it_value.tv_nsec = long(wait % 1000000000);
    }
    timerfd_settime(m_timerFd, 0, &when, nullptr);
}
