#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>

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

// What an object on the bus stands for, looked up at each use: the same thing, or the one that
// took its place in a reload; empty when it is gone.
template <class T>
using Resolver = std::function<std::shared_ptr<T>()>;

// "/" stands for no object.
inline QDBusObjectPath noObject()
{
    return QDBusObjectPath(QStringLiteral("/"));
}

// The most one call may carry in its texts and lists together (characters and elements); a
// call over it is refused with E14 before any member sees it.
constexpr qint64 kCallBound = 1024 * 1024;

// Base of every object on the bus: one object of the program (reached through the Station)
// behind a path. It serves its own messages, so that every answer is ours:
// - a call over kCallBound is refused with E14;
// - methods are the public slots of the class, called when the arguments' types are those of
//   the slot (an integer of another width is taken when its value fits, else E6 Overflow;
//   any other type is E13 Type mismatch, a wrong count E450); by-reference parameters come
//   back as further out values after the result;
// - properties are the Q_PROPERTYs: Get, Set and GetAll answer their failures as errors too
//   (a read-only one E383, an unknown one E438); GetAll leaves out what hiddenInGetAll() names;
// - Introspect describes the interface with every argument named (a result by its member's
//   name, as a function's result is), and lists the child objects, exporting a collection's
//   items first.
// Every member goes through guard(), so no failure leaves it: a run-time error becomes the
// reply org.nelk.Error.E<number> with its description, anything else E51. A property write
// or a void member that only made an error report (the status event is raised as ever)
// answers with the error that report stands for.
class ExportedObject : public QDBusVirtualObject {
    Q_OBJECT
public:
    ExportedObject(DBusExport& exporter, QObject* parent = nullptr);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
    // Sends this object's signals on the bus from the given path.
    void relaySignals(const QString& path);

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

    // The call being served (valid only while calledFromDBus()).
    bool calledFromDBus() const { return m_call != nullptr; }
    const QDBusMessage& callMessage() const;
    QDBusConnection busConnection() const;
    // The member answers later itself (with callMessage().createReply and busConnection().send).
    void setDelayedReply(bool later);
    void sendErrorReply(const QString& name, const QString& text);

    // Properties GetAll leaves out (still readable one by one).
    virtual QStringList hiddenInGetAll() const { return {}; }
    // Void members whose reports are no failure of theirs.
    virtual bool reportsAreItsOwn(const QByteArray& member) const;
    // Exports the items of a collection before Introspect lists the children.
    virtual void exportChildren() {}

    Station& station() const;
    DBusExport& m_export;

private:
    struct Call;
    void serveMethod(Call& call, const QDBusMessage& message);
    void serveProperties(Call& call, const QDBusMessage& message);
    void serveIntrospect(Call& call, const QDBusMessage& message, const QString& path);
    void answer(Call& call, const QDBusMessage& reply);
    QString interfaceName() const;

    Call* m_call = nullptr;
};

}  // namespace nelk
