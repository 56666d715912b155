/*
 * Holds one routine and one interval and keeps at most one periodic timer for them in the service,
 * stopping the old one before a new one is started.
 */
#include "link/clsTimer.h"

namespace nelk {

clsTimer::clsTimer(TimerService& service) : m_service(service) {}

clsTimer::~clsTimer()
{
    kill();
}

void clsTimer::kill()
{
    if (m_id != 0)
        m_service.stop(m_id);
    m_id = 0;
}

void clsTimer::arm()
{
    kill();
    // The routine is looked up at each tick, so the timer may be reset from inside it.
    m_id = m_service.startPeriodic(m_interval, [this] {
        if (m_routine) {
            // Calls a copy, since the routine may replace m_routine while it is still executing.
            Routine routine = m_routine;
            routine();
        }
    });
}

void clsTimer::setInterval(qint32 ms)
{
    m_interval = ms < 0 ? 0 : ms;
    // An interval given before the routine is not remembered; it has to be set again afterwards.
    if (!m_routine)
        m_interval = 0;
    if (m_interval == 0)
        kill();
    else
        arm();
}

void clsTimer::setAdressOfFunc(Routine routine)
{
    m_routine = std::move(routine);
    // A running timer restarts its count with the new routine; an idle one stays idle.
    if (m_id != 0) {
        if (m_routine)
            arm();
        else {
            kill();
            m_interval = 0;
        }
    }
}

const clsTimer::Routine& clsTimer::GetAddressOf(Routine routine)
{
    setAdressOfFunc(std::move(routine));
    return m_routine;
}

}  // namespace nelk
