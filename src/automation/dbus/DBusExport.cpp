#include "automation/dbus/DBusExport.h"

#include "automation/OleDate.h"
#include "automation/RodiZudedi.h"
#include "automation/Sheduler.h"
#include "automation/Task.h"
#include "automation/Tasks.h"
#include "automation/dbus/DBusMessenger.h"
#include "automation/dbus/FileObjects.h"
#include "automation/dbus/RodiZudediObject.h"
#include "automation/dbus/ShedulerObjects.h"
#include "automation/dbus/StationObject.h"
#include "automation/dbus/UserObjects.h"
#include "link/CallStatistics.h"
#include "link/Station.h"
#include "platform/RunTimeError.h"
#include "store/Connection.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"

#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>

#include <dlfcn.h>

#include <algorithm>
#include <vector>

namespace nelk {

namespace {

// libdbus stops reading a connection while the messages it holds add up to more than its
// limit (63 MiB), and after one message that size alone it never resumes: the service would
// go deaf. Above the largest message the bus can carry (128 MiB), every message is read and
// the automation objects refuse what is over their own bound. QtDBus offers no setter, so
// the one of the libdbus it already loaded is used.
void readEveryMessage(const QDBusConnection& connection)
{
    using SetSize = void (*)(void*, long);
    auto set = reinterpret_cast<SetSize>(::dlsym(RTLD_DEFAULT, "dbus_connection_set_max_received_size"));
    if (set && connection.internalPointer())
        set(connection.internalPointer(), 512L * 1024 * 1024);
}

}  // namespace

// The objects of one kind that a path was handed out for. A path follows its thing: when a
// key says what the thing is (a user's ID, a task's instant), the thing that takes its place
// in a reload gets the same path, and a path asked for again after the reload finds it; a
// kind kept after it left the list (a task that ran) stays readable. Without a key, the
// objects leave the bus when their thing ends.
template <class T>
struct DBusExport::Handles {
    using Objects = std::vector<std::pair<QString, ExportedObject*>>;  // path, object
    using Make = std::function<Objects(const Resolver<T>&, const QString& path)>;
    using KeyOf = std::function<QString(const T&)>;
    using Find = std::function<std::shared_ptr<T>(const QString& key)>;

    struct Entry {
        std::weak_ptr<T> target;
        std::shared_ptr<T> kept;  // when the kind keeps its things
        QString key;
        Objects objects;
    };

    Handles(QString prefix, Make make, KeyOf keyOf = {}, Find find = {}, bool keep = false)
        : prefix(std::move(prefix)), make(std::move(make)), keyOf(std::move(keyOf)), find(std::move(find)), keep(keep)
    {}
    ~Handles()
    {
        // The things kept here end with it; their ends must not reach back into it.
        ending = true;
        entries.clear();
    }
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;

    QString prefix;
    Make make;
    KeyOf keyOf;
    Find find;
    bool keep;
    std::map<QString, Entry> entries;  // by path
    std::map<const T*, QString> byTarget;
    int next = 1;
    DBusExport* exporter = nullptr;
    bool ending = false;

    void bind(const QString& path, Entry& entry, const std::shared_ptr<T>& target)
    {
        if (const std::shared_ptr<T> old = entry.target.lock())
            byTarget.erase(old.get());
        entry.target = target;
        entry.kept = keep ? target : nullptr;
        if (keyOf)
            entry.key = keyOf(*target);
        byTarget[target.get()] = path;
        const T* key = target.get();
        QObject::connect(target.get(), &QObject::destroyed, exporter, [this, key, path] {
            if (ending)
                return;
            const auto found = byTarget.find(key);
            if (found != byTarget.end() && found->second == path)
                byTarget.erase(found);
            if (!keyOf)
                drop(path);
        });
    }

    void drop(const QString& path)
    {
        const auto it = entries.find(path);
        if (it == entries.end())
            return;
        for (auto& [p, object] : it->second.objects) {
            exporter->unregisterPath(p);
            object->deleteLater();
        }
        entries.erase(it);
    }

