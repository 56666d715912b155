#include "automation/dbus/DBusMessenger.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>

namespace nelk {

DBusMessenger::DBusMessenger(QDBusConnection connection, QString service, QDBusObjectPath path,
                             std::function<void(DBusMessenger*, const QString&)> gone, QObject* parent,
                             bool withSession)
    : QObject(parent),
      m_connection(std::move(connection)),
      m_service(std::move(service)),
      m_path(std::move(path)),
      m_gone(std::move(gone)),
      m_withSession(withSession)
{
    auto* watcher = new QDBusServiceWatcher(m_service, m_connection, QDBusServiceWatcher::WatchForUnregistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { end(QStringLiteral("left the bus")); });
}

void DBusMessenger::raisePassEvent(qint16& type, qint16& number, QString& descrEn, QString& descrRu)
{
    call({QVariant::fromValue(type), QVariant::fromValue(number), descrEn, descrRu});
}

void DBusMessenger::raisePassEventInSession(qint16& type, qint16& number, QString& descrEn, QString& descrRu,
                                            const QString& session)
{
    if (!m_withSession) {
        raisePassEvent(type, number, descrEn, descrRu);
        return;
    }
    call({QVariant::fromValue(type), QVariant::fromValue(number), descrEn, descrRu, session});
}

void DBusMessenger::call(const QList<QVariant>& arguments)
{
    if (m_ended)
        return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(m_service, m_path.path(), QString(), QStringLiteral("RaisePassEvent"));
    call.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (!w->isError()) {
            m_failing = false;
            return;
        }
        const QString why = w->error().name() + QStringLiteral(": ") + w->error().message();
        // A messenger that does not answer as one, or a name gone, ends it.
        if (!m_failed || w->error().type() == QDBusError::ServiceUnknown
            || w->error().type() == QDBusError::UnknownObject || w->error().type() == QDBusError::UnknownMethod) {
            end(why);
            return;
        }
        // One failure of the host (its ExternalEvent) is reported once, and the next event
        // is offered again: a report of every failure would fail in turn.
        if (!m_failing) {
            m_failing = true;
            m_failed(this, why);
        }
    });
}

void DBusMessenger::end(const QString& why)
{
    if (m_ended)
        return;
    // Set before the callback, so a second end() from inside it returns at once.
    m_ended = true;
    if (m_gone)
        m_gone(this, why);
}

}  // namespace nelk
