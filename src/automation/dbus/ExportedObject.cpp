#include "automation/dbus/ExportedObject.h"

#include "automation/RodiZudedi.h"
#include "automation/dbus/DBusExport.h"
#include "link/Station.h"
#include "platform/RunTimeError.h"
#include "store/Status.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDateTime>
#include <QMetaMethod>
#include <QMetaProperty>

#include <limits>
#include <optional>
#include <vector>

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

namespace {

// The numbers a client may send or get: every integer width, and doubles.
bool isNumber(int typeId)
{
    switch (typeId) {
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::UChar:
    case QMetaType::Double:
        return true;
    default:
        return false;
    }
}

}  // namespace

QDBusVariant toDBusVariant(const QVariant& value)
{
    const int type = value.metaType().id();
    if (type == QMetaType::Bool || type == QMetaType::QString || isNumber(type))
        return QDBusVariant(value);
    switch (type) {
    case QMetaType::UnknownType:
        return QDBusVariant(QString());
    case QMetaType::QDateTime:
        return QDBusVariant(QVariant::fromValue(value.toDateTime().toString(Qt::ISODate)));
    case QMetaType::QStringList:
        return QDBusVariant(value);
    case QMetaType::QVariantList: {
        QVariantList list;
        for (const QVariant& v : value.toList())
            list.append(QVariant::fromValue(toDBusVariant(v)));
        return QDBusVariant(QVariant::fromValue(list));
    }
    default:
        return QDBusVariant(value.toString());
    }
}

QVariant indexOrKey(const QDBusVariant& value)
{
    const QVariant v = fromDBusVariant(value);
    if (v.metaType().id() == QMetaType::QString)
        return v;
    if (isNumber(v.metaType().id()))
        return QVariant(v.toInt());
    throw RunTimeError(13, QStringLiteral("Type mismatch"));
}

namespace {

const QString kIntrospectable = QStringLiteral("org.freedesktop.DBus.Introspectable");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kPeer = QStringLiteral("org.freedesktop.DBus.Peer");

struct OverBound {};

// Reads a call's arguments into plain values (a list of variants as the list of their values,
// "as" as a QStringList, a structure as a list, a dictionary as a map), counting what they
// carry; more than kCallBound ends the walk at once.
class Intake {
public:
    qint64 carried = 0;

    QVariant value(const QVariant& v)
    {
        const QMetaType type = v.metaType();
        if (type == QMetaType::fromType<QDBusArgument>())
            return read(v.value<QDBusArgument>());
        if (type == QMetaType::fromType<QDBusVariant>())
            return QVariant::fromValue(QDBusVariant(value(v.value<QDBusVariant>().variant())));
        switch (type.id()) {
        case QMetaType::QString:
            add(v.toString().size());
            break;
        case QMetaType::QByteArray:
            add(v.toByteArray().size());
            break;
        case QMetaType::QStringList:
            for (const QString& text : v.toStringList())
                add(text.size() + 1);
            break;
        default:
            if (type == QMetaType::fromType<QDBusObjectPath>())
                add(v.value<QDBusObjectPath>().path().size());
            break;
        }
        return v;
    }

private:
    void add(qint64 n)
    {
        carried += n;
        if (carried > kCallBound)
            throw OverBound{};
    }

