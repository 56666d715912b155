#pragma once

#include "automation/dbus/DBusExport.h"
#include "automation/dbus/ExportedObject.h"

#include <QStringList>

#include <memory>

namespace nelk {

// Declarations are enough here because shared_ptr and weak_ptr can be named and held for
// incomplete types; code that looks inside these objects needs the full headers.
class User;
class Users;
class Sessions;
class Connection;

// org.nelk.UserData at /RodiZudedi/UserData. CurrentUserSettings hands back every field but
// the password, which only User.UserPassword reads.
class UserDataObject : public ExportedObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.nelk.UserData")
    Q_PROPERTY(QDBusObjectPath Users READ Users)
    Q_PROPERTY(QDBusObjectPath CurrentUser READ CurrentUser WRITE setCurrentUser)

public:
    explicit UserDataObject(DBusExport& exporter) : ExportedObject(exporter) {}

    // Within this class the plain name Users means this method and hides the collection class,
    // which must be written nelk::Users here.
    QDBusObjectPath Users() const;
    QDBusObjectPath CurrentUser();
    // A property write has no result value; AssignCurrentUser is the way in that answers with a
    // bool, and it takes an ID and a name instead of a path.
    void setCurrentUser(const QDBusObjectPath& user);

public Q_SLOTS:
    bool LoadUsers();
    bool SaveUsers();
    bool AssignCurrentUser(qint16 ID, const QString& UserName, bool DisableMessages);
    // The password comes before the folder here, but after it in UsersObject::AddNewUser. Both
    // calls have the signature "nssss", so swapped strings pass D-Bus type checking unnoticed.
    bool Add(qint16 ID, const QString& UserName, const QString& UserPassword, const QString& UserFolder,
             const QString& Phone);
    bool Delete(qint16 UserID);
    // Takes no input; the reply is "bnsss": the bool, then ID, name, folder and phone.
    bool CurrentUserSettings(qint16& UserID, QString& UserName, QString& UserFolder, QString& Phone);
};

// org.nelk.Users at /RodiZudedi/UserData/Users: the collection (Count, Item, List of paths).
class UsersObject : public ExportedObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.nelk.Users")
    Q_PROPERTY(qint32 Count READ Count)
    Q_PROPERTY(QString Folder READ Folder WRITE setFolder)
    Q_PROPERTY(bool ChangesExist READ ChangesExist)
    Q_PROPERTY(QDBusObjectPath Parent READ Parent)
    Q_PROPERTY(QDBusObjectPath CurrentUser READ CurrentUser)

public:
    explicit UsersObject(DBusExport& exporter) : ExportedObject(exporter) {}

    qint32 Count();
    QString Folder();
    void setFolder(const QString& folder);
    bool ChangesExist();
    QDBusObjectPath Parent() const;
    QDBusObjectPath CurrentUser();

public Q_SLOTS:
    // NewUser "/" adds a new user; Test only tries (the path then names a user outside the list).
    QDBusObjectPath Add(const QDBusObjectPath& NewUser, const QString& sKey, bool Test);
    // D-Bus has no in-out arguments, hence the separate Out parameters, which must stay behind the
    // inputs for Qt to accept the slot. Input is "nssss" and the reply "bnss".
    bool AddNewUser(qint16 ID, const QString& UserName, const QString& UserFolder, const QString& UserPassword,
                    const QString& Phone, qint16& IDOut, QString& UserNameOut, QString& UserFolderOut);
    // The variant gives one signature, "v", whether the client sends a number or a string; the
    // value itself is reached through variant().
    QDBusObjectPath Item(const QDBusVariant& vntIndexKey);
    QList<QDBusObjectPath> List();
    void Remove(const QDBusVariant& vntIndexKey);
    qint16 Index(const QDBusObjectPath& UserToIndex);
    // The type of a property depends on its name, so the value travels in a variant to keep the
    // signature fixed.
    QDBusVariant Properties(qint16 UserID, const QString& PropertyName);
    void SetProperties(qint16 UserID, const QString& PropertyName, const QDBusVariant& value);
    // D-Bus does not allow an empty object path, so a default-constructed QDBusObjectPath cannot
    // be sent as a "no such user" reply.
    QDBusObjectPath GetUserFromID(qint16 ID);
    QDBusObjectPath GetUserFromName(const QString& UserName);
    bool SelectUsers();
    bool GetUser();

