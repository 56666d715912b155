#pragma once

#include <QString>

namespace nelk {

// The transfer in progress (and its copy kept for a "REPEAT" answer).
struct TransferState {
    // Direction.
    static constexpr qint32 NoDirection = 0;
    static constexpr qint32 Sending = 1;
    static constexpr qint32 Receiving = 2;
    // Phase (sending side), which is also what ReadData returns.
    enum TransferPhase : quint8 {
        BeforeFirstFrame = 0,
        MoreFrames = 1,
        LastFileSent = 2,    // the only or last file has gone out whole
        SeriesFileSent = 3,  // a file of a series has gone out whole
    };
    // ProtocolState::MoreFiles, set by the command layer when it offers a file.
    static constexpr quint8 SingleFile = 1;  // the only one, or the last of a series
    static constexpr quint8 SeriesOfFiles = 2;

    qint32 Direction = NoDirection;
    QString FileName;       // as announced on the link
    QString FilePath;       // full local path
    qint16 FileNumber = 0;  // nonzero while the file is open
    qint32 FileSize = 0;    // sending: the file's size; receiving: the announced size, 0 = unknown
    QString Reserved;
    TransferPhase Phase = BeforeFirstFrame;
    quint8 Percent = 0;
    bool ClientSending = false;
    // Receiving: the whole file's CRC-32 the offer announced, and that of the bytes written.
    bool HasCrc = false;
    quint32 Crc = 0;
    quint32 WrittenCrc = 0;
    // Where the file's bytes on the line begin: 0, or in a call that agreed on resume the
    // length of the part the receiver kept from a cut call (the offer's answer named it). The
    // sender reads from here and the receiver appends here; the first frame starts here.
    qint64 StartOffset = 0;
    // Sending: the receiver acknowledged the last frame and left data mode, so the file counts
    // as delivered.
    bool Crossed = false;
};

}  // namespace nelk
