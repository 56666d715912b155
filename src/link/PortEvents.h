#pragma once

namespace nelk {

class Station;

class PortEvents {
public:
    explicit PortEvents(Station& station) : m_st(station) {}

    void OnComm() {}
    void OnTickTimer() {}

private:
    Station& m_st;
};

}  // namespace nelk
