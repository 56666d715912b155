#include "store/PartialFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStorageInfo>

#include <algorithm>

namespace nelk::partials {

namespace {

const QString kSuffix = QStringLiteral(".part");
const QString kStoredSuffix = QStringLiteral(".stored");
// NAME_MAX of the file systems the program runs on.
constexpr qsizetype kMaxNameBytes = 255;

// Pads to eight digits, so 0xBEEF gives 0000BEEF; parse() compares against exactly this form.
QString crcDigits(quint32 crc)
{
    return QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0')).toUpper();
}

template <typename Pick>
void removeWhere(const QString& folder, Pick pick)
{
    const QDir dir(folder);
    // Hidden is needed because the names begin with a dot. A file that cannot be removed is passed
    // over silently.
    for (const QFileInfo& f : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
        const std::optional<Part> part = parse(f.fileName());
        if (part && pick(*part, f))
            QFile::remove(f.absoluteFilePath());
    }
}

}  // namespace

QString fileName(const Part& part)
{
    const QString name = QLatin1Char('.') + part.name + QLatin1Char('.') + QString::number(part.size) + QLatin1Char('.')
                         + crcDigits(part.crc) + (part.stored ? kStoredSuffix : kSuffix);
    // No encoding takes more than four bytes for a UTF-16 unit: a short name needs no encoding
    // to be measured, and a receiver asks for these names several times a file.
    const bool tooLong = name.size() * 4 > kMaxNameBytes && QFile::encodeName(name).size() > kMaxNameBytes;
    if (part.name.isEmpty() || part.size < 0 || tooLong)
        return {};
    return name;
}

std::optional<Part> parse(const QString& fileName)
{
    const bool stored = fileName.endsWith(kStoredSuffix);
    if (!fileName.startsWith(QLatin1Char('.')) || (!stored && !fileName.endsWith(kSuffix)))
        return std::nullopt;
    const QString& suffix = stored ? kStoredSuffix : kSuffix;
    const QString stem = fileName.mid(1, fileName.size() - 1 - suffix.size());
    const qsizetype crcDot = stem.lastIndexOf(QLatin1Char('.'));
    if (crcDot < 0)
        return std::nullopt;
    const qsizetype sizeDot = stem.lastIndexOf(QLatin1Char('.'), crcDot - 1);
    if (sizeDot <= 0)
        return std::nullopt;
    const QString digits = stem.mid(crcDot + 1);
    const QString size = stem.mid(sizeDot + 1, crcDot - sizeDot - 1);
    bool crcOk = false, sizeOk = false;
    Part part;
    part.crc = digits.toUInt(&crcOk, 16);
    part.size = size.toLongLong(&sizeOk);
    part.name = stem.left(sizeDot);
    part.stored = stored;
    // Only the form fileName() writes: no sign, no lower-case digits, no leading zeros.
    if (!crcOk || !sizeOk || digits != crcDigits(part.crc) || size != QString::number(part.size) || part.size < 0)
        return std::nullopt;
    return part;
}

// Age counts from the last write; a file exactly keepDays old is kept.
void sweep(const QString& folder, const QDateTime& now, int keepDays)
{
    const QDateTime limit = now.addDays(-qint64(keepDays));
    removeWhere(folder, [&](const Part&, const QFileInfo& f) { return f.lastModified() < limit; });
}

// The partial whose size and CRC both match stays.
void removeOthersOf(const QString& folder, const Part& part)
{
    removeWhere(folder, [&](const Part& other, const QFileInfo&) {
        return other.name == part.name && (other.size != part.size || other.crc != part.crc);
    });
}

QStringList reclaim(const QString& folder, const std::optional<Part>& incoming)
{
    QStringList removed;
    const auto remove = [&](const QFileInfo& f) {
        if (QFile::remove(f.absoluteFilePath()))
            removed.append(f.fileName());
    };
    const QString incomingName = incoming ? fileName(*incoming) : QString();
    struct Found {
        Part part;
        QFileInfo file;
    };
    QList<Found> parts;
    QHash<QString, QDateTime> newest;
    for (const QFileInfo& f : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
        const std::optional<Part> part = parse(f.fileName());
        if (!part || part->stored)
            continue;
        parts.append({*part, f});
        QDateTime& latest = newest[part->name];
        if (!latest.isValid() || f.lastModified() > latest)
            latest = f.lastModified();
    }
    QList<Found> left;
    qint64 held = 0;
    for (const Found& p : parts) {
        const bool isIncoming = p.file.fileName() == incomingName;
        if (!isIncoming
            && ((incoming && p.part.name == incoming->name) || p.file.lastModified() < newest.value(p.part.name))) {
            remove(p.file);
        } else {
            left.append(p);
            held += p.file.size();
        }
    }
    std::stable_sort(left.begin(), left.end(), [&](const Found& a, const Found& b) {
        const bool aFirst = a.file.fileName() == incomingName, bFirst = b.file.fileName() == incomingName;
        if (aFirst != bFirst)
            return aFirst;
        return a.file.lastModified() > b.file.lastModified();
    });
    QStorageInfo volume(folder);
    volume.refresh();
    // What would be free with every part gone; each part kept takes its bytes and its rest.
    qint64 room = (volume.isValid() ? volume.bytesAvailable() : 0) + held;
    if (incoming && !incomingName.isEmpty() && !QFileInfo::exists(folder + QLatin1Char('/') + incomingName)
        && incoming->size <= room)
        room -= incoming->size;
    for (const Found& p : left) {
        const qint64 needs = std::max(p.part.size, p.file.size());
        if (needs <= room)
            room -= needs;
        else
            remove(p.file);
    }
    return removed;
}

QStringList names(const QString& folder)
{
    QStringList found = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    found.removeIf([](const QString& name) { return !isPartial(name); });
    return found;
}

}  // namespace nelk::partials
