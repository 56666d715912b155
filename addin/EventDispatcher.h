#pragma once

#include <QAbstractEventDispatcher>
#include <QHash>
#include <QList>

#include <atomic>
#include <cstdint>

class QSocketNotifier;

namespace courel {

// The event loop of a host thread that has no Qt loop of its own. Everything that can wake
// the thread (an event posted to it, a due timer, a watched socket) is a descriptor in one
// epoll set, and that set's own descriptor is what the host waits on with its poll, select or
// epoll: readable while something waits. processEvents then runs it on the host's thread.
class EventDispatcher final : public QAbstractEventDispatcher {
public:
    EventDispatcher();
    ~EventDispatcher() override;

    // -1 when the kernel gave none; the dispatcher is then unusable and not installed.
    int descriptor() const { return m_epoll; }
    bool usable() const { return m_epoll >= 0 && m_wake >= 0 && m_timer >= 0; }

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;
    void wakeUp() override;
    void interrupt() override;

private:
    struct Timer {
        int id;
        qint64 interval;  // ms
        Qt::TimerType type;
        QObject* object;
        std::int64_t due;  // ns of CLOCK_MONOTONIC
    };
    struct Watched {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
        QSocketNotifier* exception = nullptr;
    };

    // Sets what fd is watched for; known: it is in the epoll set already.
    void watch(int fd, const Watched& notifiers, bool known);
    void armTimer();
    // Runs what is ready, waiting up to waitMs (-1: until something is); true when anything ran.
    bool runReady(int waitMs, bool sockets);
    bool fireDueTimers();

    int m_epoll = -1;
    int m_wake = -1;   // eventfd: written by wakeUp from any thread
    int m_timer = -1;  // timerfd: armed to the earliest timer
    std::atomic<bool> m_interrupted{false};
    QHash<int, Timer> m_timers;
    QHash<int, Watched> m_sockets;
};

}  // namespace courel
