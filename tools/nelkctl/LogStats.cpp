#include "LogStats.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <map>

namespace nelk {

namespace {

// The statistics events: a file that crossed, one that failed, a call's summary.
constexpr int kStatistics = 19;
constexpr int kFileCrossed = 1;
constexpr int kFileFailed = 2;
constexpr int kCallSummary = 3;

// "HEAD: first|KEY=value|..." as a map; the part before the first bar under "".
std::map<QString, QString> fieldsOf(const QString& text)
{
    std::map<QString, QString> fields;
    const qsizetype colon = text.indexOf(QStringLiteral(": "));
    if (colon < 0)
        return fields;
    fields[QStringLiteral(":HEAD")] = text.left(colon);
    const QStringList parts = text.mid(colon + 2).split(QLatin1Char('|'));
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const qsizetype eq = parts[i].indexOf(QLatin1Char('='));
        if (i == 0 && fields[QStringLiteral(":HEAD")].startsWith(QLatin1String("FILE")))
            fields[QString()] = parts[i];
        else if (eq > 0)
            fields[parts[i].left(eq)] = parts[i].mid(eq + 1);
    }
    return fields;
}

}  // namespace

UserTotals& LogStats::of(const QString& user)
{
    for (UserTotals& t : m_users)
        if (t.user == user)
            return t;
    m_users.append(UserTotals{user});
    return m_users.last();
}

void LogStats::addLine(const QString& line)
{
    const QStringList cells = line.split(QLatin1Char('\t'));
    if (cells.size() < 4 || cells[1].trimmed().toInt() != kStatistics)
        return;
    if (m_since.isValid()) {
        const QDateTime at = QDateTime::fromString(cells[0].trimmed(), QStringLiteral("yyyy.MM.dd HH:mm:ss"));
        if (!at.isValid() || at < m_since)
            return;
    }
    const int number = cells[2].trimmed().toInt();
    std::map<QString, QString> f = fieldsOf(cells[3]);
    if (f.empty())
        return;
    ++m_lines;
    UserTotals& t = of(f[QStringLiteral("USER")]);
    const QString& head = f[QStringLiteral(":HEAD")];
    switch (number) {
    case kFileCrossed:
        if (head == QLatin1String("FILE SENT")) {
            ++t.sentFiles;
            t.sentBytes += f[QStringLiteral("BYTES")].toLongLong();
        } else {
            ++t.receivedFiles;
            t.receivedBytes += f[QStringLiteral("BYTES")].toLongLong();
        }
        break;
    case kFileFailed:
        ++t.failedFiles;
        break;
    case kCallSummary:
        ++t.calls;
        break;
    default:
        break;
    }
}

QStringList LogStats::logFiles(const QString& path)
{
    const QFileInfo log(path);
    const QString prefix = log.fileName() + QLatin1Char('.');
    std::map<int, QString> rotated;
    for (const QFileInfo& f : QDir(log.absolutePath()).entryInfoList({prefix + QLatin1Char('*')}, QDir::Files)) {
        bool ok = false;
        const int n = f.fileName().mid(prefix.size()).toInt(&ok);
        if (ok && n > 0)
            rotated[n] = f.absoluteFilePath();
    }
    QStringList files;
    for (auto it = rotated.rbegin(); it != rotated.rend(); ++it)
        files << it->second;
    if (log.isFile())
        files << log.absoluteFilePath();
    return files;
}

bool LogStats::addLog(const QString& path, QString* error)
{
    bool any = false;
    const QStringList files = logFiles(path);
    for (const QString& name : files) {
        QFile f(name);
        if (!f.open(QIODevice::ReadOnly)) {
            if (error)
                *error = QStringLiteral("%1: %2").arg(name, f.errorString());
            continue;
        }
        any = true;
        while (!f.atEnd()) {
            QByteArray bytes = f.readLine();
            while (bytes.endsWith('\n') || bytes.endsWith('\r'))
                bytes.chop(1);
            addLine(QString::fromUtf8(bytes));
        }
    }
    if (files.isEmpty() && error)
        *error = QStringLiteral("%1: no such log").arg(path);
    return any;
}

QList<UserTotals> LogStats::totals() const
{
    QList<UserTotals> sorted = m_users;
    std::sort(sorted.begin(), sorted.end(), [](const UserTotals& a, const UserTotals& b) { return a.user < b.user; });
    return sorted;
}

QDateTime LogStats::parseSince(const QString& text)
{
    const QString t = text.trimmed();
    for (const char* form : {"dd.MM.yyyy HH:mm:ss", "dd.MM.yyyy HH:mm", "dd.MM.yyyy", "yyyy-MM-ddTHH:mm:ss",
                             "yyyy-MM-ddTHH:mm", "yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm", "yyyy-MM-dd",
                             "yyyy.MM.dd HH:mm:ss", "yyyy.MM.dd HH:mm", "yyyy.MM.dd"}) {
        const QString f = QString::fromLatin1(form);
        QDateTime at = QDateTime::fromString(t, f);
        if (!at.isValid() && !f.contains(QLatin1Char('H'))) {
            const QDate day = QDate::fromString(t, f);
            if (day.isValid())
                at = day.startOfDay();
        }
        if (at.isValid())
            return at;
    }
    return {};
}

}  // namespace nelk