    QDBusObjectPath pathOf(const std::shared_ptr<T>& target)
    {
        if (!target)
            return noObject();
        if (auto found = byTarget.find(target.get()); found != byTarget.end())
            return QDBusObjectPath(found->second);
        if (keyOf) {
            const QString key = keyOf(*target);
            for (auto& [path, entry] : entries) {
                if (entry.key != key)
                    continue;
                const std::shared_ptr<T> bound = entry.target.lock();
                if (!bound || (bound != target && find && find(key) == target)) {
                    bind(path, entry, target);
                    return QDBusObjectPath(path);
                }
            }
        }
        const QString path = prefix + QString::number(next++);
        Entry& entry = entries[path];
        bind(path, entry, target);
        entry.objects = make([this, path] { return resolve(path); }, path);
        for (auto& [p, object] : entry.objects)
            exporter->registerObject(p, object);
        return QDBusObjectPath(path);
    }

    // What the path stands for now.
    std::shared_ptr<T> resolve(const QString& path)
    {
        const auto it = entries.find(path);
        if (it == entries.end())
            return nullptr;
        Entry& entry = it->second;
        std::shared_ptr<T> bound = entry.target.lock();
        if (!keyOf || !find)
            return bound;
        const QString key = bound ? keyOf(*bound) : entry.key;
        const std::shared_ptr<T> now = find(key);
        if (now && now != bound) {
            // Taken over by the one of the reload, unless that one has a path of its own.
            if (byTarget.count(now.get()) == 0) {
                bind(path, entry, now);
                return now;
            }
        }
        if (bound)
            entry.key = key;
        return bound;
    }

