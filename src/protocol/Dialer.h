#pragma once


#include <QByteArray>
#include <QString>

namespace nelk {

class Station;
struct Frame;

// Dialling and call progress: modem failure answers before the connection, the inactivity watchdog.
class Dialer {
public:
    explicit Dialer(Station& station) : m_st(station) {}

    void CheckErrorBeforeCD(const QByteArray& received);
    void OnInactivityTimer();

private:
    Station& m_st;
};

}  // namespace nelk