    QVariant read(const QDBusArgument& arg)
    {
        switch (arg.currentType()) {
        case QDBusArgument::BasicType:
        case QDBusArgument::VariantType:
            return value(arg.asVariant());
        case QDBusArgument::ArrayType: {
            const bool texts = arg.currentSignature() == QLatin1String("as");
            QVariantList items;
            arg.beginArray();
            while (!arg.atEnd()) {
                add(1);
                QVariant item = read(arg);
                if (item.metaType() == QMetaType::fromType<QDBusVariant>())
                    item = item.value<QDBusVariant>().variant();
                items.append(item);
            }
            arg.endArray();
            if (texts) {
                QStringList list;
                for (const QVariant& item : items)
                    list.append(item.toString());
                return list;
            }
            return items;
        }
        case QDBusArgument::StructureType: {
            QVariantList fields;
            arg.beginStructure();
            while (!arg.atEnd()) {
                add(1);
                fields.append(read(arg));
            }
            arg.endStructure();
            return fields;
        }
        case QDBusArgument::MapType: {
            QVariantMap map;
            arg.beginMap();
            while (!arg.atEnd()) {
                add(1);
                arg.beginMapEntry();
                const QVariant key = read(arg);
                map.insert(key.toString(), read(arg));
                arg.endMapEntry();
            }
            arg.endMap();
            return map;
        }
        default:
            throw RunTimeError(13, QStringLiteral("Type mismatch"));
        }
    }
};

bool isInteger(int id)
{
    switch (id) {
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::UChar:
    case QMetaType::SChar:
    case QMetaType::Char:
        return true;
    default:
        return false;
    }
}

template <class T>
QVariant fitted(const QVariant& v)
{
    const bool unsignedSource = v.metaType().id() == QMetaType::ULongLong || v.metaType().id() == QMetaType::ULong;
    if (unsignedSource) {
        const qulonglong n = v.toULongLong();
        if (n > qulonglong(std::numeric_limits<T>::max()))
            throw RunTimeError(6, QStringLiteral("Overflow"));
        return QVariant::fromValue(T(n));
    }
    const qlonglong n = v.toLongLong();
    if (n < qlonglong(std::numeric_limits<T>::min())
        || (n > 0 && qulonglong(n) > qulonglong(std::numeric_limits<T>::max())))
        throw RunTimeError(6, QStringLiteral("Overflow"));
    return QVariant::fromValue(T(n));
}

// A value as the member's parameter type wants it: the same type, an integer of another width
// that fits, an integer for a Double, a list of texts for a list; nothing else is converted.
QVariant asParameter(const QVariant& v, QMetaType target)
{
    const int id = target.id();
    if (target == QMetaType::fromType<QDBusVariant>()) {
        if (v.metaType() == target)
            return v;
        throw RunTimeError(13, QStringLiteral("Type mismatch"));
    }
    if (v.metaType() == target)
        return v;
    const int from = v.metaType().id();
    if (isInteger(from)) {
        switch (id) {
        case QMetaType::Short:
            return fitted<qint16>(v);
        case QMetaType::UShort:
            return fitted<quint16>(v);
        case QMetaType::Int:
            return fitted<qint32>(v);
        case QMetaType::UInt:
            return fitted<quint32>(v);
        case QMetaType::LongLong:
            return fitted<qint64>(v);
        case QMetaType::ULongLong:
            return fitted<quint64>(v);
        case QMetaType::UChar:
            return fitted<quint8>(v);
        case QMetaType::Double:
            return QVariant(v.toDouble());
        default:
            break;
        }
    }
    if (id == QMetaType::QStringList && from == QMetaType::QVariantList) {
        QStringList texts;
        for (const QVariant& item : v.toList()) {
            if (item.metaType().id() != QMetaType::QString)
                throw RunTimeError(13, QStringLiteral("Type mismatch"));
            texts.append(item.toString());
        }
        return texts;
    }
    if (id == QMetaType::QVariantList && from == QMetaType::QStringList) {
        QVariantList items;
        for (const QString& text : v.toStringList())
            items.append(text);
        return items;
    }
    throw RunTimeError(13, QStringLiteral("Type mismatch"));
}

QString signatureOf(QMetaType type)
{
    const char* sig = QDBusMetaType::typeToSignature(type);
    return sig ? QString::fromLatin1(sig) : QString();
}

QMetaType typeOfParameter(const QMetaMethod& method, int i)
{
    QByteArray name = method.parameterTypes().value(i);
    if (name.endsWith('&'))
        name.chop(1);
    if (name.startsWith("const "))
        name = name.mid(6);
    return QMetaType::fromName(name);
}

bool isOut(const QMetaMethod& method, int i)
{
    const QByteArray name = method.parameterTypes().value(i);
    return name.endsWith('&') && !name.startsWith("const ");
}

// By-reference parameters are named for what they carry: "TitleOut" is the Title given back.
QString outName(const QByteArray& name)
{
    QString text = QString::fromLatin1(name);
    if (text.endsWith(QLatin1String("Out")) && text.size() > 3)
        text.chop(3);
    return text;
}

QString escaped(const QString& text)
{
    return text.toHtmlEscaped();
}

const char kStandardInterfaces[] = "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
                                   "    <method name=\"Get\">\n"
                                   "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
                                   "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
                                   "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
                                   "    </method>\n"
                                   "    <method name=\"Set\">\n"
                                   "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
                                   "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
                                   "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
                                   "    </method>\n"
                                   "    <method name=\"GetAll\">\n"
                                   "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
                                   "      <arg name=\"values\" type=\"a{sv}\" direction=\"out\"/>\n"
                                   "    </method>\n"
                                   "  </interface>\n"
                                   "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
                                   "    <method name=\"Introspect\">\n"
                                   "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
                                   "    </method>\n"
                                   "  </interface>\n"
                                   "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
                                   "    <method name=\"Ping\"/>\n"
                                   "    <method name=\"GetMachineId\">\n"
                                   "      <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
                                   "    </method>\n"
                                   "  </interface>\n";

// The run-time error a report stands for: its own number when it carries one, a duplicate as
// E457, any other refusal as E5.
RunTimeError errorOfReport(qint16 number, const QString& en, const QString& ru)
{
    const QString text = en.isEmpty() ? ru : en;
    if (number >= 5)
        return RunTimeError(number, text);
    if (number == 3)
        return RunTimeError(457, text);
    return RunTimeError(5, text);
}

}  // namespace

