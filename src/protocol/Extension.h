#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace nelk {

class Station;

// What two NELK stations may agree on beyond the classic link, and its wire words.
//
// Only the calling side proposes, once, right after its logon (the first "COMMAND:"), with the
// line
//     "NELKEXT " version " " feature [" " feature ...] CR
// A classic server answers it as an unknown command ("UNKNOUN_COMMAND>" line CR LF
// "COMMAND:"), and the call stays classic. A NELK server answers with the features both sides
// have, as a reply the calling side cuts at its colon, then its prompt:
//     CR LF "NELKEXT=" version [" " feature ...] ":" "COMMAND:"
// From then on both sides use exactly those features for the rest of the call. A server never
// proposes, so a caller that does not propose never sees a byte of this.
//
// Features of version 1:
//   CRC32  every file offer carries the whole file's CRC-32 (IEEE 802.3, as zlib computes it),
//          "FILE=" name "|SIZE=" size "|CRC=" eight hex digits; the receiver compares it
//          before the received file takes its final name. A mismatch fails the file like any
//          broken transfer ("ERROR: ERROR_CLOSE_STREAM: CRC MISMATCH ..."): the temporary file
//          is removed and the sender, which hears no acknowledgement, keeps the file to send
//          it again on the next call.
namespace Ext {
inline const QString Proposal = QStringLiteral("NELKEXT ");
inline const QString Answer = QStringLiteral("NELKEXT=");
inline const QString CrcKey = QStringLiteral("|CRC=");
inline const QString CrcMismatch = QStringLiteral("CRC MISMATCH");
inline constexpr int Version = 1;

enum Feature : quint32 {
    None = 0,
    Crc32 = 1u << 0,
};
// Everything this build offers and accepts.
inline constexpr quint32 Supported = Crc32;

// The proposal line without its CR; the answer line without its colon.
QString proposalLine(quint32 features);
QString answerLine(quint32 features);
// The features a proposal or an answer names (unknown words ignored); nullopt when the text is
// neither, or names a version below 1.
std::optional<quint32> featuresOf(const QString& line, const QString& lead);

// [Link] Extensions: proposing and accepting, on unless an operator switched it off.
bool enabled(Station& station);

// CRC-32 of bytes, continued from an earlier value (0 to start).
quint32 crc32(const QByteArray& bytes, quint32 crc = 0);
// CRC-32 of a whole file; nullopt when it cannot be read.
std::optional<quint32> fileCrc32(const QString& path);
QString crcText(quint32 crc);
// What an offer of that file carries after its size in this call: "|CRC=" and the digits when
// the call agreed on CRC-32, else nothing.
QString offerCrc(Station& station, const QString& path);
// Reads "CRC=" digits from the fields of an offer's tail ("SIZE=n|CRC=x"); nullopt if absent.
std::optional<quint32> crcOfTail(const QString& tail);
}  // namespace Ext

}  // namespace nelk
