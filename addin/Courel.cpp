#include "Courel.h"

#include "CourelBusObject.h"
#include "EventDispatcher.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QThread>

#include <utility>
#include <vector>

namespace courel {

namespace {

const char kInfoVersion[] = "1000";

bool isTrue(short value)
{
    return value != COUREL_FALSE;
}

// A member of the host's connection, called by name as the platform does it: looked up, then
// called; a missing member or a failing one is a failure of the caller's call.
void callMember(const CourelConnection& connection, const char* name, const std::vector<QByteArray>& args)
{
    CourelMember member = connection.lookup ? connection.lookup(connection.object, name) : nullptr;
    if (!member) {
        throw Failure{COUREL_E_NOMEMBER,
                      QStringLiteral("the host's connection object has no member %1").arg(QLatin1String(name))};
    }
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const QByteArray& arg : args)
        argv.push_back(arg.constData());
    const int result = member(connection.object, argv.data(), static_cast<int>(argv.size()));
    if (result != 0)
        throw Failure{result, QStringLiteral("%1 of the host failed with %2").arg(QLatin1String(name)).arg(result)};
}

}  // namespace

QString nelkServiceName()
{
    const QString name = qEnvironmentVariable("NELK_DBUS_SERVICE");
    return name.isEmpty() ? QStringLiteral("org.nelk.NELK") : name;
}

QString profileName()
{
    return QString::fromUtf8(Courel_LoadString(COUREL_IDS_NAME)) + QStringLiteral(" AddIn");
}

ModuleState& ModuleState::current()
{
    thread_local ModuleState state;
    return state;
}

ModuleState::~ModuleState()
{
    // A connection still held when the thread ends is not given back: the host that owns it
    // is ending too and may have gone already.
    if (!m_busName.isEmpty())
        QDBusConnection::disconnectFromBus(m_busName);
}

QDBusConnection ModuleState::bus()
{
    if (m_busName.isEmpty())
        m_busName = QStringLiteral("courel-%1").arg(reinterpret_cast<quintptr>(this), 0, 16);
    QDBusConnection connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_busName);
    if (!connection.isConnected())
        QDBusConnection::disconnectFromBus(m_busName);  // so that the next use tries again
    return connection;
}

void ModuleState::ensureApplication()
{
    // Only a thread that has no loop yet: a Qt host's own loop stays its own.
    QThread* thread = QThread::currentThread();
    if (!thread->eventDispatcher()) {
        auto dispatcher = std::make_unique<EventDispatcher>();
        if (dispatcher->usable()) {
            m_dispatcher = dispatcher.get();
            thread->setEventDispatcher(dispatcher.release());
        }
    }
    if (!QCoreApplication::instance())
        m_application = std::make_unique<QCoreApplication>(m_argc, m_argv);
}

int ModuleState::eventDescriptor() const
{
    if (!m_dispatcher || QThread::currentThread()->eventDispatcher() != m_dispatcher.data())
        return -1;
    return m_dispatcher->descriptor();
}

void ModuleState::releaseConnection()
{
    if (!connection)
        return;
    // Cleared before the host hears of it, so that a host calling back in finds it gone.
    const CourelConnection released = *connection;
    connection.reset();
    if (released.release)
        released.release(released.object);
}

Courel::Courel()
{
    ModuleState& state = ModuleState::current();
    ++state.instances;
    // A new instance has never set Enabled: so it switches the component on.
    state.enabled = COUREL_TRUE;
}

Courel::~Courel()
{
    m_busObject.reset();
    --ModuleState::current().instances;
}

short Courel::Enabled() const
{
    return isTrue(ModuleState::current().enabled) ? COUREL_TRUE : COUREL_FALSE;
}

void Courel::setEnabled(short enabled)
{
    ModuleState::current().enabled = isTrue(enabled) ? COUREL_TRUE : COUREL_FALSE;
    m_enabledSet = true;
}

void Courel::Init(const CourelConnection& connection)
{
    ModuleState& state = ModuleState::current();
    CourelConnection kept = {};
    // A host built against a later, longer structure is fine; a shorter one is not.
    if (connection.size < sizeof(CourelConnection))
        throw Failure{COUREL_E_ARGUMENT, QStringLiteral("the connection structure is too small")};
    kept.size = sizeof(CourelConnection);
    kept.object = connection.object;
    kept.lookup = connection.lookup;
    kept.release = connection.release;
    state.releaseConnection();
    state.connection = kept;
    callMember(kept, "RegisterProfileAs", {profileName().toUtf8()});
    if (!m_enabledSet)
        state.enabled = COUREL_TRUE;
    m_initialised = true;
    exportOnBus();
}

void Courel::Done()
{
    ModuleState::current().releaseConnection();
}

void Courel::GetInfo(const char** items, size_t count)
{
    if (!items || count == 0)
        throw Failure{COUREL_E_SUBSCRIPT, QStringLiteral("GetInfo was given no element 0")};
    items[0] = kInfoVersion;
}

void Courel::SendMessageTo1C(const QString& who, const QString& what, const QString& data)
{
    ModuleState& state = ModuleState::current();
    if (!isTrue(state.enabled) || !state.connection)
        return;
    // A copy: the host may end the connection from inside its own member.
    const CourelConnection connection = *state.connection;
    callMember(connection, "ExternalEvent", {who.toUtf8(), what.toUtf8(), data.toUtf8()});
}

