#pragma once


#include <QByteArray>
#include <QString>

namespace nelk {

class Station;
struct Frame;

// The frame exchange engine: both ends of a file transfer, one tick at a time.
class FrameEngine {
public:
    explicit FrameEngine(Station& station) : m_st(station) {}

    void OnFrameTimer();
    void ParseDataError();
    void DefineExtErr(const QString& text);

private:
    Station& m_st;
};

}  // namespace nelk
