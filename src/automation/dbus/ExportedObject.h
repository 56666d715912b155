#pragma once

#include <QDBusContext>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>

namespace nelk {

class DBusExport;
class Station;

// The name of the D-Bus error that carries a run-time error number.
QString errorName(int number);

// A D-Bus variant as the automation side sees it: nested D-Bus values unwrapped, arrays of
// texts as QStringList, an empty variant as "missing".
QVariant fromDBusVariant(const QDBusVariant& value);
// The other way; lists become "av", dates stay doubles, nothing unknown leaves as a raw type.
QDBusVariant toDBusVariant(const QVariant& value);
// A position (any integer) or a key (a text) for Item and Remove; Type mismatch (13) otherwise.
QVariant indexOrKey(const QDBusVariant& value);

// "/" stands for no object.
inline QDBusObjectPath noObject()
{
    return QDBusObjectPath(QStringLiteral("/"));
}

// Base of every object on the bus: one object of the program (reached through the Station)
// behind a path. Every call goes through guard(), so no failure leaves it: a run-time error
// becomes the reply org.nelk.Error.E<number> with its description, anything else E51; a
// property read or write, which cannot answer with an error, reports the failure instead.
class ExportedObject : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    ExportedObject(DBusExport& exporter, QObject* parent = nullptr);

protected:
    template <class R>
    R guard(const std::function<R()>& call, R fallback = R())
    {
        try {
            return call();
        } catch (...) {
            failed();
        }
        return fallback;
    }
    void guard(const std::function<void()>& call);
    // Answers the call being served with the error in flight (inside a catch block only).
    void failed();
    // Answers the call with a run-time error of our own making.
    void fail(int number, const QString& description);

    Station& station() const;
    DBusExport& m_export;
};

}  // namespace nelk
