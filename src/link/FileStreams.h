#pragma once

namespace nelk {

class Station;

class FileStreams {
public:
    explicit FileStreams(Station& station) : m_st(station) {}

private:
    Station& m_st;
};

}  // namespace nelk
