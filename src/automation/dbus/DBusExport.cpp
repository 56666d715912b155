#include "automation/dbus/DBusExport.h"

#include "automation/RodiZudedi.h"
#include "automation/Task.h"
#include "automation/dbus/DBusMessenger.h"
#include "automation/dbus/FileObjects.h"
#include "automation/dbus/RodiZudediObject.h"
#include "automation/dbus/ShedulerObjects.h"
#include "automation/dbus/StationObject.h"
#include "automation/dbus/UserObjects.h"
#include "link/Station.h"
#include "link/CallStatistics.h"
#include "platform/RunTimeError.h"
#include "store/Connection.h"
#include "store/User.h"

#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>

#include <vector>

namespace nelk {

namespace {

constexpr QDBusConnection::RegisterOptions kExport =
    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals | QDBusConnection::ExportAllProperties;

}  // namespace

// The objects of one kind that a path was handed out for, by path and by target. When a
// target ends (a user removed and let go, a task dropped by a reload), its objects leave the bus.
template <class T>
struct DBusExport::Handles {
    using Objects = std::vector<std::pair<QString, ExportedObject*>>;  // path, object
    using Make = std::function<Objects(const std::weak_ptr<T>&, const QString& path)>;

    Handles(QString prefix, Make make) : prefix(std::move(prefix)), make(std::move(make)) {}

    QString prefix;
    Make make;
    std::map<QString, std::weak_ptr<T>> targets;  // by path
    std::map<QString, Objects> objects;           // by path
    std::map<const T*, QString> byTarget;
    int next = 1;

    QDBusObjectPath pathOf(const std::shared_ptr<T>& target, DBusExport& exporter)
    {
        if (!target)
            return noObject();
        if (auto found = byTarget.find(target.get()); found != byTarget.end())
            return QDBusObjectPath(found->second);
        const QString path = prefix + QString::number(next++);
        Objects made = make(target, path);
        for (auto& [p, object] : made)
            exporter.m_connection.registerObject(p, object, kExport);
        targets.emplace(path, target);
        objects.emplace(path, std::move(made));
        byTarget.emplace(target.get(), path);
        const T* key = target.get();
        QObject::connect(target.get(), &QObject::destroyed, &exporter, [this, &exporter, key, path] {
            for (auto& [p, object] : objects[path]) {
                exporter.m_connection.unregisterObject(p);
                object->deleteLater();
            }
            objects.erase(path);
            targets.erase(path);
            byTarget.erase(key);
        });
        return QDBusObjectPath(path);
    }

