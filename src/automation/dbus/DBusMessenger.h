#pragma once

#include "platform/Messenger.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>

#include <functional>

namespace nelk {

// A messenger on the bus: any object with a RaisePassEvent(n, n, s, s) method, called by
// member name with no interface, so whatever interface the object puts it in answers. The
// calls are asynchronous (the link never waits for the messenger) and leave in event order on
// one connection, which the bus keeps. The first failed call, or the messenger's bus name
// leaving the bus, ends it: gone() is called once and no further event is offered to it. One
// set with withSession takes RaisePassEvent(n, n, s, s, s), the fifth the name of the call.
class DBusMessenger : public QObject, public Messenger {
    Q_OBJECT
public:
    DBusMessenger(QDBusConnection connection, QString service, QDBusObjectPath path,
                  std::function<void(DBusMessenger*, const QString& why)> gone, QObject* parent = nullptr,
                  bool withSession = false);

    void raisePassEvent(qint16& type, qint16& number, QString& descrEn, QString& descrRu) override;
    void raisePassEventInSession(qint16& type, qint16& number, QString& descrEn, QString& descrRu,
                                 const QString& session) override;
    bool withSession() const { return m_withSession; }

    // Called for a failed call; the messenger stays (only its name leaving the bus ends it).
    void setOnFailure(std::function<void(DBusMessenger*, const QString& why)> failed) { m_failed = std::move(failed); }

    const QString& service() const { return m_service; }
    const QDBusObjectPath& path() const { return m_path; }

private:
    void end(const QString& why);
    void call(const QList<QVariant>& arguments);

    QDBusConnection m_connection;
    QString m_service;
    QDBusObjectPath m_path;
    std::function<void(DBusMessenger*, const QString&)> m_gone;
    std::function<void(DBusMessenger*, const QString&)> m_failed;
    bool m_ended = false;
    bool m_failing = false;  // the last call failed: the next failure is not reported again
    bool m_withSession = false;
};

}  // namespace nelk
