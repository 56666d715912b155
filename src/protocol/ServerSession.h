#pragma once

namespace nelk {

class Station;

class ServerSession {
public:
    explicit ServerSession(Station& station) : m_st(station) {}

private:
    Station& m_st;
};

}  // namespace nelk