struct ExportedObject::Call {
    QDBusMessage message;
    QDBusConnection connection;
    bool delayed = false;
    bool answered = false;
    bool quiet = false;  // GetAll: a failing read is left out, not answered
    bool quietFailed = false;
    std::optional<RunTimeError> report;
};

// Sends the signals of an exported object on the bus (a virtual object's are not sent by Qt).
class SignalRelay : public QObject {
public:
    SignalRelay(ExportedObject* source, QDBusConnection bus, QString path, QString interface)
        : QObject(source), m_bus(std::move(bus)), m_path(std::move(path)), m_interface(std::move(interface))
    {
        const QMetaObject* mo = source->metaObject();
        for (int i = ExportedObject::staticMetaObject.methodCount(); i < mo->methodCount(); ++i) {
            const QMetaMethod m = mo->method(i);
            if (m.methodType() != QMetaMethod::Signal)
                continue;
            QMetaObject::connect(source, i, this, QObject::staticMetaObject.methodCount() + int(m_signals.size()));
            m_signals.push_back(m);
        }
    }

    int qt_metacall(QMetaObject::Call c, int id, void** argv) override
    {
        id = QObject::qt_metacall(c, id, argv);
        if (id < 0 || c != QMetaObject::InvokeMetaMethod)
            return id;
        if (size_t(id) < m_signals.size()) {
            const QMetaMethod& m = m_signals[size_t(id)];
            QDBusMessage signal = QDBusMessage::createSignal(m_path, m_interface, QString::fromLatin1(m.name()));
            QVariantList args;
            for (int i = 0; i < m.parameterCount(); ++i)
                args.append(QVariant(m.parameterMetaType(i), argv[i + 1]));
            signal.setArguments(args);
            m_bus.send(signal);
        }
        return -1;
    }

private:
    QDBusConnection m_bus;
    QString m_path;
    QString m_interface;
    std::vector<QMetaMethod> m_signals;
};

ExportedObject::ExportedObject(DBusExport& exporter, QObject* parent)
    : QDBusVirtualObject(parent ? parent : &exporter), m_export(exporter)
{}

void ExportedObject::relaySignals(const QString& path)
{
    new SignalRelay(this, m_export.connection(), path, interfaceName());
}

