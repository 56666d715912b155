#pragma once

#include "platform/TimerService.h"

#include <map>

namespace nelk {

// A timer service whose time moves only when told to: advance() fires every timer that falls
// due, in order of due time (ties in order of starting). pump() lets Qt deliver pending
// socket events, then advances one step, so two stations talking over loopback sockets still
// run on manual time.
class ManualClock final : public TimerService {
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 1, 15), QTime(10, 0, 0)));

    TimerId startPeriodic(int periodMs, Callback fn) override;
    TimerId startSingleShot(int ms, Callback fn) override;
    void stop(TimerId id) override;
    qint64 elapsedMs() const override { return m_now; }
    QDateTime now() const override { return m_start.addMSecs(m_now); }
    void pump() override;

    void advance(qint64 ms);
    // Moves the wall clock without firing timers (a date change, a clock set by the operator).
    void setDateTime(const QDateTime& when);
    void setPumpStep(int ms) { m_pumpStep = ms; }
    bool isActive(TimerId id) const { return m_timers.count(id) != 0; }
    int activeCount() const { return int(m_timers.size()); }

private:
    struct Entry {
        qint64 due;
        int period;  // 0 for a single shot
        Callback fn;
    };

    TimerId start(int ms, int period, Callback fn);

    std::map<TimerId, Entry> m_timers;
    TimerId m_nextId = 1;
    qint64 m_now = 0;
    QDateTime m_start;
    int m_pumpStep = 10;
};

}  // namespace nelk
