#pragma once

#include "platform/TimerService.h"

#include <QElapsedTimer>
#include <QObject>

#include <map>
#include <memory>
#include <vector>

class QTimer;

namespace nelk {

// The timer service of a running program: QTimer on the Qt event loop.
class QtTimerService final : public QObject, public TimerService {
    Q_OBJECT
public:
    QtTimerService();
    ~QtTimerService() override;

    TimerId startPeriodic(int periodMs, Callback fn) override;
    TimerId startSingleShot(int ms, Callback fn) override;
    void stop(TimerId id) override;
    qint64 elapsedMs() const override;
    qint64 elapsedUs() const override { return m_clock.nsecsElapsed() / 1000; }
    QDateTime now() const override;
    void pump() override;

private:
    // Shared by both start methods; a single shot is removed before its callback runs.
    TimerId start(int ms, bool single, Callback fn);

    std::map<TimerId, std::unique_ptr<QTimer>> m_timers;
    TimerId m_nextId = 1;
    std::vector<TimerId> m_firing;  // timers whose timeout runs now, innermost last
    QElapsedTimer m_clock;
    // Owned through its QObject parent; it bounds how long pump waits.
    QTimer* m_wake = nullptr;
};

}  // namespace nelk
