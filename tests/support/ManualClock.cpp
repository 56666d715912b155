#include "support/ManualClock.h"

#include <QCoreApplication>

namespace nelk {

ManualClock::ManualClock(QDateTime start) : m_start(std::move(start)) {}

TimerService::TimerId ManualClock::start(int ms, int period, Callback fn)
{
    const TimerId id = m_nextId++;
    m_timers.emplace(id, Entry{m_now + std::max(ms, 0), period, std::move(fn)});
    return id;
}

TimerService::TimerId ManualClock::startPeriodic(int periodMs, Callback fn)
{
    // A zero period would fire forever at one instant; treat it as the smallest step.
    const int period = std::max(periodMs, 1);
    return start(period, period, std::move(fn));
}

TimerService::TimerId ManualClock::startSingleShot(int ms, Callback fn)
{
    return start(ms, 0, std::move(fn));
}

void ManualClock::stop(TimerId id)
{
    m_timers.erase(id);
}

void ManualClock::advance(qint64 ms)
{
    const qint64 target = m_now + std::max<qint64>(ms, 0);
    for (;;) {
        auto next = m_timers.end();
        for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
            if (it->second.due <= target && (next == m_timers.end() || it->second.due < next->second.due))
                next = it;
        }
        if (next == m_timers.end())
            break;
        m_now = std::max(m_now, next->second.due);
        Callback fn = next->second.fn;
        if (next->second.period > 0)
            next->second.due += next->second.period;
        else
            m_timers.erase(next);
        fn();
    }
    // A timer routine that pumped (a nested wait) may have moved the time further already.
    m_now = std::max(m_now, target);
}

void ManualClock::setDateTime(const QDateTime& when)
{
    m_start = when.addMSecs(-m_now);
}

void ManualClock::pump()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    advance(m_pumpStep);
}

}  // namespace nelk