QString ExportedObject::interfaceName() const
{
    const QMetaObject* mo = metaObject();
    const int at = mo->indexOfClassInfo("D-Bus Interface");
    return at >= 0 ? QString::fromLatin1(mo->classInfo(at).value()) : QString();
}

bool ExportedObject::reportsAreItsOwn(const QByteArray&) const
{
    return false;
}

const QDBusMessage& ExportedObject::callMessage() const
{
    return m_call->message;
}

QDBusConnection ExportedObject::busConnection() const
{
    return m_call ? m_call->connection : m_export.connection();
}

void ExportedObject::setDelayedReply(bool later)
{
    if (m_call)
        m_call->delayed = later;
}

void ExportedObject::sendErrorReply(const QString& name, const QString& text)
{
    if (!m_call || m_call->answered)
        return;
    m_call->answered = true;
    if (m_call->quiet) {
        m_call->quietFailed = true;
        return;
    }
    m_call->connection.send(m_call->message.createErrorReply(name, text));
}

void ExportedObject::answer(Call& call, const QDBusMessage& reply)
{
    if (call.answered)
        return;
    call.answered = true;
    call.connection.send(reply);
}

bool ExportedObject::handleMessage(const QDBusMessage& message, const QDBusConnection& connection)
{
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    const QString interface = message.interface();
    if (interface == kPeer)
        return false;
    Call call{message, connection, false, false, false, false, std::nullopt};
    Call* const outer = m_call;  // a long member's wait may serve other calls inside it
    m_call = &call;
    try {
        const QString member = message.member();
        if (interface == kIntrospectable || (interface.isEmpty() && member == QLatin1String("Introspect")))
            serveIntrospect(call, message, message.path());
        else if (interface == kProperties
                 || (interface.isEmpty()
                     && (member == QLatin1String("Get") || member == QLatin1String("Set")
                         || member == QLatin1String("GetAll"))
                     && metaObject()->indexOfMethod(member.toLatin1()) < 0))
            serveProperties(call, message);
        else
            serveMethod(call, message);
    } catch (const OverBound&) {
        fail(14, QStringLiteral("Out of string space: a call may carry at most %1 characters and list elements")
                     .arg(kCallBound));
    } catch (...) {
        failed();
    }
    m_call = outer;
    return true;
}

void ExportedObject::serveMethod(Call& call, const QDBusMessage& message)
{
    const QString ours = interfaceName();
    if (!message.interface().isEmpty() && message.interface() != ours) {
        sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
                       QStringLiteral("No interface %1 at %2").arg(message.interface(), message.path()));
        return;
    }
    const QMetaObject* mo = metaObject();
    const QByteArray name = message.member().toLatin1();
    QMetaMethod method;
    for (int i = ExportedObject::staticMetaObject.methodCount(); i < mo->methodCount(); ++i) {
        const QMetaMethod m = mo->method(i);
        if (m.methodType() == QMetaMethod::Slot && m.access() == QMetaMethod::Public && m.name() == name) {
            method = m;
            break;
        }
    }
    if (!method.isValid()) {
        sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                       QStringLiteral("No method %1 in %2 at %3").arg(message.member(), ours, message.path()));
        return;
    }
    Intake intake;
    QVariantList given;
    for (const QVariant& arg : message.arguments())
        given.append(intake.value(arg));

    const int count = method.parameterCount();
    std::vector<QVariant> store(static_cast<size_t>(count));
    qsizetype next = 0;
    int ins = 0;
    for (int i = 0; i < count; ++i)
        ins += isOut(method, i) ? 0 : 1;
    if (given.size() != ins)
        throw RunTimeError(450, QStringLiteral("Wrong number of arguments or invalid property assignment: %1 takes %2")
                                    .arg(message.member())
                                    .arg(ins));
    for (int i = 0; i < count; ++i) {
        const QMetaType type = typeOfParameter(method, i);
        store[size_t(i)] = isOut(method, i) ? QVariant(type) : asParameter(given[next++], type);
    }
    QVariant result;
    const bool isVoid = method.returnMetaType().id() == QMetaType::Void;
    if (!isVoid)
        result = QVariant(method.returnMetaType());
    std::vector<void*> argv(static_cast<size_t>(count) + 1);
    argv[0] = isVoid ? nullptr : result.data();
    for (int i = 0; i < count; ++i)
        argv[size_t(i) + 1] = store[size_t(i)].data();

    QMetaObject::Connection watch;
    if (isVoid && !reportsAreItsOwn(name)) {
        watch = connect(&station().rodi(), &RodiZudedi::reported, this,
                        [&call](qint16 type, qint16 number, const QString& en, const QString& ru) {
                            if (type == StatusTypes::Error && !call.report)
                                call.report = errorOfReport(number, en, ru);
                        });
    }
    QMetaObject::metacall(this, QMetaObject::InvokeMetaMethod, method.methodIndex(), argv.data());
    disconnect(watch);
    if (call.delayed || call.answered)
        return;
    if (call.report) {
        fail(call.report->number(), call.report->description());
        return;
    }
    QVariantList out;
    if (!isVoid)
        out.append(result);
    for (int i = 0; i < count; ++i) {
        if (isOut(method, i))
            out.append(store[size_t(i)]);
    }
    QDBusMessage reply = message.createReply(out);
    answer(call, reply);
}

