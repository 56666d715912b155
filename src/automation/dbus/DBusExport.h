#pragma once

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <set>
#include <vector>

class QDBusServiceWatcher;

namespace nelk {

class Station;
class User;
class Connection;
class Task;
class DBusMessenger;
class ExportedObject;
class RodiZudediObject;
class StationObject;

// The automation objects of one Station on the session bus. Start-up registers the fixed
// objects (/RodiZudedi with its UserData, Users, LogFile, Sheduler and Tasks) and claims the
// service name; users, sessions, tasks and connections get an object when a path to them is
// first handed out, under a handle of their own that outlives a change of ID. Instances and
// INI stores a client creates are freed by Release or when the client leaves the bus.
//
// Layout:
//   /RodiZudedi                          org.nelk.RodiZudedi (+ CreateInstance, CreateINI)
//   /RodiZudedi/Instances/N              a client's own RodiZudedi, forwarding to the first
//   /RodiZudedi/Station                  org.nelk.Station: the link at a glance (nelkctl status)
//   /RodiZudedi/UserData                 org.nelk.UserData
//   /RodiZudedi/UserData/Users           org.nelk.Users
//   /RodiZudedi/UserData/Users/UN        org.nelk.User, and .../UN/Sessions org.nelk.Sessions
//   /RodiZudedi/Connections/CN           org.nelk.Connection
//   /RodiZudedi/LogFile                  org.nelk.clsLog
//   /RodiZudedi/Sheduler                 org.nelk.Sheduler, .../Sheduler/Tasks org.nelk.Tasks
//   /RodiZudedi/Sheduler/Tasks/TN        org.nelk.Task
//   /RodiZudedi/INI/IN                   org.nelk.clsINI
class DBusExport : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kDefaultService = "org.nelk.NELK";
    // $NELK_DBUS_SERVICE, else org.nelk.NELK.
    static QString serviceName();
    // The session bus when its address is a local one; a TCP address is refused.
    static bool sessionBusAllowed(QString* why);
    // $NELK_DBUS_BUS=system: the system service's bus, where a policy file says who may call.
    static bool onSystemBus();

    DBusExport(Station& station, QDBusConnection connection);
    ~DBusExport() override;

    // Registers the fixed objects and claims the name. False with the reason when the bus is
    // not there or the name is owned already (nothing stays registered then).
    bool start(const QString& service, QString* error);

    Station& station() const { return m_st; }
    QDBusConnection connection() const { return m_connection; }

    QDBusObjectPath pathOf(const std::shared_ptr<User>& user);
    QDBusObjectPath pathOf(const std::shared_ptr<Connection>& connection);
    QDBusObjectPath pathOf(const std::shared_ptr<Task>& task);
    // The object behind a path handed out earlier; empty for "/" and unknown paths.
    std::shared_ptr<User> userAt(const QDBusObjectPath& path) const;
    std::shared_ptr<Connection> connectionAt(const QDBusObjectPath& path) const;
    // Gives every user, every task a path now, so that introspection lists them.
    void exportUsers();
    void exportTasks();
    // The names of the objects right below a path, for introspection.
    QStringList childrenOf(const QString& path) const;

    // Objects a client creates: a path, freed by release() or when owner leaves the bus.
    QDBusObjectPath createInstance(const QString& owner);
    QDBusObjectPath createIni(const QString& owner);
    void release(ExportedObject* object);

    // The messenger: a (bus name, path) pair; an empty name clears it. withSession: it takes
    // the call's name as a fifth argument of RaisePassEvent.
    void setMessenger(const QString& service, const QDBusObjectPath& path, bool withSession = false);
    // A host of its own beside ExtCourel (a Courel instance): every status event goes to each
    // one attached, until it detaches or its name leaves the bus. A second attach of the same
    // (name, path) only updates it.
    void attachHost(const QString& service, const QDBusObjectPath& path, bool withSession);
    void detachHost(const QString& service, const QDBusObjectPath& path);
    QString messengerService() const;
    QDBusObjectPath messengerPath() const;

private:
    QDBusObjectPath adoptCreated(const QString& path, ExportedObject* object, const QString& owner);
    template <class T>
    struct Handles;
    struct Created {
        QString owner;
        ExportedObject* object;
    };

    void relayStatus(qint16 type, qint16 number, const QString& en, const QString& ru);
    void relayProgress();
    void relayTransferChanged();
    void ownerGone(const QString& owner);
    void messengerGone(DBusMessenger* messenger, const QString& why);
    void messengerFailed(DBusMessenger* messenger, const QString& why);
    void hostGone(DBusMessenger* host, const QString& why);
    bool registerObject(const QString& path, ExportedObject* object);
    void unregisterPath(const QString& path);
    void watchOwner(const QString& owner);

    Station& m_st;
    QDBusConnection m_connection;
    QString m_service;
    RodiZudediObject* m_root = nullptr;
    std::unique_ptr<Handles<User>> m_users;
    std::unique_ptr<Handles<Connection>> m_connections;
    std::unique_ptr<Handles<Task>> m_tasks;
    std::map<QString, Created> m_created;  // by path
    std::set<QString> m_paths;             // every object registered
    int m_nextCreated = 1;
    QDBusServiceWatcher* m_ownerWatcher = nullptr;
    DBusMessenger* m_messenger = nullptr;
    std::vector<DBusMessenger*> m_hosts;
    StationObject* m_stationObject = nullptr;
};

}  // namespace nelk
