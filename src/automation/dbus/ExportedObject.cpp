/*
 * Carries values and failures between QtDBus and the automation code. Incoming variants lose their
 * D-Bus wrapping in unwrap() and listFrom(), which call each other for nested values, and
 * toDBusVariant() reduces outgoing ones to types the bus can carry. For failures, guard() catches,
 * failed() sorts by exception type, and fail() answers the caller or, with no call being served,
 * reports through the station.
 */
#include "automation/dbus/ExportedObject.h"

#include "automation/RodiZudedi.h"
#include "automation/dbus/DBusExport.h"
#include "link/Station.h"
#include "platform/RunTimeError.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDateTime>

namespace nelk {

QString errorName(int number)
{
    return QStringLiteral("org.nelk.Error.E%1").arg(number);
}

namespace {

QVariant unwrap(const QVariant& value);

QVariantList listFrom(const QDBusArgument& arg)
{
    QVariantList list;
    arg.beginArray();
    while (!arg.atEnd()) {
        QVariant item;
        arg >> item;
        // Each element is unwrapped in turn, so lists within lists come out as plain nested lists,
        // and one unsuitable element fails the whole list.
        list.append(unwrap(item));
    }
    arg.endArray();
    return list;
}

QVariant unwrap(const QVariant& value)
{
    // Repeats until no wrapper is left: a variant holding a variant holding 5 gives 5.
    if (value.metaType() == QMetaType::fromType<QDBusVariant>())
        return unwrap(value.value<QDBusVariant>().variant());
    if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
        const QDBusArgument arg = value.value<QDBusArgument>();
        if (arg.currentType() == QDBusArgument::ArrayType) {
            // Of the values that arrive still packed, only arrays of texts and of variants are
            // taken; an array of structures, a single structure or a map ends in Type mismatch.
            const QString sig = arg.currentSignature();
            if (sig == QLatin1String("as"))
                return qdbus_cast<QStringList>(arg);
            if (sig == QLatin1String("av"))
                return listFrom(arg);
        }
        throw RunTimeError(13, QStringLiteral("Type mismatch"));
    }
    // An object path goes on as ordinary text.
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value;
}

}  // namespace

QVariant fromDBusVariant(const QDBusVariant& value)
{
    return unwrap(value.variant());
}

QDBusVariant toDBusVariant(const QVariant& value)
{
    switch (value.metaType().id()) {
    // An invalid QVariant cannot be sent over D-Bus, so an empty text takes its place.
    case QMetaType::UnknownType:
        return QDBusVariant(QString());
    // A date leaves as ISO text, not as a number.
    case QMetaType::QDateTime:
        return QDBusVariant(QVariant::fromValue(value.toDateTime().toString(Qt::ISODate)));
    case QMetaType::QStringList:
        return QDBusVariant(value);
    case QMetaType::QVariantList: {
        QVariantList list;
        // Each element is wrapped again, which gives the list the signature av whatever mix of
        // types it holds.
        for (const QVariant& v : value.toList())
            list.append(QVariant::fromValue(toDBusVariant(v)));
        return QDBusVariant(QVariant::fromValue(list));
    }
    case QMetaType::Bool:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::UChar:
    case QMetaType::Double:
    case QMetaType::QString:
        return QDBusVariant(value);
    // Other types leave as their text, which is empty for a type that has no text form.
    default:
        return QDBusVariant(value.toString());
    }
}

QVariant indexOrKey(const QDBusVariant& value)
{
    const QVariant v = fromDBusVariant(value);
    switch (v.metaType().id()) {
    // The type decides, not the content: the text "2" is a key, the number 2 a position. A
    // boolean, a list or a missing value is refused.
    case QMetaType::QString:
        return v;
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::UChar:
    case QMetaType::Double:
        return QVariant(v.toInt());
    default:
        throw RunTimeError(13, QStringLiteral("Type mismatch"));
    }
}

// Without a parent of its own the object belongs to the exporter and is deleted with it at the
// latest.
ExportedObject::ExportedObject(DBusExport& exporter, QObject* parent)
    : QObject(parent ? parent : &exporter), m_export(exporter)
{
}

void ExportedObject::guard(const std::function<void()>& call)
{
    try {
        call();
    } catch (...) {
        failed();
    }
}

void ExportedObject::failed()
{
    try {
        // Rethrows the exception being handled so that its type can be examined here once for both
        // forms of guard(). With none in flight this would end the program.
        throw;
    } catch (const RunTimeError& e) {
        fail(e.number(), e.description());
    } catch (const std::exception& e) {
        fail(51, QStringLiteral("Internal error: %1").arg(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        fail(51, QStringLiteral("Internal error"));
    }
}

void ExportedObject::fail(int number, const QString& description)
{
    if (calledFromDBus()) {
        // Sending the error also holds back the normal reply, so the fallback value that guard()
        // returns does not reach the client.
        sendErrorReply(errorName(number), description);
        return;
    }
    // A property read or write has no error reply of its own here: the failure is reported.
    try {
        station().rodi().OptionalMsgBox(QStringLiteral("Ошибка автоматизации: (%1) %2").arg(number).arg(description),
                                        QString(), 11, qint16(number), description);
    } catch (...) {
    }
}

Station& ExportedObject::station() const
{
    return m_export.station();
}

}  // namespace nelk
