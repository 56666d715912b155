#pragma once

namespace nelk {

class Station;

class ServerFiles {
public:
    explicit ServerFiles(Station& station) : m_st(station) {}

private:
    Station& m_st;
};

}  // namespace nelk
