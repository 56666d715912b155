#include "link/Extension.h"

#include "link/SettingsFile.h"
#include "link/Station.h"
#include "platform/CodePage.h"
#include "store/Connection.h"

#include <QFile>
#include <QStringList>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

namespace nelk::Ext {

namespace {

struct FeatureName {
    Feature feature;
    const char* word;
};
constexpr std::array kFeatureNames{FeatureName{Crc32, "CRC32"}, FeatureName{Resume, "RESUME"}};
constexpr auto kWindowKey = "WINDOW=";
constexpr auto kFrameKey = "FRAME=";

// Features that are only used together with others lose their meaning alone.
Agreement consistent(Agreement a)
{
    if (!a.has(Window)) {
        a.window = 0;
        a.frameSize = 0;
    } else {
        a.window = std::clamp(a.window, 1, MaxWindow);
        a.frameSize = a.frameSize <= 0 ? ClassicFrameSize : std::clamp(a.frameSize, MinFrameSize, MaxFrameSize);
    }
    if (!a.has(Crc32))
        a.features &= ~quint32(Resume);
    return a;
}

QString withFeatures(QString line, const Agreement& a)
{
    line += QString::number(Version);
    if (a.has(Crc32))
        line += QStringLiteral(" CRC32");
    if (a.has(Window)) {
        line += QLatin1Char(' ') + QLatin1String(kWindowKey) + QString::number(a.window);
        if (a.frameSize != ClassicFrameSize)
            line += QLatin1Char(' ') + QLatin1String(kFrameKey) + QString::number(a.frameSize);
    }
    if (a.has(Resume))
        line += QStringLiteral(" RESUME");
    return line;
}

}  // namespace

QString proposalLine(const Agreement& offer)
{
    return withFeatures(Proposal, consistent(offer));
}

QString answerLine(const Agreement& agreed)
{
    return withFeatures(Answer, consistent(agreed));
}

std::optional<Agreement> agreementOf(const QString& line, const QString& lead)
{
    if (!line.startsWith(lead, Qt::CaseInsensitive))
        return std::nullopt;
    const QStringList words = line.mid(lead.size()).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    bool isNumber = false;
    if (words.isEmpty() || words.front().toInt(&isNumber) < 1 || !isNumber)
        return std::nullopt;
    Agreement a;
    const auto parameter = [](const QString& word, const char* key, int& value) {
        if (!word.startsWith(QLatin1String(key), Qt::CaseInsensitive))
            return false;
        bool ok = false;
        const int n = word.mid(qsizetype(qstrlen(key))).toInt(&ok);
        if (ok && n > 0)
            value = n;
        return ok && n > 0;
    };
    for (const QString& word : words.mid(1)) {
        for (const FeatureName& f : kFeatureNames)
            if (word.compare(QLatin1String(f.word), Qt::CaseInsensitive) == 0)
                a.features |= f.feature;
        if (parameter(word, kWindowKey, a.window))
            a.features |= Window;
        parameter(word, kFrameKey, a.frameSize);
    }
    return consistent(a);
}

Agreement intersect(const Agreement& mine, const Agreement& theirs)
{
    const Agreement a = consistent(mine), b = consistent(theirs);
    Agreement both;
    both.features = a.features & b.features;
    both.window = std::min(a.window, b.window);
    both.frameSize = std::min(a.frameSize, b.frameSize);
    return consistent(both);
}

Agreement offer(Station& station)
{
    Agreement a;
    a.features = Supported;
    a.window = linkNumber(station, "Window", DefaultWindow, 1, MaxWindow);
    a.frameSize = linkNumber(station, "FrameSize", DefaultFrameSize, MinFrameSize, MaxFrameSize);
    return consistent(a);
}

Agreement ofCall(Station& station)
{
    const Connection* session = station.LinkSession.get();
    if (!session)
        return {};
    return Agreement{session->Extensions, session->ExtensionWindow, session->ExtensionFrameSize};
}

void setForCall(Connection& session, const Agreement& agreed)
{
    const Agreement a = consistent(agreed);
    session.Extensions = a.features;
    session.ExtensionWindow = a.window;
    session.ExtensionFrameSize = a.frameSize;
}

int linkNumber(Station& station, const char* key, int fallback, int low, int high)
{
    bool ok = false;
    const int value = station.settings()
                          .ReadSetting(QStringLiteral("NELK"), QStringLiteral("Link"), QLatin1String(key))
                          .trimmed()
                          .toInt(&ok);
    return ok && value >= low && value <= high ? value : fallback;
}

bool enabled(Station& station)
{
    const QString value = station.settings()
                              .ReadSetting(QStringLiteral("NELK"), QStringLiteral("Link"), QStringLiteral("Extensions"))
                              .trimmed();
    return value.compare(QLatin1String("False"), Qt::CaseInsensitive) != 0 && value != QLatin1String("0");
}

quint32 crc32(const QByteArray& bytes, quint32 crc)
{
    return crc32Bytes(bytes.constData(), bytes.size(), crc);
}

quint32 crc32Bytes(const char* bytes, qsizetype length, quint32 crc)
{
    // zlib takes at most a uInt at a time.
    constexpr qsizetype step = qsizetype(1) << 30;
    for (qsizetype at = 0; at < length; at += step)
        crc = quint32(::crc32(crc, reinterpret_cast<const Bytef*>(bytes + at), uInt(std::min(step, length - at))));
    return crc;
}

quint32 crc32Combine(quint32 first, quint32 second, qint64 secondLength)
{
    return quint32(::crc32_combine64(first, second, z_off64_t(secondLength)));
}

std::optional<quint32> fileCrc32(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    quint32 crc = 0;
    while (!file.atEnd()) {
        const QByteArray block = file.read(1 << 16);
        if (block.isEmpty() && file.error() != QFileDevice::NoError)
            return std::nullopt;
        crc = crc32(block, crc);
    }
    return crc;
}

QString offeredCrc(TransferState& transfer, std::optional<quint32> crc, qint64 size)
{
    if (!crc || size < 0 || size > std::numeric_limits<qint32>::max())
        return {};
    transfer.FileSize = qint32(size);
    return CrcKey + crcText(*crc);
}

std::optional<quint32> crcOfTail(const QString& tail)
{
    for (const QString& field : tail.split(QLatin1Char('|'))) {
        if (!field.startsWith(CrcKey.mid(1), Qt::CaseInsensitive))
            continue;
        bool ok = false;
        const QString digits = field.mid(CrcKey.size() - 1).trimmed();
        const quint32 crc = digits.toUInt(&ok, 16);
        if (ok && digits.size() == 8)
            return crc;
    }
    return std::nullopt;
}

QString lineCheck(Station& station, const QString& text, QChar separator)
{
    const quint16 check = quint16(crc32(station.codePage().encode(text)) & 0xFFFF);
    return separator + CheckKey + QStringLiteral("%1").arg(check, 4, 16, QLatin1Char('0')).toUpper();
}

Check takeLineCheck(Station& station, QString& line, QChar separator)
{
    const qsizetype at = line.lastIndexOf(separator + CheckKey, -1, Qt::CaseInsensitive);
    if (at < 0)
        return Check::Absent;
    const QString text = line.left(at);
    const bool good = line.mid(at).compare(lineCheck(station, text, separator), Qt::CaseInsensitive) == 0;
    line = text;
    return good ? Check::Good : Check::Bad;
}

bool offersChecked(Station& station)
{
    return station.LinkSession && (station.LinkSession->Extensions & Crc32);
}

QString crcText(quint32 crc)
{
    return QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0')).toUpper();
}

}  // namespace nelk::Ext