void Courel::RaisePassEvent(short eventType, short eventNumber, const QString& descrEn, const QString& descrRu,
                            bool messageTo1C, const QString& session)
{
    if (!isTrue(ModuleState::current().enabled))
        return;
    // Readable by the host while this event is with it; an event raised from inside it keeps
    // its own and gives the outer one back.
    const QByteArray outer = std::exchange(m_eventSession, session.toUtf8());
    struct Restore {
        QByteArray& target;
        const QByteArray& value;
        ~Restore() { target = value; }
    } restore{m_eventSession, outer};
    if (m_passEventEx)
        m_passEventEx(m_passEventExContext, eventType, eventNumber, descrEn.toUtf8().constData(),
                      descrRu.toUtf8().constData(), m_eventSession.constData());
    else if (m_passEvent)
        m_passEvent(m_passEventContext, eventType, eventNumber, descrEn.toUtf8().constData(),
                    descrRu.toUtf8().constData());
    if (messageTo1C)
        SendMessageTo1C(QString::number(eventType) + QLatin1Char('.') + QString::number(eventNumber), descrEn, descrRu);
}

void Courel::setPassEventEx(CourelPassEventEx handler, void* context)
{
    m_passEventEx = handler;
    m_passEventExContext = context;
}

void Courel::setPassEvent(CourelPassEvent handler, void* context)
{
    m_passEvent = handler;
    m_passEventContext = context;
}

void Courel::exportOnBus()
{
    if (m_busObject)
        return;
    QDBusConnection bus = ModuleState::current().bus();
    if (!bus.isConnected()) {
        m_busError = QStringLiteral("no session bus: ") + bus.lastError().message();
        return;
    }
    auto object = std::make_unique<CourelBusObject>(*this);
    const QString path = QStringLiteral("/org/nelk/Courel/%1").arg(ModuleState::current().nextObjectNumber());
    if (!bus.registerObject(path, object.get(), QDBusConnection::ExportAllSlots)) {
        m_busError = QStringLiteral("the object %1 could not be exported: %2").arg(path, bus.lastError().message());
        return;
    }
    m_busObject = std::move(object);
    m_busPath = path;
    m_busError.clear();
}

void Courel::Attach()
{
    if (!m_initialised)
        throw Failure{COUREL_E_NOTINITIALISED, QStringLiteral("Attach needs Init first")};
    exportOnBus();  // again, when the bus was not there at Init
    if (!m_busObject)
        throw Failure{COUREL_E_BUS, m_busError};
    attachOnce();
    if (!m_watching) {
        // NELK may end and start again: the instance follows its name.
        auto* watcher = new QDBusServiceWatcher(
            nelkServiceName(), ModuleState::current().bus(),
            QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, m_busObject.get());
        QObject::connect(watcher, &QDBusServiceWatcher::serviceRegistered, m_busObject.get(), [this] { nelkCame(); });
        QObject::connect(watcher, &QDBusServiceWatcher::serviceUnregistered, m_busObject.get(), [this] { nelkWent(); });
        m_watching = true;
    }
}

void Courel::attachOnce()
{
    QDBusConnection bus = ModuleState::current().bus();
    const QDBusReply<QString> owner = bus.interface()->serviceOwner(nelkServiceName());
    if (!owner.isValid())
        throw Failure{COUREL_E_BUS,
                      QStringLiteral("%1 is not on the bus: %2").arg(nelkServiceName(), owner.error().message())};
    m_nelkOwner = owner.value();
    const auto call = [&](const QString& member, const QVariantList& args) {
        QDBusMessage message = QDBusMessage::createMethodCall(nelkServiceName(), QStringLiteral("/RodiZudedi"),
                                                              QStringLiteral("org.nelk.RodiZudedi"), member);
        message.setArguments(args);
        return bus.call(message, QDBus::Block);
    };
    const auto unknown = [](const QDBusMessage& reply) {
        return reply.type() == QDBusMessage::ErrorMessage
               && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod");
    };
    const QVariant path = QVariant::fromValue(QDBusObjectPath(m_busPath));
    // A host of its own beside ExtCourel, with the session of each event; a NELK that does not
    // know that yet takes the instance as ExtCourel.
    QDBusMessage reply = call(QStringLiteral("AttachMessenger"), {path, true});
    if (unknown(reply))
        reply = call(QStringLiteral("SetExtCourelWithSession"), {bus.baseService(), path});
    if (unknown(reply))
        reply = call(QStringLiteral("SetExtCourel"), {bus.baseService(), path});
    if (reply.type() != QDBusMessage::ReplyMessage) {
        m_nelkOwner.clear();
        throw Failure{
            COUREL_E_BUS,
            QStringLiteral("attaching to %1: %2 (%3)").arg(nelkServiceName(), reply.errorMessage(), reply.errorName())};
    }
}

void Courel::nelkCame()
{
    try {
        attachOnce();
        SendMessageTo1C(QStringLiteral("Courel"), QStringLiteral("ATTACHED"), nelkServiceName());
    } catch (...) {
    }
}

void Courel::nelkWent()
{
    if (m_nelkOwner.isEmpty())
        return;
    m_nelkOwner.clear();
    try {
        SendMessageTo1C(QStringLiteral("Courel"), QStringLiteral("DETACHED"), nelkServiceName());
    } catch (...) {
    }
}

}  // namespace courel
