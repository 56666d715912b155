#pragma once

#include "link/Wire.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace nelk {

// The frame record shared by both directions of a transfer. The wire format, the packing and
// the parsing rules are documented in Frame.cpp.
struct Frame {
    quint8 Length = 0;
    quint8 FrameType = 0;
    qint32 CheckSum = 0;
    QByteArray Bytes;        // sending: the whole wire frame; receiving: data collected so far
    bool Confirmed = false;  // sending: the peer acknowledged it
    qint32 ConfirmWait = 0;  // ms spent waiting for the peer
    QString Error;           // "" or the last pack/parse failure
    quint8 CountTry = 0;     // repeats and prompts so far
    qint16 Position = 0;     // receiving: bytes of the current frame consumed
    bool Complete = false;   // receiving: read to its end (or a type 4 frame)
    // Receiving: checksum digits seen so far, kept across chunks so that a frame whose digits
    // arrive split over two reads is still checked against all four.
    QByteArray Digits;
};

// Frame types.
enum FrameTypes : quint8 {
    FileBegin = 0,
    FileData = 1,
    FileEnd = 2,
    FileWhole = 3,
    FileEmpty = 4,
};

// Parse failures, by the numbers they are raised under; the record carries only the text.
enum FrameErrors : int {
    BadBeginningFrame = 1001,
    BadChecksumFrame = 1002,
    BadEndFrame = 1003,
    WaitError = 1004,
};
QString frameErrorText(FrameErrors number);

Frame PackFrame(const QByteArray& data, quint8 frameType);
// Consumes chunk[startIndex..] into a copy of frame; bytes after a complete frame go to remainder.
Frame UnPackFrame(const Frame& frame, const QByteArray& chunk, QByteArray& remainder, qint16 startIndex);
void ClearFrame(Frame& frame);

// Element counts of the lists that stand in for dynamic arrays: -1 for an empty (never sized)
// list, 0 for a list whose only element is blank, else the number of elements.
qint16 ArrayCount(const QStringList& list);
qint16 ArrayCount(const QByteArray& bytes);
// Grows the list by one empty element; a list that counts 0 or less becomes one element.
void RedimArray(QStringList& list);

}  // namespace nelk
