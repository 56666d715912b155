#pragma once

#include "link/LinkMode.h"
#include "link/SequencedFrames.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace nelk {

class Station;
class Connection;
struct Frame;

// What the frame engine tells the layer above it (the command layer) about the transfer.
class TransferListener {
public:
    virtual ~TransferListener() = default;

    // The transfer is over and the link goes back to command mode; a non-empty errorText is
    // sent to the peer as an "ERROR: " line.
    virtual void transferEnded(const QString& errorText) = 0;
    // A line for the operator's Terminal window.
    virtual void transferNotice(const QString& text) = 0;
    // Back in command mode with the peer's words in the input buffer: read them as replies.
    virtual void readReplies() = 0;
    // A file of a series has gone out whole: offer the next one. False when none was offered.
    virtual bool offerNextFile() = 0;
};

// The frame exchange engine: both ends of a file transfer. The classic exchange on the wire is
// documented in FrameEngine.cpp; a call that agreed on a window uses sequenced frames
// (SequencedFrames.cpp) instead.
class FrameEngine : public LinkReader {
public:
    explicit FrameEngine(Station& station) : m_st(station), m_sequenced(station, *this) {}

    void setListener(TransferListener& listener) { m_listener = &listener; }

    // The 100 ms tick: reads what waits at the port, or counts the silence.
    void OnFrameTimer();
    // Bytes arrived between ticks: a step runs at once when they complete what the engine
    // waits for (a whole frame; an ACK, SI or ESC; the rest of the receiver's close).
    void bytesArrived() override;
    void dataModeEntered() override;
    void dataModeLeft() override;
    // Puts the first frame (or window of frames) of the open file on the line, once its offer
    // was accepted: ReadData's result, 0 when the file cannot be read.
    quint8 sendFirstFrame();
    void ParseDataError();
    void DefineExtErr(const QString& text);
    // Ends the transfer with errorText as the "ERROR: " line to the peer.
    void giveUp(const QString& errorText);
    // Sending: the data bytes read from the file and put on the line that the receiver has not
    // acknowledged yet (0 with classic frames, where that is one frame at most).
    qint64 bytesInFlight() const { return m_sequenced.inFlight(); }

private:
    friend class SequencedFrames;

    bool sequenced();
    bool receivesSequenced();
    void guarded(const std::function<void()>& step);
    void tick();
    void receiveIdle();
    void receiveData();
    void sendIdle(Connection& session);
    void sendData(Connection& session);
    bool completesWait(const QByteArray& waiting) const;
    void lastFrameAcknowledged(Connection& session);
    void repeatLastFrame();
    void fileAcknowledged(Connection& session);
    void fileReceived(const QByteArray& remainder);
    void receiverGaveUp(bool prompted);
    // shown: the words are the sender's error report, for the Terminal window.
    void senderLeft(QString words, bool shown);
    void commandMode();
    void reportOwnFailure(const QString& routine, int number, const QString& description);
    void put(char controlByte);
    void putText(const QString& text);

    Station& m_st;
    TransferListener* m_listener = nullptr;
    // Set while a tick or a step runs: bytes arriving under it wait for the next one.
    bool m_stepping = false;
    SequencedFrames m_sequenced;
    // The kind of frames the file being received comes in, once a good one showed it.
    enum class Kind { Unknown, Classic, Sequenced };
    Kind m_receiving = Kind::Unknown;
    // Sending classic frames: the last thing written for the frame was an STX, and the ACK of
    // the file's last frame came in answer to one.
    bool m_prompted = false;
    bool m_ackAnsweredPrompt = false;
};

}  // namespace nelk
