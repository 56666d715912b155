#pragma once

namespace nelk {

class Station;

class ServerAdmin {
public:
    explicit ServerAdmin(Station& station) : m_st(station) {}

private:
    Station& m_st;
};

}  // namespace nelk