    std::shared_ptr<T> at(const QDBusObjectPath& path) const
    {
        const auto it = targets.find(path.path());
        return it == targets.end() ? nullptr : it->second.lock();
    }
};

QString DBusExport::serviceName()
{
    const QString name = qEnvironmentVariable("NELK_DBUS_SERVICE").trimmed();
    return name.isEmpty() ? QString::fromLatin1(kDefaultService) : name;
}

bool DBusExport::onSystemBus()
{
    return qEnvironmentVariable("NELK_DBUS_BUS").trimmed().compare(QLatin1String("system"), Qt::CaseInsensitive) == 0;
}

bool DBusExport::sessionBusAllowed(QString* why)
{
    // Only the user's own bus, reached through a local socket: a TCP address would put the
    // automation object (and the passwords it can read) on the network.
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    for (const QString& part : address.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (part.startsWith(QLatin1String("tcp:")) || part.startsWith(QLatin1String("nonce-tcp:"))) {
            if (why)
                *why = QStringLiteral("the session bus address is a TCP address, which is refused");
            return false;
        }
    }
    return true;
}

DBusExport::DBusExport(Station& station, QDBusConnection connection)
    : m_st(station), m_connection(std::move(connection))
{
    qDBusRegisterMetaType<MessengerRef>();
    m_users = std::make_unique<Handles<User>>(
        QStringLiteral("/RodiZudedi/UserData/Users/U"), [this](const std::weak_ptr<User>& user, const QString& path) {
            return std::vector<std::pair<QString, ExportedObject*>>{
                {path, new UserObject(*this, user)}, {path + QStringLiteral("/Sessions"), new SessionsObject(*this, user)}};
        });
    m_connections = std::make_unique<Handles<Connection>>(
        QStringLiteral("/RodiZudedi/Connections/C"), [this](const std::weak_ptr<Connection>& c, const QString& path) {
            return std::vector<std::pair<QString, ExportedObject*>>{{path, new ConnectionObject(*this, c)}};
        });
    m_tasks = std::make_unique<Handles<Task>>(
        QStringLiteral("/RodiZudedi/Sheduler/Tasks/T"), [this](const std::weak_ptr<Task>& t, const QString& path) {
            return std::vector<std::pair<QString, ExportedObject*>>{{path, new TaskObject(*this, t)}};
        });
    m_ownerWatcher = new QDBusServiceWatcher(QString(), m_connection, QDBusServiceWatcher::WatchForUnregistration, this);
    connect(m_ownerWatcher, &QDBusServiceWatcher::serviceUnregistered, this, &DBusExport::ownerGone);
}

DBusExport::~DBusExport()
{
    if (m_messenger && m_st.rodi().ExtCourel() == m_messenger)
        m_st.rodi().setExtCourel(nullptr);
    if (!m_service.isEmpty()) {
        m_connection.unregisterObject(QStringLiteral("/RodiZudedi"), QDBusConnection::UnregisterTree);
        m_connection.unregisterService(m_service);
    }
}

bool DBusExport::registerObject(const QString& path, ExportedObject* object)
{
    return m_connection.registerObject(path, object, kExport);
}

bool DBusExport::start(const QString& service, QString* error)
{
    const auto failWith = [&](const QString& why) {
        m_connection.unregisterObject(QStringLiteral("/RodiZudedi"), QDBusConnection::UnregisterTree);
        if (error)
            *error = why;
        return false;
    };
    if (!m_connection.isConnected())
        return failWith(QStringLiteral("no %1 bus: %2")
                            .arg(onSystemBus() ? QStringLiteral("system") : QStringLiteral("session"),
                                 m_connection.lastError().message()));
    m_root = new RodiZudediObject(*this);
    m_stationObject = new StationObject(*this);
    const bool registered = registerObject(QStringLiteral("/RodiZudedi"), m_root)
                            && registerObject(QStringLiteral("/RodiZudedi/Station"), m_stationObject)
                            && registerObject(QStringLiteral("/RodiZudedi/UserData"), new UserDataObject(*this))
                            && registerObject(QStringLiteral("/RodiZudedi/UserData/Users"), new UsersObject(*this))
                            && registerObject(QStringLiteral("/RodiZudedi/LogFile"), new LogFileObject(*this))
                            && registerObject(QStringLiteral("/RodiZudedi/Sheduler"), new ShedulerObject(*this))
                            && registerObject(QStringLiteral("/RodiZudedi/Sheduler/Tasks"), new TasksObject(*this));
    if (!registered)
        return failWith(QStringLiteral("the objects could not be registered: %1").arg(m_connection.lastError().message()));
    QDBusConnectionInterface* bus = m_connection.interface();
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        bus->registerService(service, QDBusConnectionInterface::DontQueueService,
                             QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid())
        return failWith(QStringLiteral("the name %1 could not be claimed: %2").arg(service, reply.error().message()));
    if (reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        const QDBusReply<uint> pid = bus->servicePid(service);
        return failWith(QStringLiteral("the name %1 is owned by another program%2; NELK runs only once per name")
                            .arg(service, pid.isValid() ? QStringLiteral(" (process %1)").arg(pid.value()) : QString()));
    }
    m_service = service;
    connect(&m_st.rodi(), &RodiZudedi::statusEvent, this, &DBusExport::relayStatus);
    connect(&m_st.statistics(), &CallStatistics::progressed, this, &DBusExport::relayProgress);
    connect(&m_st.statistics(), &CallStatistics::transferChanged, this, &DBusExport::relayTransferChanged);
    return true;
}

void DBusExport::relayStatus(qint16 type, qint16 number, const QString& en, const QString& ru)
{
    if (!m_root)
        return;
    Q_EMIT m_root->StatusChanged(type, number, en, ru);
    Q_EMIT m_root->StatusChangedInSession(type, number, en, ru, m_st.statistics().sessionName());
}

void DBusExport::relayProgress()
{
    if (!m_stationObject)
        return;
    const CallStatistics::Progress p = m_st.statistics().progress();
    Q_EMIT m_stationObject->Progress(m_st.statistics().sessionName(), p.name, p.sending ? 1 : 2, p.position, p.size,
                                     p.bytesPerSecond, p.seconds);
    m_stationObject->announceTransfer();
}

void DBusExport::relayTransferChanged()
{
    if (m_stationObject)
        m_stationObject->announceTransfer();
}

QDBusObjectPath DBusExport::pathOf(const std::shared_ptr<User>& user)
{
    return m_users->pathOf(user, *this);
}

QDBusObjectPath DBusExport::pathOf(const std::shared_ptr<Connection>& connection)
{
    return m_connections->pathOf(connection, *this);
}

QDBusObjectPath DBusExport::pathOf(const std::shared_ptr<Task>& task)
{
    return m_tasks->pathOf(task, *this);
}

std::shared_ptr<User> DBusExport::userAt(const QDBusObjectPath& path) const
{
    return m_users->at(path);
}

std::shared_ptr<Connection> DBusExport::connectionAt(const QDBusObjectPath& path) const
{
    return m_connections->at(path);
}

void DBusExport::watchOwner(const QString& owner)
{
    if (!owner.isEmpty() && !m_ownerWatcher->watchedServices().contains(owner))
        m_ownerWatcher->addWatchedService(owner);
}

QDBusObjectPath DBusExport::createInstance(const QString& owner)
{
    const QString path = QStringLiteral("/RodiZudedi/Instances/%1").arg(m_nextCreated++);
    auto* object = new RodiZudediObject(*this, std::make_unique<RodiZudedi>(m_st, false));
    if (!registerObject(path, object)) {
        delete object;
        throw RunTimeError(429, QStringLiteral("ActiveX component can't create object"));
    }
    m_created.emplace(path, Created{owner, object});
    watchOwner(owner);
    return QDBusObjectPath(path);
}

QDBusObjectPath DBusExport::createIni(const QString& owner)
{
    const QString path = QStringLiteral("/RodiZudedi/INI/I%1").arg(m_nextCreated++);
    auto* object = new IniObject(*this);
    if (!registerObject(path, object)) {
        delete object;
        throw RunTimeError(429, QStringLiteral("ActiveX component can't create object"));
    }
    m_created.emplace(path, Created{owner, object});
    watchOwner(owner);
    return QDBusObjectPath(path);
}

void DBusExport::release(ExportedObject* object)
{
    for (auto it = m_created.begin(); it != m_created.end(); ++it) {
        if (it->second.object == object) {
            m_connection.unregisterObject(it->first);
            object->deleteLater();
            m_created.erase(it);
            return;
        }
    }
}

void DBusExport::ownerGone(const QString& owner)
{
    for (auto it = m_created.begin(); it != m_created.end();) {
        if (it->second.owner == owner) {
            m_connection.unregisterObject(it->first);
            it->second.object->deleteLater();
            it = m_created.erase(it);
        } else {
            ++it;
        }
    }
    m_ownerWatcher->removeWatchedService(owner);
}

void DBusExport::setMessenger(const QString& service, const QDBusObjectPath& path, bool withSession)
{
    if (!service.isEmpty()) {
        const QDBusReply<bool> there = m_connection.interface()->isServiceRegistered(service);
        if (!there.isValid() || !there.value())
            throw RunTimeError(424, QStringLiteral("Object required: %1 is not on the bus").arg(service));
    }
    if (m_messenger) {
        if (m_st.rodi().ExtCourel() == m_messenger)
            m_st.rodi().setExtCourel(nullptr);
        m_messenger->deleteLater();
        m_messenger = nullptr;
    }
    if (service.isEmpty())
        return;
    auto* m = new DBusMessenger(
        m_connection, service, path,
        [this](DBusMessenger* gone, const QString& why) { messengerGone(gone, why); }, this, withSession);
    m_messenger = m;
    m_st.rodi().setExtCourel(m);
}

QString DBusExport::messengerService() const
{
    return m_messenger && m_st.rodi().ExtCourel() == m_messenger ? m_messenger->service() : QString();
}

QDBusObjectPath DBusExport::messengerPath() const
{
    return m_messenger && m_st.rodi().ExtCourel() == m_messenger ? m_messenger->path() : noObject();
}

void DBusExport::messengerGone(DBusMessenger* messenger, const QString& why)
{
    if (messenger != m_messenger)
        return;
    const QString name = messenger->service() + QLatin1Char(' ') + messenger->path().path();
    if (m_st.rodi().ExtCourel() == messenger)
        m_st.rodi().setExtCourel(nullptr);
    m_messenger = nullptr;
    messenger->deleteLater();
    try {
        m_st.rodi().OptionalMsgBox(QStringLiteral("Получатель событий %1 отключён: %2").arg(name, why), QString(),
                                   11, 0, QStringLiteral("Messenger %1 dropped: %2").arg(name, why));
    } catch (...) {
    }
}

}  // namespace nelk
