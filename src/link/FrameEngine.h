#pragma once

namespace nelk {

class Station;

class FrameEngine {
public:
    explicit FrameEngine(Station& station) : m_st(station) {}

    void OnFrameTimer() {}

private:
    Station& m_st;
};

}  // namespace nelk