protected:
    void exportChildren() override { m_export.exportUsers(); }

private:
    // The shared_ptr keeps the collection alive for as long as the caller holds it; the class has
    // no field for it.
    std::shared_ptr<nelk::Users> users() const;
};

// org.nelk.User: one user, under a handle that stays when his ID changes.
class UserObject : public ExportedObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.nelk.User")
    Q_PROPERTY(qint16 ID READ ID WRITE setID)
    Q_PROPERTY(QString UserName READ UserName WRITE setUserName)
    Q_PROPERTY(QString UserPassword READ UserPassword WRITE setUserPassword)
    Q_PROPERTY(QString Phone READ Phone WRITE setPhone)
    Q_PROPERTY(QString UserFolder READ UserFolder WRITE setUserFolder)
    Q_PROPERTY(QString UserFolderFullPath READ UserFolderFullPath)
    Q_PROPERTY(QDBusObjectPath Parent READ Parent)
    Q_PROPERTY(bool SendFlag READ SendFlag WRITE setSendFlag)
    Q_PROPERTY(bool ReceiveFlag READ ReceiveFlag WRITE setReceiveFlag)
    Q_PROPERTY(bool CallBackFlag READ CallBackFlag WRITE setCallBackFlag)
    Q_PROPERTY(bool ExitFlag READ ExitFlag WRITE setExitFlag)
    Q_PROPERTY(QString CallBackPhone READ CallBackPhone WRITE setCallBackPhone)
    Q_PROPERTY(QDBusObjectPath Sessions READ Sessions)

public:
    UserObject(DBusExport& exporter, Resolver<User> user) : ExportedObject(exporter), m_user(std::move(user)) {}

    qint16 ID();
    // Clients that kept the object path still reach this user after the change, while the old
    // number no longer identifies him.
    void setID(qint16 id);
    QString UserName();
    void setUserName(const QString& name);
    QString UserPassword();
    void setUserPassword(const QString& password);
    QString Phone();
    void setPhone(const QString& phone);
    QString UserFolder();
    void setUserFolder(const QString& folder);
    QString UserFolderFullPath();
    QDBusObjectPath Parent();
    bool SendFlag();
    void setSendFlag(bool on);
    bool ReceiveFlag();
    void setReceiveFlag(bool on);
    bool CallBackFlag();
    void setCallBackFlag(bool on);
    bool ExitFlag();
    void setExitFlag(bool on);
    QString CallBackPhone();
    void setCallBackPhone(const QString& phone);
    // Reads the sessions from the folders again, as every read of User.Sessions does.
    QDBusObjectPath Sessions();

public Q_SLOTS:
    QDBusVariant Properties(const QString& PropertyName);
    void SetProperties(const QString& PropertyName, const QDBusVariant& value);
    // Four bools in a row ("bbbb"), so only their order tells them apart. The parameter ExitFlag
    // hides the method of that name inside the body.
    void Ring(bool SndFlag, bool RcvFlag, bool ClBkFlag, bool ExitFlag);
    // Replies "nas": the number, then the paths as a string list.
    qint16 FilesToSend(bool FullPath, QStringList& PathArray);
    bool AddToSend(const QStringList& PathArray, bool Move, bool WithoutQuestions);
    bool SelectFilesInOutbox();
    bool GetFilesProperties();
    QDBusVariant CurrentFileProperties(qint32 CurrentProperty);

