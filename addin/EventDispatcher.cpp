#include "EventDispatcher.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace courel {

namespace {

std::int64_t monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void drain(int fd)
{
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) == sizeof count) {
    }
}

bool add(int epoll, int fd)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

EventDispatcher::EventDispatcher()
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (m_epoll >= 0 && (m_wake < 0 || m_timer < 0 || !add(m_epoll, m_wake) || !add(m_epoll, m_timer))) {
        ::close(m_epoll);
        m_epoll = -1;
    }
}

EventDispatcher::~EventDispatcher()
{
    for (int fd : {m_epoll, m_wake, m_timer}) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool EventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupted.store(false);
    Q_EMIT awake();
    // A wake-up stands for events posted to this thread: they count as something done.
    std::uint64_t woken = 0;
    const bool posted = ::read(m_wake, &woken, sizeof woken) == sizeof woken;
    QCoreApplication::sendPostedEvents();
    if (m_interrupted.load())
        return posted;
    const bool sockets = !(flags & QEventLoop::ExcludeSocketNotifiers);
    bool ran = runReady(0, sockets) || posted;
    while (!ran && (flags & QEventLoop::WaitForMoreEvents) && !m_interrupted.load()) {
        Q_EMIT aboutToBlock();
        ran = runReady(-1, sockets);
        Q_EMIT awake();
    }
    return ran;
}

bool EventDispatcher::runReady(int waitMs, bool sockets)
{
    epoll_event events[64];
    int n = ::epoll_wait(m_epoll, events, 64, waitMs);
    if (n < 0)
        n = 0;  // EINTR: the caller looks again
    bool ran = false;
    QList<QPointer<QSocketNotifier>> ready;
    for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == m_wake) {
            drain(m_wake);
            QCoreApplication::sendPostedEvents();
            ran = true;
        } else if (fd == m_timer) {
            drain(m_timer);
        } else if (sockets) {
            const auto it = m_sockets.constFind(fd);
            if (it == m_sockets.constEnd())
                continue;
            const std::uint32_t what = events[i].events;
            if (it->read && (what & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                ready.append(it->read);
            if (it->write && (what & (EPOLLOUT | EPOLLHUP | EPOLLERR)))
                ready.append(it->write);
            if (it->exception && (what & EPOLLPRI))
                ready.append(it->exception);
        }
    }
    // A notifier handled before may have removed or disabled another one.
    for (const QPointer<QSocketNotifier>& notifier : ready) {
        if (!notifier || !notifier->isEnabled())
            continue;
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
        ran = true;
    }
    return fireDueTimers() || ran;
}

bool EventDispatcher::fireDueTimers()
{
    const std::int64_t now = monotonicNs();
    QList<int> due;
    for (const Timer& timer : std::as_const(m_timers)) {
        if (timer.due <= now)
            due.append(timer.id);
    }
    // Each fires once per pass, even one with no interval, and only while still registered.
    for (int id : due) {
        const auto it = m_timers.find(id);
        if (it == m_timers.end())
            continue;
        it->due = now + it->interval * 1000000;
        QObject* object = it->object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
    }
    armTimer();
    return !due.isEmpty();
}

void EventDispatcher::armTimer()
{
    std::int64_t earliest = 0;
    for (const Timer& timer : std::as_const(m_timers)) {
        if (earliest == 0 || timer.due < earliest)
            earliest = timer.due;
    }
    itimerspec when{};
    if (earliest > 0) {
        when.it_value.tv_sec = time_t(earliest / 1000000000);
        when.it_value.tv_nsec = long(earliest % 1000000000);
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
            when.it_value.tv_nsec = 1;  // zero would disarm it
    }
    ::timerfd_settime(m_timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

void EventDispatcher::watch(int fd, const Watched& notifiers, bool known)
{
    epoll_event event{};
    event.data.fd = fd;
    if (notifiers.read)
        event.events |= EPOLLIN;
    if (notifiers.write)
        event.events |= EPOLLOUT;
    if (notifiers.exception)
        event.events |= EPOLLPRI;
    if (event.events == 0) {
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        m_sockets.remove(fd);
        return;
    }
    m_sockets.insert(fd, notifiers);
    if (::epoll_ctl(m_epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0) {
        qWarning("courel: socket %d cannot be watched: %s", fd, std::strerror(errno));
        m_sockets.remove(fd);
    }
}

void EventDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    const bool known = m_sockets.contains(fd);
    Watched notifiers = m_sockets.value(fd);
    switch (notifier->type()) {
    case QSocketNotifier::Read:
        notifiers.read = notifier;
        break;
    case QSocketNotifier::Write:
        notifiers.write = notifier;
        break;
    case QSocketNotifier::Exception:
        notifiers.exception = notifier;
        break;
    }
    watch(fd, notifiers, known);
}

void EventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    const auto it = m_sockets.constFind(fd);
    if (it == m_sockets.constEnd())
        return;
    Watched notifiers = *it;
    for (QSocketNotifier** slot : {&notifiers.read, &notifiers.write, &notifiers.exception}) {
        if (*slot == notifier)
            *slot = nullptr;
    }
    watch(fd, notifiers, true);
}

void EventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object)
{
    m_timers.insert(timerId, Timer{timerId, interval, timerType, object, monotonicNs() + interval * 1000000});
    armTimer();
}

bool EventDispatcher::unregisterTimer(int timerId)
{
    const bool removed = m_timers.remove(timerId);
    armTimer();
    return removed;
}

bool EventDispatcher::unregisterTimers(QObject* object)
{
    const bool removed = m_timers.removeIf([object](const auto& entry) { return entry.value().object == object; }) > 0;
    armTimer();
    return removed;
}

QList<QAbstractEventDispatcher::TimerInfo> EventDispatcher::registeredTimers(QObject* object) const
{
    QList<TimerInfo> out;
    for (const Timer& timer : m_timers) {
        if (timer.object == object)
            out.append(TimerInfo(timer.id, int(timer.interval), timer.type));
    }
    return out;
}

int EventDispatcher::remainingTime(int timerId)
{
    const auto it = m_timers.constFind(timerId);
    if (it == m_timers.constEnd())
        return -1;
    const std::int64_t left = it->due - monotonicNs();
    return left > 0 ? int((left + 999999) / 1000000) : 0;
}

void EventDispatcher::wakeUp()
{
    // Any thread: an eventfd write is the whole of it.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
}

void EventDispatcher::interrupt()
{
    m_interrupted.store(true);
    wakeUp();
}

}  // namespace courel
