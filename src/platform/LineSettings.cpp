/*
 * Converts a serial settings string to checked fields and back. Parsing gives up at the first bad
 * field, and spaces and letter case are normalised, so " 9600, N,8,1" comes back from toString as
 * "9600,n,8,1".
 */
#include "platform/LineSettings.h"

#include <QStringList>

namespace nelk {

std::optional<LineSettings> LineSettings::parse(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        return std::nullopt;
    LineSettings s;
    bool ok = false;
    s.speed = parts[0].trimmed().toInt(&ok);
    if (!ok || s.speed <= 0)
        return std::nullopt;
    const QString parity = parts[1].trimmed().toLower();
    // The length test is needed because contains would also accept an empty field or a run such as
    // "ne".
    if (parity.size() != 1 || !QStringLiteral("neoms").contains(parity))
        return std::nullopt;
    s.parity = parity[0].toLatin1();
    s.dataBits = parts[2].trimmed().toInt(&ok);
    if (!ok || s.dataBits < 4 || s.dataBits > 8)
        return std::nullopt;
    s.stopBits = parts[3].trimmed();
    if (s.stopBits != QLatin1String("1") && s.stopBits != QLatin1String("1.5") && s.stopBits != QLatin1String("2"))
        return std::nullopt;
    return s;
}

QString LineSettings::toString() const
{
    return QStringLiteral("%1,%2,%3,%4").arg(speed).arg(QLatin1Char(parity)).arg(dataBits).arg(stopBits);
}

}  // namespace nelk
