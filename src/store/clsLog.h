#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

namespace nelk {

class Station;

// comm.log: one line per status event, appended and closed at once.
class clsLog : public QObject {
    Q_OBJECT
public:
    explicit clsLog(Station& station, QObject* parent = nullptr);

    bool Enabled() const { return m_enabled; }
    void setEnabled(bool on) { m_enabled = on; }
    QString FileName() const;
    void setFileName(const QString& path);
    qint16 WhiteSpaceChr() const;
    void setWhiteSpaceChr(qint32 code);
    Q_INVOKABLE bool WriteString(const QVariantList& otherArgs);
    Q_INVOKABLE bool Clear();

private:
    Station& m_st;
    bool m_enabled = false;
    QString m_fileName;
    qint16 m_whiteSpaceChr = 0;
    bool m_reporting = false;
};

}  // namespace nelk