    std::shared_ptr<T> at(const QDBusObjectPath& path) { return resolve(path.path()); }
};

QString DBusExport::serviceName()
{
    // Trimmed first, so a variable holding only blanks counts as not set.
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
    // The variable may list several addresses, and one TCP entry refuses the whole list:
    // "unix:path=/tmp/a;tcp:host=b" gives false. An unset variable has no parts and gives true.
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
    readEveryMessage(m_connection);
    m_users = std::make_unique<Handles<User>>(
        QStringLiteral("/RodiZudedi/UserData/Users/U"),
        [this](const Resolver<User>& user, const QString& path) {
            return std::vector<std::pair<QString, ExportedObject*>>{
                {path, new UserObject(*this, user)},
                {path + QStringLiteral("/Sessions"), new SessionsObject(*this, user)}};
        },
        [](const User& user) { return QString::number(user.ID()); },
        [this](const QString& key) -> std::shared_ptr<User> {
            const std::shared_ptr<Users> users = m_st.userData().Users();
            if (!users)
                return nullptr;
            for (const std::shared_ptr<User>& u : users->list()) {
                if (QString::number(u->ID()) == key)
                    return u;
            }
            return nullptr;
        });
    m_connections = std::make_unique<Handles<Connection>>(
        QStringLiteral("/RodiZudedi/Connections/C"), [this](const Resolver<Connection>& c, const QString& path) {
            return std::vector<std::pair<QString, ExportedObject*>>{{path, new ConnectionObject(*this, c)}};
        });
    m_tasks = std::make_unique<Handles<Task>>(
        QStringLiteral("/RodiZudedi/Sheduler/Tasks/T"),
        [this](const Resolver<Task>& t, const QString& path) {
            return std::vector<std::pair<QString, ExportedObject*>>{{path, new TaskObject(*this, t)}};
        },
        [](const Task& task) { return generalDateText(task.Instant()); },
        [this](const QString& key) -> std::shared_ptr<Task> {
            Tasks& tasks = m_st.sheduler().tasks();
            for (int i = 1; i <= tasks.Count(); ++i) {
                std::shared_ptr<Task> t = tasks.shared(i);
                if (generalDateText(t->Instant()) == key)
                    return t;
            }
            return nullptr;
        },
        true);
    m_users->exporter = this;
    m_connections->exporter = this;
    m_tasks->exporter = this;
    m_ownerWatcher =
        new QDBusServiceWatcher(QString(), m_connection, QDBusServiceWatcher::WatchForUnregistration, this);
    connect(m_ownerWatcher, &QDBusServiceWatcher::serviceUnregistered, this, &DBusExport::ownerGone);
}

DBusExport::~DBusExport()
{
    // The messenger is a child of this object and is deleted with it, so the station must let go
    // of its pointer first. A messenger that was set by other means stays in place.
    if (m_messenger && m_st.rodi().ExtCourel() == m_messenger)
        m_st.rodi().setExtCourel(nullptr);
    // m_service is filled only by a successful start(); after a failed one the tree has already
    // been taken down.
    if (!m_service.isEmpty()) {
        m_connection.unregisterObject(QStringLiteral("/RodiZudedi"), QDBusConnection::UnregisterTree);
        m_connection.unregisterService(m_service);
    }
}

bool DBusExport::registerObject(const QString& path, ExportedObject* object)
{
    if (!m_connection.registerVirtualObject(path, object))
        return false;
    object->relaySignals(path);
    m_paths.insert(path);
    return true;
}

void DBusExport::unregisterPath(const QString& path)
{
    m_connection.unregisterObject(path);
    m_paths.erase(path);
}

QStringList DBusExport::childrenOf(const QString& path) const
{
    const QString prefix = path == QLatin1String("/") ? path : path + QLatin1Char('/');
    QStringList names;
    for (auto it = m_paths.lower_bound(prefix); it != m_paths.end() && it->startsWith(prefix); ++it) {
        const QString name = it->mid(prefix.size()).section(QLatin1Char('/'), 0, 0);
        if (!name.isEmpty() && (names.isEmpty() || names.last() != name))
            names.append(name);
    }
    names.removeDuplicates();
    return names;
}

void DBusExport::exportUsers()
{
    if (const std::shared_ptr<Users> users = m_st.userData().Users()) {
        for (const std::shared_ptr<User>& u : users->list())
            pathOf(u);
    }
}

void DBusExport::exportTasks()
{
    Tasks& tasks = m_st.sheduler().tasks();
    for (int i = 1; i <= tasks.Count(); ++i)
        pathOf(tasks.shared(i));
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
        return failWith(
            QStringLiteral("the objects could not be registered: %1").arg(m_connection.lastError().message()));
    QDBusConnectionInterface* bus = m_connection.interface();
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus->registerService(
        service, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid())
        return failWith(QStringLiteral("the name %1 could not be claimed: %2").arg(service, reply.error().message()));
    if (reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        const QDBusReply<uint> pid = bus->servicePid(service);
        return failWith(
            QStringLiteral("the name %1 is owned by another program%2; NELK runs only once per name")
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
    for (DBusMessenger* host : std::vector<DBusMessenger*>(m_hosts)) {
        // The one that is ExtCourel as well has had it already.
        if (m_messenger && m_st.rodi().ExtCourel() == m_messenger && host->service() == m_messenger->service()
            && host->path() == m_messenger->path())
            continue;
        qint16 t = type;
        qint16 n = number;
        QString e = en;
        QString r = ru;
        host->raisePassEventInSession(t, n, e, r, m_st.statistics().sessionName());
    }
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
    return m_users->pathOf(user);
}

QDBusObjectPath DBusExport::pathOf(const std::shared_ptr<Connection>& connection)
{
    return m_connections->pathOf(connection);
}

QDBusObjectPath DBusExport::pathOf(const std::shared_ptr<Task>& task)
{
    return m_tasks->pathOf(task);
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
    // A client that creates several objects is added once. Objects with an empty owner are not
    // watched and stay until release() or the end of the exporter.
    if (!owner.isEmpty() && !m_ownerWatcher->watchedServices().contains(owner))
        m_ownerWatcher->addWatchedService(owner);
}

QDBusObjectPath DBusExport::createInstance(const QString& owner)
{
    return adoptCreated(QStringLiteral("/RodiZudedi/Instances/%1").arg(m_nextCreated++),
                        new RodiZudediObject(*this, std::make_unique<RodiZudedi>(m_st, false)), owner);
}

QDBusObjectPath DBusExport::createIni(const QString& owner)
{
    return adoptCreated(QStringLiteral("/RodiZudedi/INI/I%1").arg(m_nextCreated++), new IniObject(*this), owner);
}

// An object a client created: on the bus under path, freed by Release or when owner leaves.
QDBusObjectPath DBusExport::adoptCreated(const QString& path, ExportedObject* object, const QString& owner)
{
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
            unregisterPath(it->first);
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
            unregisterPath(it->first);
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
        m_connection, service, path, [this](DBusMessenger* gone, const QString& why) { messengerGone(gone, why); },
        this, withSession);
    m->setOnFailure([this](DBusMessenger* failed, const QString& why) { messengerFailed(failed, why); });
    m_messenger = m;
    m_st.rodi().setExtCourel(m);
}

void DBusExport::attachHost(const QString& service, const QDBusObjectPath& path, bool withSession)
{
    if (service.isEmpty() || path.path().isEmpty() || path.path() == QLatin1String("/"))
        throw RunTimeError(424, QStringLiteral("Object required"));
    detachHost(service, path);
    auto* host = new DBusMessenger(
        m_connection, service, path, [this](DBusMessenger* gone, const QString& why) { hostGone(gone, why); }, this,
        withSession);
    host->setOnFailure([this](DBusMessenger* failed, const QString& why) { messengerFailed(failed, why); });
    m_hosts.push_back(host);
}

void DBusExport::detachHost(const QString& service, const QDBusObjectPath& path)
{
    for (auto it = m_hosts.begin(); it != m_hosts.end(); ++it) {
        if ((*it)->service() == service && (*it)->path() == path) {
            (*it)->deleteLater();
            m_hosts.erase(it);
            return;
        }
    }
}

void DBusExport::hostGone(DBusMessenger* host, const QString& why)
{
    const auto it = std::find(m_hosts.begin(), m_hosts.end(), host);
    if (it == m_hosts.end())
        return;
    m_hosts.erase(it);
    host->deleteLater();
    const QString name = host->service() + QLatin1Char(' ') + host->path().path();
    try {
        m_st.rodi().OptionalMsgBox(QStringLiteral("Получатель событий %1 отключён: %2").arg(name, why), QString(), 11,
                                   0, QStringLiteral("Messenger %1 dropped: %2").arg(name, why));
    } catch (...) {
        // The report itself failed: nothing is left to tell it with.
    }
}

void DBusExport::messengerFailed(DBusMessenger* messenger, const QString& why)
{
    const QString name = messenger->service() + QLatin1Char(' ') + messenger->path().path();
    try {
        m_st.rodi().OptionalMsgBox(QStringLiteral("Получатель событий %1 не принял событие: %2").arg(name, why),
                                   QString(), 11, 0, QStringLiteral("Messenger %1 failed: %2").arg(name, why));
    } catch (...) {
        // The report itself failed: nothing is left to tell it with.
    }
}

QString DBusExport::messengerService() const
{
    // Both conditions are needed: the station may have been given another messenger since, and
    // then the answer is an empty name.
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
        m_st.rodi().OptionalMsgBox(QStringLiteral("Получатель событий %1 отключён: %2").arg(name, why), QString(), 11,
                                   0, QStringLiteral("Messenger %1 dropped: %2").arg(name, why));
    } catch (...) {
        // The report itself failed: nothing is left to tell it with.
    }
}

}  // namespace nelk
