#include "protocol/Extension.h"

#include "link/SettingsFile.h"
#include "link/Station.h"
#include "store/Connection.h"

#include <QFile>
#include <QStringList>

#include <array>

namespace nelk::Ext {

namespace {

struct FeatureName {
    Feature feature;
    const char* word;
};
constexpr std::array kFeatureNames{FeatureName{Crc32, "CRC32"}};

QString withFeatures(QString line, quint32 features)
{
    line += QString::number(Version);
    for (const FeatureName& f : kFeatureNames)
        if (features & f.feature)
            line += QLatin1Char(' ') + QLatin1String(f.word);
    return line;
}

// Entry n is the remainder of byte n after eight shifts, low bit first, so crc32() can take a
// whole byte per lookup.
constexpr std::array<quint32, 256> makeTable()
{
    std::array<quint32, 256> table{};
    for (quint32 n = 0; n < 256; ++n) {
        quint32 c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr std::array<quint32, 256> kTable = makeTable();

}  // namespace

QString proposalLine(quint32 features)
{
    return withFeatures(Proposal, features);
}

QString answerLine(quint32 features)
{
    return withFeatures(Answer, features);
}

std::optional<quint32> featuresOf(const QString& line, const QString& lead)
{
    if (!line.startsWith(lead, Qt::CaseInsensitive))
        return std::nullopt;
    const QStringList words = line.mid(lead.size()).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    bool isNumber = false;
    if (words.isEmpty() || words.front().toInt(&isNumber) < 1 || !isNumber)
        return std::nullopt;
    quint32 features = None;
    for (const QString& word : words.mid(1))
        for (const FeatureName& f : kFeatureNames)
            if (word.compare(QLatin1String(f.word), Qt::CaseInsensitive) == 0)
                features |= f.feature;
    return features;
}

bool enabled(Station& station)
{
    const QString value =
        station.settings().ReadSetting(QStringLiteral("NELK"), QStringLiteral("Link"), QStringLiteral("Extensions")).trimmed();
    // Just "False" in any case and "0" switch it off; an empty or unfamiliar value leaves it on.
    return value.compare(QLatin1String("False"), Qt::CaseInsensitive) != 0 && value != QLatin1String("0");
}

quint32 crc32(const QByteArray& bytes, quint32 crc)
{
    // The inversions here and at the return cancel out between calls, so feeding blocks one after
    // another gives the same value as one call over all the bytes.
    crc = ~crc;
    for (char b : bytes)
        crc = kTable[(crc ^ quint8(b)) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::optional<quint32> fileCrc32(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    quint32 crc = 0;
    while (!file.atEnd()) {
        // Reading 64 KiB at a time keeps large files out of memory; an empty file skips the loop
        // and yields 0.
        const QByteArray block = file.read(1 << 16);
        if (block.isEmpty() && file.error() != QFileDevice::NoError)
            return std::nullopt;
        crc = crc32(block, crc);
    }
    return crc;
}

QString offerCrc(Station& station, const QString& path)
{
    if (!station.LinkSession || !(station.LinkSession->Extensions & Crc32))
        return {};
    const std::optional<quint32> crc = fileCrc32(path);
    // An unreadable file gives an offer without the CRC field, not an error.
    return crc ? CrcKey + crcText(*crc) : QString();
}

std::optional<quint32> crcOfTail(const QString& tail)
{
    for (const QString& field : tail.split(QLatin1Char('|'))) {
        // The split has already consumed the bar, so the key is compared without it:
        // "SIZE=10|CRC=0000ABCD" yields 0xABCD.
        if (!field.startsWith(CrcKey.mid(1), Qt::CaseInsensitive))
            continue;
        bool ok = false;
        const QString digits = field.mid(CrcKey.size() - 1).trimmed();
        const quint32 crc = digits.toUInt(&ok, 16);
        // A field with fewer or more than eight digits is passed over and the search goes on.
        if (ok && digits.size() == 8)
            return crc;
    }
    return std::nullopt;
}

QString crcText(quint32 crc)
{
    // Zero padding keeps small values at the eight digits crcOfTail() insists on.
    return QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0')).toUpper();
}

}  // namespace nelk::Ext
