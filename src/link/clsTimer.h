#pragma once

#include "platform/TimerService.h"

#include <functional>

namespace nelk {

// A periodic timer calling one routine of the program, with the exact rules of its Interval
// and AdressOfFunc: setting a positive Interval always restarts the count from zero, a
// negative one stops it, and without a routine nothing runs.
class clsTimer {
public:
    using Routine = std::function<void()>;

    explicit clsTimer(TimerService& service);
    ~clsTimer();
    clsTimer(const clsTimer&) = delete;
    clsTimer& operator=(const clsTimer&) = delete;

    qint32 Interval() const { return m_interval; }
    void setInterval(qint32 ms);
    qint32 ID() const { return m_id; }
    const Routine& AdressOfFunc() const { return m_routine; }
    void setAdressOfFunc(Routine routine);
    const Routine& GetAddressOf(Routine routine);

    // Starts with the given period (the owner's period constant); same as setInterval.
    void start(qint32 ms) { setInterval(ms); }
    void stop() { setInterval(0); }
    bool isRunning() const { return m_interval > 0; }

private:
    void kill();
    void arm();

    TimerService& m_service;
    qint32 m_interval = 0;
    qint32 m_id = 0;
    Routine m_routine;
};

}  // namespace nelk
