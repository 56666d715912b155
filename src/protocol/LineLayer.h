#pragma once

#include "link/FrameEngine.h"
#include "link/LinkMode.h"
#include "link/Wire.h"
#include "platform/TimerService.h"
#include "protocol/LineIntake.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace nelk {

class Station;
struct Frame;

// The text layer of the link: reading, splitting into lines, echo, dispatch, return to command mode.
class LineLayer : public LinkReader, public TransferListener {
public:
    explicit LineLayer(Station& station) : m_st(station) {}

    void OnLineTimer();
    // Bytes arrived between ticks: a complete command line (server) or reply (client) is read
    // at once; a partial one is left to collect until the tick.
    void bytesArrived() override;

    // The frame engine's reports.
    void transferEnded(const QString& errorText) override;
    void transferNotice(const QString& text) override;
    void readReplies() override;
    bool offerNextFile() override;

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

    // The command being executed as it was received: case kept, a leading "COMMAND:" removed.
    const QString& receivedLine() const { return m_receivedLine; }

    // The status of the call in progress; 0 without one.
    qint16 sessionStatus() const;
    void setSessionStatus(qint16 status);

    // Removes backspaces from a line: each takes the character before it along (one in first
    // place only itself).
    static QString RemoveBackspaces(QString line);
    // Cut the next complete line off the front of the buffer, by the server's rules (CR, LF or
    // ESC ends a line) or the client's (ESC, DLE or ":"); nothing when no line is complete.
    static std::optional<QString> CutCommandLine(QString& buffer);
    static std::optional<QString> CutReturnLine(QString& buffer);

private:
    bool acceptExtensions(const QString& upper);
    void executeCommand(QString line);
    void readChunk();
    void dropConnectLineTail(QString& text);
    void dropFileEndRemnant(QString& text);
    void dropFrameTail(QString& text);
    QString dropLinkBytes(const QString& text);
    LineIntake::Result takeIn(const QString& text, qint16 status);
    void takeInChunk(const LineIntake::Result& intake, qint16 status);
    static bool typedText(const QString& text);
    void reportOverlong(qint16 status);
    void holdWithinCap(QString& buffer) const;
    bool waitLimitPassed(qint32 interval);
    void reportUncrossedFile(const QString& errorText);

    bool completesLine(const QByteArray& waiting) const;

    Station& m_st;
    // Set while the tick or a step reads: bytes arriving under it wait for the next one.
    bool m_reading = false;
    // Counts returns to command mode, so the splitter can tell that a dispatched line ended
    // in one (which empties the buffer) and keep the lines that came behind it.
    quint64 m_commandModeReturns = 0;
    QString m_receivedLine;
    TimerService::TimerId m_drainWait = 0;
    bool outputBacklogged();
};

}  // namespace nelk
