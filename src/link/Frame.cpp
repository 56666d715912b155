#include "link/Frame.h"

#include <new>

// File contents travel in frames; commands and replies stay plain text lines.
//
// One frame on the wire (total length LEN + 8 bytes):
//
//   offset    size  field
//   0         1     SOH 0x01
//   1         1     LEN   number of data bytes, 0..255; always 0 in a type 4 frame
//   2         1     TYPE  0 FileBegin, 1 FileData, 2 FileEnd, 3 FileWhole, 4 FileEmpty
//   3         LEN   DATA  the file bytes as they are, no escaping
//   3+LEN     4     CHECK LEN + TYPE + every DATA byte (unsigned), as four ASCII hex digits,
//                         upper case, most significant first, zero-padded; never reduced:
//                         255 + 255 + 255 * 255 = 0xFFFF at most
//   7+LEN     1     ETX 0x03
//
// Example, the bytes "AB" as a middle chunk: 01 02 01 41 42 30 30 38 36 03.
//
// Parsing is incremental: a frame may come in any number of chunks, each call continuing at
// Position, and bytes after a complete frame are handed back in the remainder. The checksum
// digits are kept in the record, so a frame whose digits straddle two chunks is checked like
// any other. A type 4 frame is complete with its type byte: its digits and end byte are not
// looked at. A chunk made only of STX bytes is the sender's wait signal ("WAIT_ERROR").
// Failures go into Error as text, never thrown:
//
//   1001 BAD_BEGINNING_FRAME  the first byte is not SOH, or the digits are not hexadecimal
//   1002 BAD_CHECKSUMM_FRAME  the digits differ from the sum
//   1003 BAD_END_FRAME        the byte after the digits is not ETX
//   1004 WAIT_ERROR           the chunk holds STX bytes only

namespace nelk {

namespace {

// Describes an unexpected fault the way the frame record carries it: "(n)DESCRIPTION".
QString faultText(int number, const char* description)
{
    return QStringLiteral("(%1)%2").arg(number).arg(QString::fromLatin1(description).toUpper());
}

bool onlyWaitSignal(const QByteArray& chunk)
{
    for (char b : chunk)
        if (b != Ctl::STX)
            return false;
    return !chunk.isEmpty();
}

// The four digits as a number; -1 when they are not four hexadecimal digits.
int readDigits(const QByteArray& digits)
{
    if (digits.size() != 4)
        return -1;
    int value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return -1;
        value = value * 16 + d;
    }
    return value;
}

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

}  // namespace

QString frameErrorText(FrameErrors number)
{
    switch (number) {
    case BadBeginningFrame:
        return QStringLiteral("BAD_BEGINNING_FRAME");
    case BadChecksumFrame:
        return QStringLiteral("BAD_CHECKSUMM_FRAME");
    case BadEndFrame:
        return QStringLiteral("BAD_END_FRAME");
    case WaitError:
        return QStringLiteral("WAIT_ERROR");
    }
    return {};
}

Frame PackFrame(const QByteArray& data, quint8 frameType)
{
    Frame f;
    f.FrameType = frameType;
    const bool empty = frameType == FileEmpty;
    if (!empty && data.size() > 255) {
        // LEN is one byte: the same overflow the original sizes would have hit.
        f.Error = faultText(6, "Overflow");
        f.Bytes = QByteArray(1, '\0');
        return f;
    }
    try {
        f.Length = empty ? 0 : quint8(data.size());
        qint32 sum = f.Length + f.FrameType;
        f.Bytes.reserve(f.Length + 8);
        f.Bytes.append(Ctl::SOH);
        f.Bytes.append(char(f.Length));
        f.Bytes.append(char(f.FrameType));
        if (!empty) {
            f.Bytes.append(data);
            for (char b : data)
                sum += static_cast<unsigned char>(b);
        }
        f.CheckSum = sum;
        f.Bytes.append(QByteArray::number(sum, 16).toUpper().rightJustified(4, '0').right(4));
        f.Bytes.append(Ctl::ETX);
    } catch (const std::bad_alloc&) {
        f.Error = faultText(7, "Out of memory");
        f.Bytes = QByteArray(1, '\0');
    }
    return f;
}

Frame UnPackFrame(const Frame& frame, const QByteArray& chunk, QByteArray& remainder, qint16 startIndex)
{
    Frame f = frame;
    if (startIndex < 0) {
        f.Error = faultText(9, "Subscript out of range");
        return f;
    }
    try {
        for (qsizetype i = startIndex; i < chunk.size(); ++i) {
            const char b = chunk.at(i);
            if (f.Complete) {
                remainder.append(b);
                continue;
            }
            const int pos = f.Position;
            const int len = f.Length;
            if (pos == 0) {
                if (b != Ctl::SOH) {
                    f.Error = frameErrorText(b == Ctl::STX && onlyWaitSignal(chunk) ? WaitError : BadBeginningFrame);
                    return f;
                }
            } else if (pos == 1) {
                f.Length = quint8(b);
                f.CheckSum = quint8(b);
            } else if (pos == 2) {
                f.FrameType = quint8(b);
                f.CheckSum += quint8(b);
                if (f.FrameType == FileEmpty) {
                    // Complete with its type byte; its digits and end byte are not checked, and
                    // what follows them is the remainder.
                    f.Complete = true;
                    remainder.append(chunk.mid(i + 1));
                    return f;
                }
            } else if (pos <= len + 2) {
                f.CheckSum += quint8(b);
                f.Bytes.append(b);
            } else if (pos <= len + 6) {
                if (pos == len + 3)
                    f.Digits.clear();
                f.Digits.append(upper(b));
            } else {
                f.Complete = true;
                const int check = readDigits(f.Digits);
                if (check < 0) {
                    f.Error = frameErrorText(BadBeginningFrame);
                    return f;
                }
                if (check != f.CheckSum) {
                    f.Error = frameErrorText(BadChecksumFrame);
                    return f;
                }
                if (b != Ctl::ETX) {
                    f.Error = frameErrorText(BadEndFrame);
                    return f;
                }
            }
            ++f.Position;
        }
    } catch (const std::bad_alloc&) {
        f.Error = faultText(7, "Out of memory");
    }
    return f;
}

void ClearFrame(Frame& frame)
{
    frame = Frame{};
}

qint16 ArrayCount(const QStringList& list)
{
    if (list.isEmpty())
        return -1;
    if (list.size() == 1 && list.first().trimmed().isEmpty())
        return 0;
    return qint16(qMin<qsizetype>(list.size(), 32767));
}

qint16 ArrayCount(const QByteArray& bytes)
{
    return bytes.isEmpty() ? qint16(-1) : qint16(qMin<qsizetype>(bytes.size(), 32767));
}

void RedimArray(QStringList& list)
{
    if (ArrayCount(list) <= 0)
        list = QStringList{QString()};
    else
        list.append(QString());
}

}  // namespace nelk
