#pragma once

namespace nelk {

class Station;

class PortSettings {
public:
    explicit PortSettings(Station& station) : m_st(station) {}

private:
    Station& m_st;
};

}  // namespace nelk
