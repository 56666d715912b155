#pragma once

#include <QByteArray>
#include <QString>

namespace nelk {

class Station;
class Connection;
struct Frame;

// The frame exchange engine: both ends of a file transfer, one tick at a time. The exchange
// on the wire is documented in FrameEngine.cpp.
class FrameEngine {
public:
    explicit FrameEngine(Station& station) : m_st(station) {}

    void OnFrameTimer();
    void ParseDataError();
    void DefineExtErr(const QString& text);

private:
    void tick();
    void receiveTick();
    void sendTick(Connection& session);
    void fileAcknowledged(Connection& session);
    void giveUp(const QString& errorText);
    void commandMode();
    void reportOwnFailure(const QString& routine, int number, const QString& description);
    void put(char controlByte);
    void putText(const QString& text);

    Station& m_st;
};

}  // namespace nelk
