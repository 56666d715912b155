#pragma once

namespace nelk {

class Station;

class Dialer {
public:
    explicit Dialer(Station& station) : m_st(station) {}

    void OnInactivityTimer() {}

private:
    Station& m_st;
};

}  // namespace nelk
