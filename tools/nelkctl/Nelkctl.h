#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonValue>
#include <QObject>
#include <QStringList>
#include <QTextStream>
#include <QVariant>

namespace nelk {

// The operator's command line over the automation interface of a running NELK (see usage()).
// Exit codes: 0 done, 1 NELK refused or could not be reached, 2 a wrong command line.
class Nelkctl : public QObject {
    Q_OBJECT
public:
    enum Exit : int { Ok = 0, Failed = 1, Usage = 2 };

    Nelkctl(QTextStream& out, QTextStream& err);

    int run(QStringList arguments);
    static QString usage();

public Q_SLOTS:
    // One status event, printed as comm.log writes it.
    void printEvent(qint16 type, qint16 number, const QString& en, const QString& ru);
    // What watch follows: the file crossing, and the events of the call.
    void watchProgress(const QString& session, const QString& file, qint32 direction, qint64 bytes, qint64 size,
                       qint64 bytesPerSecond, double seconds);
    void watchEvent(qint16 type, qint16 number, const QString& en, const QString& ru, const QString& session);

private:
    struct Failure {
        QString text;
    };

    int status();
    int events();
    int call(const QStringList& args);
    int users();
    int tasks();
    int addTask(const QStringList& args);
    int removeTask(const QStringList& args);
    int watch();
    int stats(const QStringList& args);

    QDBusMessage invoke(const QString& path, const QString& interface, const QString& member,
                        const QVariantList& args = {}, int timeoutMs = 25000);
    QVariant value(const QString& path, const QString& interface, const QString& member, const QVariantList& args = {},
                   int timeoutMs = 25000);
    QVariant get(const QString& path, const QString& interface, const QString& property);
    void set(const QString& path, const QString& interface, const QString& property, const QVariant& value);
    QString describe(const QDBusMessage& error) const;
    void printJson(const QJsonValue& value);

    QTextStream& m_out;
    QTextStream& m_err;
    QString m_service;
    bool m_json = false;  // --json: listings and status as JSON
    QDBusConnection m_bus = QDBusConnection(QString());
    // watch: the call followed ("" until its first event or progress).
    QString m_watched;
};

}  // namespace nelk
