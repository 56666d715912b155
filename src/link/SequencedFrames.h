#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace nelk {

class Station;
class Connection;
class FrameEngine;

// The sequenced frames of a call that agreed on a window, and their answers: the bytes are
// documented in SequencedFrames.cpp.
namespace Seq {
inline constexpr quint8 Data = 0x11;
inline constexpr quint8 Last = 0x12;
// SOH, TYPE, SEQ, OFFSET, LEN before the data; CRC and ETX after it.
inline constexpr int HeaderSize = 14;
inline constexpr int Overhead = 19;
inline constexpr int AnswerSize = 5;

struct Frame {
    quint8 type = Data;
    quint16 seq = 0;
    qint64 offset = 0;
    QByteArray data;
    std::optional<quint32> dataCrc = std::nullopt;  // read from the line: the CRC-32 of data alone
};

QByteArray pack(const Frame& frame);
// An ACK (the next sequence number expected) or an SI (a frame asked for again).
QByteArray answer(char kind, quint16 seq);

// What stands at the front of bytes[from..].
struct Scan {
    enum What {
        Incomplete,  // a frame's beginning, its rest still to come
        Good,
        Damaged,  // a frame's header, but its CRC or its ETX is wrong
        NoFrame,  // an SOH whose header names no frame (type, length), or no SOH at all
    };
    What what = Incomplete;
    qsizetype length = 0;  // bytes taken: the whole frame, the SOH alone, the bytes before the next SOH
    Frame frame;
};
Scan scanFrame(const QByteArray& bytes, qsizetype from, int maxLength);

struct Answer {
    enum What { Incomplete, Good, Noise };
    What what = Incomplete;
    char kind = 0;
    quint16 seq = 0;
};
Answer scanAnswer(const QByteArray& bytes, qsizetype from);
}  // namespace Seq

// Both ends of a file transfer in sequenced frames, owned by the frame engine, which hands it
// the ticks and the arriving bytes of a call that agreed on a window.
class SequencedFrames {
public:
    SequencedFrames(Station& station, FrameEngine& engine) : m_st(station), m_engine(engine) {}

    // Puts the file's first window of frames on the line; the file is open (OpenSendStream).
    // False when it cannot be read (the peer has been told).
    bool startSending();
    // The sender has all frames acknowledged: what follows is the receiver's close, which the
    // frame engine collects as after a classic last frame.
    bool closing() const { return m.closing; }
    // A receiver awaiting the frames of an upload tells the sender to begin.
    void goAhead();
    void tick(Connection& session);
    void bytesArrived(Connection& session);
    // Data mode is over: whatever a file left is forgotten.
    void reset();
    // Sending: data bytes of the frames out and not yet acknowledged.
    qint64 inFlight() const { return m.inFlight; }

private:
    struct Sent {
        QByteArray bytes;
        qint64 sentAt = 0;
        qint64 sentUs = 0;
        // When it went: bytes delivered so far, the last delivery, and when the frame that
        // delivery acknowledged had been sent.
        qint64 delivered = 0;
        qint64 deliveredUs = 0;
        qint64 lastDeliveredSentUs = 0;
        int tries = 0;
        int length = 0;  // data bytes
    };
    // Everything one file's transfer holds, forgotten with it.
    struct FileState {
        // Sender: frames base..next-1 are out and unacknowledged.
        std::deque<Sent> unacked;
        qint64 inFlight = 0;  // data bytes of the frames in unacked
        qint64 base = 0;
        qint64 next = 0;
        bool allRead = false;
        bool closing = false;
        bool finalAcked = false;  // every frame acknowledged; the copy of that ACK may be on its way
        bool finalCopySeen = false;
        int frameSize = 0;
        int window = 0;         // frames that may be in flight now
        qint64 cleanBytes = 0;  // acknowledged without a repeat since the size last changed
        bool repeated = false;  // a frame of this file went again
        qint64 lastAnswerAt = 0;
        // The path as the ACKs show it.
        qint64 delivered = 0;  // data bytes acknowledged
        qint64 deliveredUs = 0;
        qint64 lastDeliveredSentUs = 0;
        qint64 minRttUs = 0;
        qint64 maxBytesPerSecond = 0;
        QByteArray answers;      // answer bytes not yet read whole
        bool anyAnswer = false;  // a good answer came: the receiver has bytes of the file
        int wreck = 0;           // bytes still to come of a damaged answer

        // Receiver: every frame before expected is written; good frames ahead of it wait.
        qint64 expected = 0;
        qint64 offset = 0;
        qint64 lastSeq = -1;
        bool opened = false;
        bool anyBytes = false;  // bytes of this file arrived at all
        bool anyGood = false;   // and a good frame among them
        bool ackDue = false;
        qint32 idleMs = 0;
        int ticksSinceAnswer = 0;
        int badFrames = 0;
        qint64 skippedSinceGood = 0;
        qsizetype dataUntil = 0;  // in: bytes before it belong to a damaged frame
        std::map<qint64, Seq::Frame> ahead;
        std::set<qint64> asked;
        QByteArray in;  // bytes not yet read as a frame

        // Both: bytes arrived since the last tick; the latest bytes outside frames and answers
        // (where the peer's own words stand).
        bool heard = false;
        QByteArray text;
    };

    void sendTick(Connection& session);
    bool fillWindow(QByteArray& out);
    bool answered(Connection& session, bool quiet);
    bool closeAfterFinalAck(Connection& session, qsizetype pos, bool quiet, QByteArray& out);
    bool repeat(qint64 seq, QByteArray& out);
    void learnFrameSize();
    void measurePath(const Sent& newest, qint64 acknowledged);
    qint64 bytesInFlightLimit() const;
    void fileAcknowledged(Connection& session, const QByteArray& trailing);
    bool receiverLeft(bool quiet);

    void receiveTick();
    bool receive(bool idle);
    qsizetype goodFrameAfter(qsizetype pos, int maxLength) const;
    bool accept(const Seq::Frame& frame, QByteArray& out, qsizetype pos);
    bool write(const Seq::Frame& frame, bool& complete);
    bool senderLeft();

    qint64 now() const;
    void answer(QByteArray& out, char kind, qint64 seq);
    void output(const QByteArray& bytes);

    Station& m_st;
    FrameEngine& m_engine;
    FileState m;
    // What the files sent so far in this call taught of the line: the frame size the next file
    // starts with (a series of short files would otherwise never leave the first size).
    std::weak_ptr<Connection> m_learntFor;
    int m_learntFrameSize = 0;
};

}  // namespace nelk
