#pragma once

#include <QDateTime>

#include <functional>

namespace nelk {

// Periodic and one-shot callbacks on the program's one thread, the wall clock, and the event
// pump that long operations use instead of waiting in a loop. The real service runs on Qt's
// event loop; the tests use a manual clock of their own (tests/support), where time moves only when the test says so.
class TimerService {
public:
    using TimerId = int;  // 0 = none
    using Callback = std::function<void()>;

    virtual ~TimerService() = default;

    // Calls fn every periodMs milliseconds until stopped; the first call is one period away.
    virtual TimerId startPeriodic(int periodMs, Callback fn) = 0;
    // Calls fn once after ms milliseconds.
    virtual TimerId startSingleShot(int ms, Callback fn) = 0;
    // Stopping an unknown or finished timer is harmless, also from inside its own callback.
    virtual void stop(TimerId id) = 0;

    // Milliseconds since the service began; never goes back.
    virtual qint64 elapsedMs() const = 0;
    // The same clock in microseconds, as finely as the service keeps it.
    virtual qint64 elapsedUs() const { return elapsedMs() * 1000; }
    // Local wall-clock time.
    virtual QDateTime now() const = 0;

    // Runs what is due and pending once, waiting for the next event rather than spinning.
    // Callers loop on it with their own condition (the waits of the automation members,
    // draining output before a hang-up, the call-back pause).
    virtual void pump() = 0;
    // Pumps until the condition holds or timeoutMs have passed on this service's clock.
    bool pumpUntil(const std::function<bool()>& done, qint64 timeoutMs);
};

}  // namespace nelk
