#include "platform/QtTimerService.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>

namespace nelk {

QtTimerService::QtTimerService() : m_wake(new QTimer(this))
{
    m_clock.start();
    m_wake->setSingleShot(true);
}

QtTimerService::~QtTimerService() = default;

TimerService::TimerId QtTimerService::start(int ms, bool single, Callback fn)
{
    const TimerId id = m_nextId++;
    auto timer = std::make_unique<QTimer>();
    timer->setTimerType(Qt::PreciseTimer);
    timer->setSingleShot(single);
    timer->setInterval(ms < 0 ? 0 : ms);
    QObject::connect(timer.get(), &QTimer::timeout, this, [this, id, single, fn = std::move(fn)] {
        // Copy first: the callback may stop this very timer and so destroy the lambda.
        Callback call = fn;
        m_firing.push_back(id);
        if (single)
            stop(id);
        try {
            call();
        } catch (...) {
            m_firing.pop_back();
            throw;
        }
        m_firing.pop_back();
    });
    timer->start();
    m_timers.emplace(id, std::move(timer));
    return id;
}

TimerService::TimerId QtTimerService::startPeriodic(int periodMs, Callback fn)
{
    return start(periodMs, false, std::move(fn));
}

TimerService::TimerId QtTimerService::startSingleShot(int ms, Callback fn)
{
    return start(ms, true, std::move(fn));
}

void QtTimerService::stop(TimerId id)
{
    auto it = m_timers.find(id);
    if (it == m_timers.end())
        return;
    it->second->stop();
    // A timer whose timeout is running now goes once control is back; any other at once, so
    // that a routine restarting its timer thousands of times in one event holds no more.
    if (std::find(m_firing.begin(), m_firing.end(), id) != m_firing.end())
        it->second.release()->deleteLater();
    m_timers.erase(it);
}

qint64 QtTimerService::elapsedMs() const
{
    return m_clock.elapsed();
}

QDateTime QtTimerService::now() const
{
    return QDateTime::currentDateTime();
}

void QtTimerService::pump()
{
    // Wait for the next event, but never longer than a short moment, so that callers looking
    // at a condition that no event announces (a stop flag set by a signal handler) see it soon.
    m_wake->start(20);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace nelk