void ExportedObject::serveProperties(Call& call, const QDBusMessage& message)
{
    Intake intake;
    QVariantList given;
    for (const QVariant& arg : message.arguments())
        given.append(intake.value(arg));
    const QString member = message.member();
    const auto text = [&](qsizetype i) {
        return asParameter(given.value(i), QMetaType::fromType<QString>()).toString();
    };
    const qsizetype wanted = member == QLatin1String("Set") ? 3 : member == QLatin1String("Get") ? 2 : 1;
    if (member != QLatin1String("Get") && member != QLatin1String("Set") && member != QLatin1String("GetAll")) {
        sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                       QStringLiteral("No method %1 in %2").arg(member, kProperties));
        return;
    }
    if (given.size() != wanted)
        throw RunTimeError(450, QStringLiteral("Wrong number of arguments or invalid property assignment"));
    const QString interface = text(0);
    if (!interface.isEmpty() && interface != interfaceName()) {
        sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
                       QStringLiteral("No interface %1 at %2").arg(interface, message.path()));
        return;
    }
    const QMetaObject* mo = metaObject();
    const int first = ExportedObject::staticMetaObject.propertyCount();
    if (member == QLatin1String("GetAll")) {
        QVariantMap values;
        const QStringList hidden = hiddenInGetAll();
        call.quiet = true;
        for (int i = first; i < mo->propertyCount(); ++i) {
            const QMetaProperty p = mo->property(i);
            const QString name = QString::fromLatin1(p.name());
            if (hidden.contains(name))
                continue;
            call.answered = false;
            call.quietFailed = false;
            const QVariant v = p.read(this);
            if (!call.quietFailed)
                values.insert(name, v);
        }
        call.quiet = false;
        call.answered = false;
        answer(call, message.createReply(QVariant::fromValue(values)));
        return;
    }
    const QString name = text(1);
    const int index = mo->indexOfProperty(name.toLatin1());
    if (index < first)
        throw RunTimeError(438, QStringLiteral("Object doesn't support this property or method: %1").arg(name));
    const QMetaProperty p = mo->property(index);
    if (member == QLatin1String("Get")) {
        const QVariant v = p.read(this);
        answer(call, message.createReply(QVariant::fromValue(QDBusVariant(v))));
        return;
    }
    if (!p.isWritable())
        throw RunTimeError(383, QStringLiteral("'Set' not supported (read-only property): %1").arg(name));
    const QVariant given2 = given.value(2);
    if (given2.metaType() != QMetaType::fromType<QDBusVariant>())
        throw RunTimeError(13, QStringLiteral("Type mismatch"));
    const QVariant value = asParameter(given2.value<QDBusVariant>().variant(), p.metaType());
    QMetaObject::Connection watch = connect(&station().rodi(), &RodiZudedi::reported, this,
                                            [&call](qint16 type, qint16 number, const QString& en, const QString& ru) {
                                                if (type == StatusTypes::Error && !call.report)
                                                    call.report = errorOfReport(number, en, ru);
                                            });
    p.write(this, value);
    disconnect(watch);
    if (call.answered)
        return;
    if (call.report) {
        fail(call.report->number(), call.report->description());
        return;
    }
    answer(call, message.createReply());
}

