#pragma once

// Calls into a nelk program on the test's bus, the way any QtDBus client would.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QVariant>

namespace nelk::test {

struct Bus {
    QString service;
    QDBusConnection connection = QDBusConnection::sessionBus();

    QDBusMessage call(const QString& path, const QString& member, const QVariantList& args = {},
                      int timeoutMs = 120000) const
    {
        const qsizetype dot = member.lastIndexOf(QLatin1Char('.'));
        QDBusMessage m = QDBusMessage::createMethodCall(service, path, member.left(dot), member.mid(dot + 1));
        m.setArguments(args);
        return connection.call(m, QDBus::Block, timeoutMs);
    }
    QDBusPendingCall callLater(const QString& path, const QString& member, const QVariantList& args = {}) const
    {
        const qsizetype dot = member.lastIndexOf(QLatin1Char('.'));
        QDBusMessage m = QDBusMessage::createMethodCall(service, path, member.left(dot), member.mid(dot + 1));
        m.setArguments(args);
        return connection.asyncCall(m, 120000);
    }
    // The first value of a successful reply; an invalid QVariant (and the error in `error`) else.
    QVariant value(const QString& path, const QString& member, const QVariantList& args = {}) const
    {
        const QDBusMessage reply = call(path, member, args);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return reply.arguments().first();
    }
    QVariant get(const QString& path, const QString& interface, const QString& property) const
    {
        const QDBusMessage reply =
            call(path, QStringLiteral("org.freedesktop.DBus.Properties.Get"), {interface, property});
        return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().first().value<QDBusVariant>().variant()
                                                          : QVariant();
    }
    bool set(const QString& path, const QString& interface, const QString& property, const QVariant& v) const
    {
        return call(path, QStringLiteral("org.freedesktop.DBus.Properties.Set"),
                    {interface, property, QVariant::fromValue(QDBusVariant(v))})
                   .type()
               == QDBusMessage::ReplyMessage;
    }
};

// A bare integer literal would travel as a 32-bit "i"; this keeps the 16-bit "n" signature.
inline QVariant n(qint16 v)
{
    return QVariant::fromValue(v);
}

inline QVariant v(const QVariant& value)
{
    // The inner QDBusVariant makes the argument travel as a D-Bus variant "v" instead of as its
    // bare type.
    return QVariant::fromValue(QDBusVariant(value));
}

inline QString pathOf(const QVariant& value)
{
    return value.value<QDBusObjectPath>().path();
}

}  // namespace nelk::test
