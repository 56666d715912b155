/*
 * Loops pump() until a condition holds, testing it before the clock so a zero timeout can succeed.
 */
#include "platform/TimerService.h"

namespace nelk {

bool TimerService::pumpUntil(const std::function<bool()>& done, qint64 timeoutMs)
{
    const qint64 deadline = elapsedMs() + timeoutMs;
    while (!done()) {
        if (elapsedMs() >= deadline)
            return done();
        pump();
    }
    return true;
}

}  // namespace nelk
