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

private:
    void report(int number, const QString& description, bool opening);

    StoreServices& m_st;
    bool m_enabled = false;
    QString m_fileName;
    qint16 m_whiteSpaceChr = 0;
    // Set while a failure of this log is being reported: the report's own status event must
    // not try the failing log again.
    bool m_reporting = false;
};

}  // namespace nelk
