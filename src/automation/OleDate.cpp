/*
 * Converts QDateTime to and from automation day counts and the general date text, taking date and
 * clock time as they stand, without time zone conversion.
 */
#include "automation/OleDate.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace nelk {

namespace {

const QDate kOleEpoch(1899, 12, 30);
constexpr qint64 kMsPerDay = 24LL * 60 * 60 * 1000;

}  // namespace

double toOleDate(const QDateTime& when)
{
    const qint64 days = kOleEpoch.daysTo(when.date());
    const double fraction = double(when.time().msecsSinceStartOfDay()) / double(kMsPerDay);
    // Before the epoch the fraction is subtracted: 28.12.1899 18:00 has days -2 and fraction 0.75,
    // giving -2.75.
    return days >= 0 ? double(days) + fraction : double(days) - fraction;
}

QDateTime fromOleDate(double days)
{
    // Truncation undoes that: -2.75 splits into -2 and 0.75, again 18:00.
    const double whole = std::trunc(days);
    const qint64 ms = std::llround(std::fabs(days - whole) * double(kMsPerDay));
    const QDate date = kOleEpoch.addDays(qint64(whole));
    // Rounding can reach 86400000, which QTime rejects, so the cap keeps the last millisecond of
    // the same day.
    return QDateTime(date, QTime::fromMSecsSinceStartOfDay(int(std::min(ms, kMsPerDay - 1))));
}

QString generalDateText(const QDateTime& when)
{
    if (when.time() == QTime(0, 0))
        return when.toString(QStringLiteral("dd.MM.yyyy"));
    return when.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
}

std::optional<QDateTime> parseGeneralDate(const QString& text)
{
    const QString t = text.trimmed();
    static const char* const dateTimeForms[] = {"d.M.yyyy H:mm:ss", "d.M.yyyy H:mm"};
    for (const char* form : dateTimeForms) {
        const QDateTime dt = QDateTime::fromString(t, QLatin1String(form));
        if (dt.isValid())
            return dt;
    }
    // A bare date becomes midnight, the time generalDateText leaves out.
    const QDate d = QDate::fromString(t, QStringLiteral("d.M.yyyy"));
    if (d.isValid())
        return QDateTime(d, QTime(0, 0));
    return std::nullopt;
}

}  // namespace nelk