protected:
    // Readable one by one (User.UserPassword), never in a listing of every property.
    QStringList hiddenInGetAll() const override { return {QStringLiteral("UserPassword")}; }

private:
    std::shared_ptr<User> user() const;
    Resolver<User> m_user;
};

// org.nelk.Sessions at <user>/Sessions: the list of the user's last read of User.Sessions
// (read once when none was made yet).
class SessionsObject : public ExportedObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.nelk.Sessions")
    Q_PROPERTY(qint32 Count READ Count)
    Q_PROPERTY(QDBusObjectPath CurrentConnection READ CurrentConnection)
    Q_PROPERTY(QDBusObjectPath Parent READ Parent)

public:
    SessionsObject(DBusExport& exporter, Resolver<User> user) : ExportedObject(exporter), m_user(std::move(user)) {}

    // Works on the list already read, so a client that wants sessions added since then reads
    // User.Sessions first.
    qint32 Count();
    QDBusObjectPath CurrentConnection();
    QDBusObjectPath Parent();

public Q_SLOTS:
    QDBusObjectPath Item(const QDBusVariant& vntIndexKey);
    QList<QDBusObjectPath> List();
    qint16 Index(const QDBusObjectPath& CNToIndex);
    // D-Bus has no date type, so dates cross as plain doubles, here as in DateConn.
    QDBusObjectPath GetConnectionFromDate(double dDate);
    void RefreshEnum(const QDBusObjectPath& vData);
    // A session name or a list of them.
    void Remove(const QDBusVariant& vnIDKey);
    bool Clear();
    bool SelectConnections();
    // Replies "bdasas". The two string lists have the same type, so clients depend on received
    // files coming before sent ones.
    bool GetConnection(double& DataConnection, QStringList& FilesArrReceived, QStringList& FilesArrSended);

protected:
    void exportChildren() override;

private:
    std::shared_ptr<nelk::Sessions> sessions() const;
    Resolver<User> m_user;
};

// org.nelk.Connection: one session, or the call in progress.
class ConnectionObject : public ExportedObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.nelk.Connection")
    Q_PROPERTY(QDBusObjectPath Parent READ Parent)
    Q_PROPERTY(qint16 Index READ Index)
    Q_PROPERTY(QString IDConn READ IDConn)
    Q_PROPERTY(double DateConn READ DateConn)
    Q_PROPERTY(QString TimeConn READ TimeConn)
    Q_PROPERTY(qint32 Status READ Status)
    Q_PROPERTY(qint32 WaitTime READ WaitTime)
    Q_PROPERTY(bool CurrentRunTimeIsNew READ CurrentRunTimeIsNew WRITE setCurrentRunTimeIsNew)

public:
    ConnectionObject(DBusExport& exporter, Resolver<Connection> connection)
        : ExportedObject(exporter), m_connection(std::move(connection))
    {}

    QDBusObjectPath Parent();
    qint16 Index();
    QString IDConn();
    double DateConn();
    QString TimeConn();
    qint32 Status();
    qint32 WaitTime();
    bool CurrentRunTimeIsNew();
    // The one writable property of this interface; the others have no WRITE part, so clients
    // cannot set them.
    void setCurrentRunTimeIsNew(bool on);

public Q_SLOTS:
    // "" moves the whole OutBox; one path or a list (which comes back as one empty entry).
    bool TakeAwaySended(const QDBusVariant& PathArray, QDBusVariant& PathArrayOut);
    qint16 FilesReceived(bool FullPath, QStringList& PathArray);
    qint16 FilesSended(bool FullPath, QStringList& PathArray);
    bool SelectFiles(qint32 Location);
    bool GetFilesProperties();
    QDBusVariant CurrentFileProperties(qint32 CurrentProperty);

private:
    std::shared_ptr<nelk::Connection> connection() const;
    Resolver<nelk::Connection> m_connection;
};

}  // namespace nelk
