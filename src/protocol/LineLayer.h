#pragma once


#include <QByteArray>
#include <QString>

namespace nelk {

class Station;
struct Frame;

// The text layer of the link: reading, splitting into lines, echo, dispatch, return to command mode.
class LineLayer {
public:
    explicit LineLayer(Station& station) : m_st(station) {}

    void OnLineTimer();
    void ParseCommandsString();
    void ParseReturnString();
    void DefineCommand(const QString& line);
    void DefineReturn(const QString& line);
    void ExecuteCommand(const QString& line);
    void BackBuffer(const QByteArray& received, bool masked);
    void SetCommandMode(const QString& errorText = QString(), bool crlfFirst = true, qint16 newStatus = 51);
    void SetError(const QString& procName, int errNumber, const QString& errDescription);
    void TerminalPrint(const QString& text);
    void SendIfAutoExchange(const QString& text);
    // Writes text to the port in the link's code page.
    void Send(const QString& text);

private:
    Station& m_st;
};

}  // namespace nelk