QString ExportedObject::introspect(const QString&) const
{
    const QMetaObject* mo = metaObject();
    QString xml = QStringLiteral("  <interface name=\"%1\">\n").arg(interfaceName());
    for (int i = ExportedObject::staticMetaObject.methodCount(); i < mo->methodCount(); ++i) {
        const QMetaMethod m = mo->method(i);
        const bool slot = m.methodType() == QMetaMethod::Slot && m.access() == QMetaMethod::Public;
        const bool signal = m.methodType() == QMetaMethod::Signal;
        if (!slot && !signal)
            continue;
        QString args;
        const QList<QByteArray> names = m.parameterNames();
        if (slot && m.returnMetaType().id() != QMetaType::Void)
            args += QStringLiteral("      <arg name=\"%1\" type=\"%2\" direction=\"out\"/>\n")
                        .arg(QString::fromLatin1(m.name()), escaped(signatureOf(m.returnMetaType())));
        for (int p = 0; p < m.parameterCount(); ++p) {
            const bool out = isOut(m, p);
            const QString argName = out ? outName(names.value(p)) : QString::fromLatin1(names.value(p));
            args += signal ? QStringLiteral("      <arg name=\"%1\" type=\"%2\"/>\n")
                                 .arg(argName, escaped(signatureOf(typeOfParameter(m, p))))
                           : QStringLiteral("      <arg name=\"%1\" type=\"%2\" direction=\"%3\"/>\n")
                                 .arg(argName, escaped(signatureOf(typeOfParameter(m, p))),
                                      out ? QStringLiteral("out") : QStringLiteral("in"));
        }
        const QString kind = signal ? QStringLiteral("signal") : QStringLiteral("method");
        xml +=
            args.isEmpty()
                ? QStringLiteral("    <%1 name=\"%2\"/>\n").arg(kind, QString::fromLatin1(m.name()))
                : QStringLiteral("    <%1 name=\"%2\">\n%3    </%1>\n").arg(kind, QString::fromLatin1(m.name()), args);
    }
    for (int i = ExportedObject::staticMetaObject.propertyCount(); i < mo->propertyCount(); ++i) {
        const QMetaProperty p = mo->property(i);
        xml += QStringLiteral("    <property name=\"%1\" type=\"%2\" access=\"%3\"/>\n")
                   .arg(QString::fromLatin1(p.name()), escaped(signatureOf(p.metaType())),
                        p.isWritable() ? QStringLiteral("readwrite") : QStringLiteral("read"));
    }
    xml += QStringLiteral("  </interface>\n");
    return xml;
}

void ExportedObject::serveIntrospect(Call& call, const QDBusMessage& message, const QString& path)
{
    exportChildren();
    QString xml = QStringLiteral("<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n");
    xml += introspect(path);
    xml += QLatin1String(kStandardInterfaces);
    for (const QString& child : m_export.childrenOf(path))
        xml += QStringLiteral("  <node name=\"%1\"/>\n").arg(child);
    xml += QStringLiteral("</node>\n");
    answer(call, message.createReply(xml));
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
    // Called from inside the program, not from the bus: the failure is reported.
    try {
        station().rodi().OptionalMsgBox(QStringLiteral("Ошибка автоматизации: (%1) %2").arg(number).arg(description),
                                        QString(), 11, qint16(number), description);
    } catch (...) {
        // The report itself failed: nothing is left to tell it with.
    }
}

Station& ExportedObject::station() const
{
    return m_export.station();
}

}  // namespace nelk
