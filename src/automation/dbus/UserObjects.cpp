#include "automation/dbus/UserObjects.h"

#include "automation/OleDate.h"
#include "automation/dbus/DBusExport.h"
#include "automation/dbus/RodiZudediObject.h"
#include "link/Station.h"
#include "platform/RunTimeError.h"
#include "store/Connection.h"
#include "store/Sessions.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"

namespace nelk {

namespace {

// Shared by UserDataObject::Users and UserObject::Parent, so both name the list by the same path.
const QString kUsersPath = QStringLiteral("/RodiZudedi/UserData/Users");
const QString kPasswordName = QStringLiteral("UserPassword");

// Marked noreturn because callers use it as the failing branch of a null check and go on to use
// the pointer after it.
[[noreturn]] void objectGone()
{
    throw RunTimeError(91, QStringLiteral("Object variable or With block variable not set"));
}

// Properties by name read every field but the password: that one only User.UserPassword gives.
void refusePasswordByName(const QString& name)
{
    // Trimmed before comparing, so " UserPassword " with blanks around it is refused like the bare
    // name, with error 70.
    if (name.trimmed() == kPasswordName)
        throw RunTimeError(70, QStringLiteral("Permission denied: the password is read through User.UserPassword"));
}

// Keeps the order of the items and gives one path per item; an empty list gives an empty result.
// It takes any container whose items pathOf accepts.
QList<QDBusObjectPath> pathsOf(DBusExport& exporter, const auto& items)
{
    QList<QDBusObjectPath> paths;
    for (const auto& item : items)
        paths.append(exporter.pathOf(item));
    return paths;
}

}  // namespace

// UserData ----------------------------------------------------------------------------------

QDBusObjectPath UserDataObject::Users() const
{
    return QDBusObjectPath(kUsersPath);
}

QDBusObjectPath UserDataObject::CurrentUser()
{
    return guard<QDBusObjectPath>([&] { return m_export.pathOf(station().userData().CurrentUser()); }, noObject());
}

void UserDataObject::setCurrentUser(const QDBusObjectPath& user)
{
    guard([&] {
        // The path "/" stands for no user and passes a null pointer on to the store. Any other
        // path that m_export cannot resolve is an error, so a mistyped path is not taken for "no
        // user".
        std::shared_ptr<User> u = m_export.userAt(user);
        if (!u && user.path() != QLatin1String("/"))
            throw RunTimeError(424, QStringLiteral("Object required"));
        station().userData().setCurrentUser(std::move(u));
    });
}

bool UserDataObject::LoadUsers()
{
    return guard<bool>([&] { return station().userData().LoadUsers(); });
}

bool UserDataObject::SaveUsers()
{
    return guard<bool>([&] { return station().userData().SaveUsers(); });
}

bool UserDataObject::AssignCurrentUser(qint16 ID, const QString& UserName, bool DisableMessages)
{
    return guard<bool>([&] { return station().userData().AssignCurrentUser(ID, UserName, DisableMessages); });
}

bool UserDataObject::Add(qint16 ID, const QString& UserName, const QString& UserPassword, const QString& UserFolder,
                         const QString& Phone)
{
    return guard<bool>([&] { return station().userData().Add(ID, UserName, UserPassword, UserFolder, Phone); });
}

bool UserDataObject::Delete(qint16 UserID)
{
    return guard<bool>([&] { return station().userData().Delete(UserID); });
}

bool UserDataObject::CurrentUserSettings(qint16& UserID, QString& UserName, QString& UserFolder, QString& Phone)
{
    // Set before the call so that the ID reads 0 if the store throws before it writes one.
    UserID = 0;
    return guard<bool>([&] {
        // The store's member fills in a password too; it lands in this local and is dropped, so
        // the reply carries only the ID, name, folder and phone.
        QString password;
        return station().userData().CurrentUserSettings(UserID, UserName, password, UserFolder, Phone);
    });
}

// Users ---------------------------------------------------------------------------------------

std::shared_ptr<nelk::Users> UsersObject::users() const
{
    // Fetched from the user data on each call, so this object does not hold on to a list of its
    // own.
    return station().userData().Users();
}

qint32 UsersObject::Count()
{
    return guard<qint32>([&] { return users()->Count(); });
}

QString UsersObject::Folder()
{
    return guard<QString>([&] { return users()->Folder(); });
}

void UsersObject::setFolder(const QString& folder)
{
    guard([&] { users()->setFolder(folder); });
}

bool UsersObject::ChangesExist()
{
    return guard<bool>([&] { return users()->ChangesExist(); });
}

QDBusObjectPath UsersObject::Parent() const
{
    return QDBusObjectPath(QStringLiteral("/RodiZudedi/UserData"));
}

QDBusObjectPath UsersObject::CurrentUser()
{
    return guard<QDBusObjectPath>([&] { return m_export.pathOf(users()->CurrentUser()); }, noObject());
}

QDBusObjectPath UsersObject::Add(const QDBusObjectPath& NewUser, const QString& sKey, bool Test)
{
    return guard<QDBusObjectPath>(
        [&] {
            // As in setCurrentUser, "/" means that no user is given and null goes on to the list,
            // while an unknown path gives error 424 before the list is touched.
            std::shared_ptr<User> given = m_export.userAt(NewUser);
            if (!given && NewUser.path() != QLatin1String("/"))
                throw RunTimeError(424, QStringLiteral("Object required"));
            return m_export.pathOf(users()->Add(std::move(given), sKey, Test));
        },
        noObject());
}

bool UsersObject::AddNewUser(qint16 ID, const QString& UserName, const QString& UserFolder, const QString& UserPassword,
                             const QString& Phone, qint16& IDOut, QString& UserNameOut, QString& UserFolderOut)
{
    IDOut = ID;
    UserNameOut = UserName;
    UserFolderOut = UserFolder;
    return guard<bool>([&] { return users()->AddNewUser(IDOut, UserNameOut, UserFolderOut, UserPassword, Phone); });
}

QDBusObjectPath UsersObject::Item(const QDBusVariant& vntIndexKey)
{
    return guard<QDBusObjectPath>([&] { return m_export.pathOf(users()->Item(indexOrKey(vntIndexKey))); }, noObject());
}

QList<QDBusObjectPath> UsersObject::List()
{
    return guard<QList<QDBusObjectPath>>([&] { return pathsOf(m_export, users()->list()); });
}

void UsersObject::Remove(const QDBusVariant& vntIndexKey)
{
    guard([&] {
        const QVariant at = indexOrKey(vntIndexKey);
        // The collection lets a position below 1 pass unnoticed; a client is told.
        if (at.typeId() != QMetaType::QString && (at.toInt() < 1 || at.toInt() > users()->Count()))
            throw RunTimeError(9, QStringLiteral("Subscript out of range"));
        users()->Remove(at);
    });
}

qint16 UsersObject::Index(const QDBusObjectPath& UserToIndex)
{
    // The temporary shared pointer lives until the whole expression ends, so the bare pointer
    // stays valid during Index. A path that does not resolve arrives there as null.
    return guard<qint16>([&] { return users()->Index(m_export.userAt(UserToIndex).get()); });
}

QDBusVariant UsersObject::Properties(qint16 UserID, const QString& PropertyName)
{
    return guard<QDBusVariant>([&] {
        // Comes before the lookup, so a refused name never reaches the list.
        refusePasswordByName(PropertyName);
        return toDBusVariant(users()->Properties(UserID, PropertyName));
    });
}

void UsersObject::SetProperties(qint16 UserID, const QString& PropertyName, const QDBusVariant& value)
{
    guard([&] { users()->setProperties(UserID, PropertyName, fromDBusVariant(value)); });
}

QDBusObjectPath UsersObject::GetUserFromID(qint16 ID)
{
    return guard<QDBusObjectPath>([&] { return m_export.pathOf(users()->GetUserFromID(ID)); }, noObject());
}

QDBusObjectPath UsersObject::GetUserFromName(const QString& UserName)
{
    return guard<QDBusObjectPath>([&] { return m_export.pathOf(users()->GetUserFromName(UserName)); }, noObject());
}

bool UsersObject::SelectUsers()
{
    return guard<bool>([&] { return users()->SelectUsers(); });
}

bool UsersObject::GetUser()
{
    return guard<bool>([&] { return users()->GetUser(); });
}

// User ----------------------------------------------------------------------------------------

std::shared_ptr<User> UserObject::user() const
{
    std::shared_ptr<User> u = m_user();
    if (!u)
        objectGone();
    return u;
}

qint16 UserObject::ID()
{
    return guard<qint16>([&] { return user()->ID(); });
}

void UserObject::setID(qint16 id)
{
    guard([&] { user()->setID(id); });
}

QString UserObject::UserName()
{
    return guard<QString>([&] { return user()->UserName(); });
}

void UserObject::setUserName(const QString& name)
{
    guard([&] { user()->setUserName(name); });
}

QString UserObject::UserPassword()
{
    return guard<QString>([&] { return user()->UserPassword(); });
}

void UserObject::setUserPassword(const QString& password)
{
    guard([&] { user()->setUserPassword(password); });
}

QString UserObject::Phone()
{
    return guard<QString>([&] { return user()->Phone(); });
}

void UserObject::setPhone(const QString& phone)
{
    guard([&] { user()->setPhone(phone); });
}

QString UserObject::UserFolder()
{
    return guard<QString>([&] { return user()->UserFolder(); });
}

void UserObject::setUserFolder(const QString& folder)
{
    guard([&] { user()->setUserFolder(folder); });
}

QString UserObject::UserFolderFullPath()
{
    return guard<QString>([&] { return user()->UserFolderFullPath(); });
}

QDBusObjectPath UserObject::Parent()
{
    // The user's Parent() is only tested for null: a user in a list answers with the fixed path of
    // Users, one without a parent with noObject().
    return guard<QDBusObjectPath>([&] { return user()->Parent() ? QDBusObjectPath(kUsersPath) : noObject(); },
                                  noObject());
}

bool UserObject::SendFlag()
{
    // SendFlag and the other flags below, like CallBackPhone, are plain data fields of User, so
    // writing them runs no setter code there.
    return guard<bool>([&] { return user()->SendFlag; });
}

void UserObject::setSendFlag(bool on)
{
    guard([&] { user()->SendFlag = on; });
}

bool UserObject::ReceiveFlag()
{
    return guard<bool>([&] { return user()->ReceiveFlag; });
}

void UserObject::setReceiveFlag(bool on)
{
    guard([&] { user()->ReceiveFlag = on; });
}

bool UserObject::CallBackFlag()
{
    return guard<bool>([&] { return user()->CallBackFlag; });
}

void UserObject::setCallBackFlag(bool on)
{
    guard([&] { user()->CallBackFlag = on; });
}

bool UserObject::ExitFlag()
{
    return guard<bool>([&] { return user()->ExitFlag; });
}

void UserObject::setExitFlag(bool on)
{
    guard([&] { user()->ExitFlag = on; });
}

QString UserObject::CallBackPhone()
{
    return guard<QString>([&] { return user()->CallBackPhone; });
}

void UserObject::setCallBackPhone(const QString& phone)
{
    guard([&] { user()->CallBackPhone = phone; });
}

QDBusObjectPath UserObject::Sessions()
{
    return guard<QDBusObjectPath>(
        [&] {
            const std::shared_ptr<User> u = user();
            // Called for its effect, with the result dropped. The SessionsObject at the returned
            // path then looks at lastSessions() first and calls Sessions() itself only when that
            // is null.
            u->Sessions();
            // The sessions path is the user's own path with "/Sessions" added;
            // ConnectionObject::Parent builds the same one, so the two must change together.
            return QDBusObjectPath(m_export.pathOf(u).path() + QStringLiteral("/Sessions"));
        },
        noObject());
}

QDBusVariant UserObject::Properties(const QString& PropertyName)
{
    return guard<QDBusVariant>([&] {
        refusePasswordByName(PropertyName);
        return toDBusVariant(user()->Properties(PropertyName));
    });
}

void UserObject::SetProperties(const QString& PropertyName, const QDBusVariant& value)
{
    guard([&] { user()->setProperties(PropertyName, fromDBusVariant(value)); });
}

void UserObject::Ring(bool SndFlag, bool RcvFlag, bool ClBkFlag, bool ExitFlag)
{
    guard([&] {
        checkLineFree(station(), true);
        user()->Ring(SndFlag, RcvFlag, ClBkFlag, ExitFlag);
    });
}

qint16 UserObject::FilesToSend(bool FullPath, QStringList& PathArray)
{
    // The list is filled through the pointer and goes out after the return value. The store's
    // member takes its arguments in the opposite order to the D-Bus call.
    return guard<qint16>([&] { return user()->FilesToSend(&PathArray, FullPath); });
}

bool UserObject::AddToSend(const QStringList& PathArray, bool Move, bool WithoutQuestions)
{
    return guard<bool>([&] { return user()->AddToSend(PathArray, Move, WithoutQuestions); });
}

bool UserObject::SelectFilesInOutbox()
{
    return guard<bool>([&] { return user()->SelectFilesInOutbox(); });
}

bool UserObject::GetFilesProperties()
{
    return guard<bool>([&] { return user()->GetFilesProperties(); });
}

QDBusVariant UserObject::CurrentFileProperties(qint32 CurrentProperty)
{
    return guard<QDBusVariant>([&] { return toDBusVariant(user()->CurrentFileProperties(CurrentProperty)); });
}

// Sessions ------------------------------------------------------------------------------------

std::shared_ptr<nelk::Sessions> SessionsObject::sessions() const
{
    const std::shared_ptr<User> u = m_user();
    if (!u)
        objectGone();
    std::shared_ptr<nelk::Sessions> list = u->lastSessions();
    return list ? list : u->Sessions();
}

void SessionsObject::exportChildren()
{
    // Its connections live under /RodiZudedi/Connections: they get their paths here.
    try {
        for (const auto& c : sessions()->list())
            m_export.pathOf(c);
    } catch (...) {
        // The sessions' objects are a convenience; the list answers without them.
    }
}

qint32 SessionsObject::Count()
{
    return guard<qint32>([&] { return sessions()->Count(); });
}

QDBusObjectPath SessionsObject::CurrentConnection()
{
    return guard<QDBusObjectPath>([&] { return m_export.pathOf(sessions()->CurrentConnection()); }, noObject());
}

QDBusObjectPath SessionsObject::Parent()
{
    return guard<QDBusObjectPath>([&] { return m_export.pathOf(m_user()); }, noObject());
}

QDBusObjectPath SessionsObject::Item(const QDBusVariant& vntIndexKey)
{
    return guard<QDBusObjectPath>([&] { return m_export.pathOf(sessions()->Item(indexOrKey(vntIndexKey))); },
                                  noObject());
}

QList<QDBusObjectPath> SessionsObject::List()
{
    return guard<QList<QDBusObjectPath>>([&] { return pathsOf(m_export, sessions()->list()); });
}

qint16 SessionsObject::Index(const QDBusObjectPath& CNToIndex)
{
    return guard<qint16>([&] { return sessions()->Index(m_export.connectionAt(CNToIndex).get()); });
}

QDBusObjectPath SessionsObject::GetConnectionFromDate(double dDate)
{
    // The date arrives as an OLE date, in days from 30 December 1899 with the time as the
    // fraction: 2.5 is noon on 1 January 1900.
    return guard<QDBusObjectPath>(
        [&] { return m_export.pathOf(sessions()->GetConnectionFromDate(fromOleDate(dDate))); }, noObject());
}

void SessionsObject::RefreshEnum(const QDBusObjectPath& vData)
{
    guard([&] {
        // The shared pointer is held in a local so the user outlives the RefreshEnum call, which
        // takes a bare pointer. Unlike setCurrentUser, "/" gets no special treatment: whatever
        // does not resolve to a user gives error 424.
        const std::shared_ptr<User> u = m_export.userAt(vData);
        if (!u)
            throw RunTimeError(424, QStringLiteral("Object required"));
        sessions()->RefreshEnum(u.get());
    });
}

void SessionsObject::Remove(const QDBusVariant& vnIDKey)
{
    guard([&] {
        const QVariant names = fromDBusVariant(vnIDKey);
        // Text is tested first because a QString also converts to QStringList and would otherwise
        // take the list branch. "A" goes to the single-name overload, a list of "A" and "B" to the
        // list one, and a value that is neither gives error 13.
        if (names.metaType().id() == QMetaType::QString)
            sessions()->Remove(names.toString());
        else if (names.canConvert<QStringList>())
            sessions()->Remove(names.toStringList());
        else
            throw RunTimeError(13, QStringLiteral("Type mismatch"));
    });
}

bool SessionsObject::Clear()
{
    return guard<bool>([&] { return sessions()->Clear(); });
}

bool SessionsObject::SelectConnections()
{
    return guard<bool>([&] { return sessions()->SelectConnections(); });
}

bool SessionsObject::GetConnection(double& DataConnection, QStringList& FilesArrReceived, QStringList& FilesArrSended)
{
    DataConnection = 0;
    return guard<bool>([&] {
        // The collection shows a message box for this one; a client gets the error instead.
        if (!station().selection().CurrentConnection)
            throw RunTimeError(91, QStringLiteral("Object variable or With block variable not set: "
                                                  "no session selected (SelectConnections), or past the last"));
        QDateTime date;
        const bool ok = sessions()->GetConnection(&date, &FilesArrReceived, &FilesArrSended);
        if (ok)
            DataConnection = toOleDate(date);
        return ok;
    });
}

// Connection ----------------------------------------------------------------------------------

std::shared_ptr<nelk::Connection> ConnectionObject::connection() const
{
    std::shared_ptr<nelk::Connection> c = m_connection();
    if (!c)
        objectGone();
    return c;
}

QDBusObjectPath ConnectionObject::Parent()
{
    return guard<QDBusObjectPath>(
        [&] {
            // The connection knows its user by a bare pointer, so shared_from_this supplies the
            // shared one that pathOf takes. A connection with no user has no parent path.
            User* u = connection()->user();
            return u ? QDBusObjectPath(m_export.pathOf(u->shared_from_this()).path() + QStringLiteral("/Sessions"))
                     : noObject();
        },
        noObject());
}

qint16 ConnectionObject::Index()
{
    return guard<qint16>([&] { return connection()->Index(); });
}

QString ConnectionObject::IDConn()
{
    return guard<QString>([&] { return connection()->IDConn(); });
}

double ConnectionObject::DateConn()
{
    // Converted to days from 30 December 1899, the form GetConnectionFromDate takes, so a client
    // can pass the value back there.
    return guard<double>([&] { return toOleDate(connection()->DateConn()); });
}

QString ConnectionObject::TimeConn()
{
    return guard<QString>([&] { return connection()->TimeConn(); });
}

qint32 ConnectionObject::Status()
{
    return guard<qint32>([&] { return connection()->Status; });
}

qint32 ConnectionObject::WaitTime()
{
    return guard<qint32>([&] { return connection()->WaitTime; });
}

bool ConnectionObject::CurrentRunTimeIsNew()
{
    return guard<bool>([&] { return connection()->CurrentRunTimeIsNew; });
}

void ConnectionObject::setCurrentRunTimeIsNew(bool on)
{
    guard([&] { connection()->CurrentRunTimeIsNew = on; });
}

bool ConnectionObject::TakeAwaySended(const QDBusVariant& PathArray, QDBusVariant& PathArrayOut)
{
    // Echoes the argument first, so the output is a valid variant on the branches that do not set
    // it and when the call throws.
    PathArrayOut = PathArray;
    return guard<bool>([&] {
        const QVariant paths = fromDBusVariant(PathArray);
        if (paths.metaType().id() == QMetaType::QString) {
            const QString path = paths.toString();
            // An empty text stands for a missing argument and picks the overload without a path;
            // other text is taken as one path. In both cases PathArrayOut stays as it was given.
            return path.isEmpty() ? connection()->TakeAwaySended() : connection()->TakeAwaySended(path);
        }
        if (!paths.canConvert<QStringList>())
            throw RunTimeError(13, QStringLiteral("Type mismatch"));
        // A local copy that the member may change; it is returned to the client after the call,
        // whether the result is true or false.
        QStringList list = paths.toStringList();
        const bool ok = connection()->TakeAwaySended(list);
        PathArrayOut = QDBusVariant(QVariant::fromValue(list));
        return ok;
    });
}

qint16 ConnectionObject::FilesReceived(bool FullPath, QStringList& PathArray)
{
    return guard<qint16>([&] { return connection()->FilesReceived(&PathArray, FullPath); });
}

qint16 ConnectionObject::FilesSended(bool FullPath, QStringList& PathArray)
{
    return guard<qint16>([&] { return connection()->FilesSended(&PathArray, FullPath); });
}

bool ConnectionObject::SelectFiles(qint32 Location)
{
    return guard<bool>([&] { return connection()->SelectFiles(Location); });
}

bool ConnectionObject::GetFilesProperties()
{
    return guard<bool>([&] { return connection()->GetFilesProperties(); });
}

QDBusVariant ConnectionObject::CurrentFileProperties(qint32 CurrentProperty)
{
    return guard<QDBusVariant>([&] { return toDBusVariant(connection()->CurrentFileProperties(CurrentProperty)); });
}

}  // namespace nelk
