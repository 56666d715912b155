#pragma once

#include <QObject>

namespace nelk {

class Station;

// The scheduler with its task list (TASKS.ini).
class Sheduler : public QObject {
    Q_OBJECT
public:
    explicit Sheduler(Station& station) : m_st(station) {}

    bool Enabled() const { return m_enabled; }
    void setEnabled(bool on) { m_enabled = on; }
    // Steps 3 to 6 of the tick routine: the walk over the tasks.
    void RunTick() {}

private:
    Station& m_st;
    bool m_enabled = true;
};

}  // namespace nelk
