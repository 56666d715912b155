#pragma once

namespace nelk {

class Station;

class LineLayer {
public:
    explicit LineLayer(Station& station) : m_st(station) {}

    void OnLineTimer() {}

private:
    Station& m_st;
};

}  // namespace nelk
