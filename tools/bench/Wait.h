#pragma once

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <functional>

// Runs the event loop until done() holds or ms have passed, looking every lookMs; the loop
// sleeps in between, so timers and sockets go on as they would in the program.
inline bool waitFor(const std::function<bool()>& done, int ms, int lookMs = 5)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    look.setTimerType(Qt::PreciseTimer);
    look.start(lookMs);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}
