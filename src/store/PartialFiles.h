#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace nelk::partials {

// The part of a received file that a cut call left, kept for the next call to go on from. It
// lies directly in the user's InBox folder (not in a session folder: the next call is another
// session) under a hidden name that tells which offer it belongs to:
//     "." name "." size "." eight upper-case hex digits of the CRC-32 ".part"
// Only a file offered with the same name, size and CRC continues it. No listing shows it.
// Once the file is stored whole, an empty record of it stays under the same name ending in
// ".stored" instead: an offer of the same name, size and CRC is then a repeat of a file the
// sender did not see delivered (its last acknowledgement came too late), answered as a resume
// at its end and not stored again. Records are swept and hidden like parts.
struct Part {
    QString name;
    qint64 size = 0;
    quint32 crc = 0;
    bool stored = false;  // the record of a file stored whole, not a part
};

// The partial's file name; empty when it would be too long for the file system.
QString fileName(const Part& part);
// What a partial's file name stands for; nothing for any other name.
std::optional<Part> parse(const QString& fileName);
inline bool isPartial(const QString& fileName)
{
    return parse(fileName).has_value();
}

// Removes the partials of folder last written more than keepDays days before now. Failures
// to remove are skipped: a partial that stays is only used if it still matches an offer.
void sweep(const QString& folder, const QDateTime& now, int keepDays);
// Removes the partials of folder that belong to name but not to this size and CRC: the
// sender's file has changed, they can never be completed.
void removeOthersOf(const QString& folder, const Part& part);
// Space is short on folder's volume: removes the parts older than the newest part of the same
// name (the sender's file has changed since), then the parts that can no longer complete. The
// newest parts come first: each is kept while the space left, once the parts not kept are gone,
// still holds the rest of every part kept; the others go. incoming, when not empty, is the file
// just offered (its part, if any, comes first, else its whole size is set aside first when it can
// fit at all). Records stay. Tells the file names removed.
QStringList reclaim(const QString& folder, const std::optional<Part>& incoming = std::nullopt);
// The file names of folder's partials.
QStringList names(const QString& folder);

inline constexpr int DefaultKeepDays = 7;

}  // namespace nelk::partials
