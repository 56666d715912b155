#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace nelk {

class Station;
class Connection;
struct TransferState;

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
// Features of version 1 (a word each; a server answers with those it takes):
//   CRC32     every file offer carries the whole file's CRC-32 (IEEE 802.3, as zlib computes
//             it), "FILE=" name "|SIZE=" size "|CRC=" eight hex digits; the receiver compares
//             it before the received file takes its final name. A mismatch fails the file like
//             any broken transfer ("ERROR: ERROR_CLOSE_STREAM: CRC MISMATCH ..."): the
//             temporary file is removed and the sender, which hears no acknowledgement, keeps
//             the file to send it again on the next call.
//   WINDOW=n  sequence-numbered frames with a CRC-32 each, up to n frames in flight (1..64,
//             16 unless [Link] Window says otherwise); the answer names the smaller of the two.
//   FRAME=n   the most data bytes in one sequenced frame (64..4096, 4096 unless [Link]
//             FrameSize says otherwise); only with WINDOW, the answer names the smaller.
//             Without it a sequenced frame carries at most 255 bytes.
//   RESUME    a file cut by a lost call continues where the receiver's part ends; only with
//             CRC32 (which tells that the offered file is the one the part was cut from).
//             The receiver answers the offer of such a file with "RESUME=" and the length of
//             its part, and the sender starts there (the answers are described in
//             FileStreams.cpp).
// Unknown words are ignored on both sides, so a later version may offer more.
namespace Ext {
inline const QString Proposal = QStringLiteral("NELKEXT ");
inline const QString Answer = QStringLiteral("NELKEXT=");
inline const QString CrcKey = QStringLiteral("|CRC=");
inline const QString CrcMismatch = QStringLiteral("CRC MISMATCH");
inline const QString ResumeKey = QStringLiteral("RESUME=");
inline constexpr int Version = 1;

enum Feature : quint32 {
    None = 0,
    Crc32 = 1u << 0,
    Window = 1u << 1,
    Resume = 1u << 2,
};
// Everything this build can use; what it offers is narrowed further by the settings.
inline constexpr quint32 Supported = Crc32 | Window | Resume;

inline constexpr int DefaultWindow = 16;
inline constexpr int MaxWindow = 64;
inline constexpr int DefaultFrameSize = 4096;
inline constexpr int MinFrameSize = 64;
inline constexpr int MaxFrameSize = 4096;
// A sequenced frame's data when FRAME was not agreed: the classic frame's limit.
inline constexpr int ClassicFrameSize = 255;

// What a call uses beyond the classic link: the features, and with Window the window in
// frames and the largest frame's data bytes.
struct Agreement {
    quint32 features = None;
    int window = 0;
    int frameSize = 0;

    bool has(Feature f) const { return (features & f) != 0; }
    friend bool operator==(const Agreement&, const Agreement&) = default;
};

// The proposal line without its CR; the answer line without its colon.
QString proposalLine(const Agreement& offer);
QString answerLine(const Agreement& agreed);
// What a proposal or an answer names (unknown words ignored, the parameters clamped to their
// ranges, features without what they need dropped); nullopt when the text is neither, or
// names a version below 1.
std::optional<Agreement> agreementOf(const QString& line, const QString& lead);
// What both sides have: the features in both, the smaller window and frame.
Agreement intersect(const Agreement& mine, const Agreement& theirs);
// What this station offers (as caller) and takes (as server): the supported features with
// [Link] Window and [Link] FrameSize.
Agreement offer(Station& station);
// The call's agreement, kept in its connection record; nothing when there is no session.
Agreement ofCall(Station& station);
void setForCall(Connection& session, const Agreement& agreed);

// A whole number of [Link] key within low..high, else fallback.
int linkNumber(Station& station, const char* key, int fallback, int low, int high);
// [Link] Extensions: proposing and accepting, on unless an operator switched it off.
bool enabled(Station& station);

// CRC-32 of bytes, continued from an earlier value (0 to start).
quint32 crc32(const QByteArray& bytes, quint32 crc = 0);
quint32 crc32Bytes(const char* bytes, qsizetype length, quint32 crc = 0);
// The CRC-32 of two runs of bytes joined, from the CRC of each and the second's length.
quint32 crc32Combine(quint32 first, quint32 second, qint64 secondLength);
// CRC-32 of a whole file; nullopt when it cannot be read.
std::optional<quint32> fileCrc32(const QString& path);
QString crcText(quint32 crc);
// The "|CRC=" field of an offer whose file's CRC-32 was read over size bytes; the offer's size
// becomes that size (the file grew while it was read). Nothing when there is no CRC, or the
// size cannot be announced.
QString offeredCrc(TransferState& transfer, std::optional<quint32> crc, qint64 size);
// Reads "CRC=" digits from the fields of an offer's tail ("SIZE=n|CRC=x"); nullopt if absent.
std::optional<quint32> crcOfTail(const QString& tail);

// The check of a line of the extension (an offer or upload header in a call that agreed on
// CRC32, the answer to the proposal): the low 16 bits of the CRC-32 of the line's bytes on the
// wire before the check, as four upper-case hex digits, behind "|CHK=" (offers, headers) or
// " CHK=" (the answer). A line whose check does not match was damaged on the line and is asked
// for again: "AGAIN".
inline const QString CheckKey = QStringLiteral("CHK=");
inline const QString Again = QStringLiteral("AGAIN");
inline constexpr int MaxAgain = 3;
QString lineCheck(Station& station, const QString& text, QChar separator);
enum class Check { Absent, Good, Bad };
// Whether line ends in its check; line loses the check when it is there.
Check takeLineCheck(Station& station, QString& line, QChar separator);
// Whether offers and upload headers of this call carry the check.
bool offersChecked(Station& station);
}  // namespace Ext

}  // namespace nelk
