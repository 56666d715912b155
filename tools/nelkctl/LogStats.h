#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace nelk {

// What comm.log says each user's calls moved: read from the statistics events (type 19) of
// comm.log and its rotated copies, oldest first.
struct UserTotals {
    QString user;
    int calls = 0;
    int sentFiles = 0;
    qint64 sentBytes = 0;
    int receivedFiles = 0;
    qint64 receivedBytes = 0;
    int failedFiles = 0;
};

class LogStats {
public:
    // Lines before since (when valid) are left out.
    explicit LogStats(QDateTime since = {}) : m_since(std::move(since)) {}

    // One line as comm.log holds it: "yyyy.mm.dd hh:mm:ss" TAB type TAB number TAB English TAB Russian.
    void addLine(const QString& line);
    // comm.log of that path and its rotated copies (path.1 the newest of them); false when
    // none of them could be read.
    bool addLog(const QString& path, QString* error = nullptr);

    // By user name, in the order of their names.
    QList<UserTotals> totals() const;
    int linesRead() const { return m_lines; }

    // "dd.MM.yyyy[ HH:mm[:ss]]", "yyyy-MM-dd[THH:mm[:ss]]" or "yyyy.MM.dd[ HH:mm[:ss]]"; invalid otherwise.
    static QDateTime parseSince(const QString& text);
    // The rotated copies of a log that exist, oldest first, then the log itself.
    static QStringList logFiles(const QString& path);

private:
    UserTotals& of(const QString& user);

    QDateTime m_since;
    QList<UserTotals> m_users;
    int m_lines = 0;
};

}  // namespace nelk
