#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

namespace nelk {

class StoreServices;

// comm.log: one line per status event, appended and closed at once. The line format is
// documented in clsLog.cpp.
class clsLog : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool Enabled READ Enabled WRITE setEnabled)
    Q_PROPERTY(QString FileName READ FileName WRITE setFileName)
    Q_PROPERTY(qint16 WhiteSpaceChr READ WhiteSpaceChr WRITE setWhiteSpaceChr)

public:
    explicit clsLog(StoreServices& station, QObject* parent = nullptr);

    bool Enabled() const { return m_enabled; }
    void setEnabled(bool on) { m_enabled = on; }
    // Empty or blank: the program folder + "/comm.log".
    QString FileName() const;
    // Takes the name only when such a file exists (after a test open).
    void setFileName(const QString& path);
    qint16 WhiteSpaceChr() const;
    // 0 to 255; anything else is ignored. 0 means Tab.
    void setWhiteSpaceChr(qint32 code);
    Q_INVOKABLE bool WriteString(const QVariantList& otherArgs);
    Q_INVOKABLE bool Clear();

    // Rotation ([Log] MaxSize and Keep): a line that would take the log past maxSize bytes
    // first moves it to <log>.1, the older ones one number up, <log>.<keep> the last kept.
    // maxSize 0 or less: the log is never rotated. keep 0: the full log is dropped.
    // A rotated log younger than keepDays days (by its last line) is never removed, however
    // many there are: <log>.<keep+1> and on stay until they are that old. 0: age counts not.
    static constexpr qint64 DefaultMaxSize = 10 * 1024 * 1024;
    static constexpr int DefaultKeep = 5;
    static constexpr int DefaultKeepDays = 30;
    qint64 maxSize() const { return m_maxSize; }
    void setMaxSize(qint64 bytes) { m_maxSize = bytes; }
    int keep() const { return m_keep; }
    void setKeep(int files) { m_keep = qMax(0, files); }
    int keepDays() const { return m_keepDays; }
    void setKeepDays(int days) { m_keepDays = qMax(0, days); }
    // What one call may add to the log, in bytes ([Log] CallMaxSize); 0 or less: no bound.
    static constexpr qint64 DefaultCallMaxSize = 1024 * 1024;
    qint64 callMaxSize() const { return m_callMaxSize; }
    void setCallMaxSize(qint64 bytes) { m_callMaxSize = bytes; }
    // The bytes the line of such an event takes in the file.
    static qint64 lineSize(const QVariantList& values);

private:
    void report(int number, const QString& description, bool opening);
    bool rotate(const QString& path);
    QString stamp();

    StoreServices& m_st;
    bool m_enabled = false;
    QString m_fileName;
    qint16 m_whiteSpaceChr = 0;
    qint64 m_maxSize = DefaultMaxSize;
    int m_keep = DefaultKeep;
    int m_keepDays = DefaultKeepDays;
    qint64 m_callMaxSize = DefaultCallMaxSize;
    // Set while a failure of this log is being reported: the report's own status event must
    // not try the failing log again.
    bool m_reporting = false;
    // The time stamp of the last line and the local second it shows: lines come many a
    // second in a series of small files.
    QString m_stampText;
    qint64 m_stampSecond = -1;
};

}  // namespace nelk
