#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace nelk {

class StoreServices;
class User;
class Users;

// The user database: the one Users list of the Station, USERS.ini in the users folder, and the
// user the client side works for. Created by the Station on first use; reads [Users]
// UsersFolder when created and writes it back (and saves unsaved changes) when destroyed.
class UserData : public QObject {
    Q_OBJECT
public:
    explicit UserData(StoreServices& station);
    ~UserData() override;

    // The list; created on first use with this UserData as its parent.
    std::shared_ptr<nelk::Users> Users();
    void setUsers(std::shared_ptr<nelk::Users> list);

    // The automation getter: with a user assigned, every read also writes his ID as
    // [Users] CurrentUser of NELK.ini, so the next start picks him again.
    std::shared_ptr<User> CurrentUser();
    // The same user without touching the settings file, for the link code's frequent checks.
    const std::shared_ptr<User>& currentUserPeek() const { return m_currentUser; }
    void setCurrentUser(std::shared_ptr<User> user);

    // Start-up: LoadUsers, then the user of [Users] CurrentUser becomes current again (quietly).
    bool startUp();

    Q_INVOKABLE bool LoadUsers();
    Q_INVOKABLE bool SaveUsers();
    // By ID when it is not 0 (the name is then ignored), else by the trimmed name.
    Q_INVOKABLE bool AssignCurrentUser(qint16 ID = 0, const QString& UserName = QString(),
                                       bool DisableMessages = false);
    Q_INVOKABLE bool Add(qint16 ID = 0, const QString& UserName = QString(), const QString& UserPassword = QString(),
                         const QString& UserFolder = QString(), const QString& Phone = QString());
    Q_INVOKABLE bool Delete(qint16 UserID);
    bool CurrentUserSettings(qint16& UserID, QString& UserName, QString& UserPassword, QString& UserFolder,
                             QString& Phone) const;

    // users folder + "USERS.ini"
    QString usersFile();
    void keepUsersFilePrivate(const QString& path);

    // True when USERS.ini is no longer what this list last read or wrote there: edited by hand
    // (or by another program) meanwhile. False when the list never read the file in its folder.
    bool usersFileChangedSinceRead();

private:
    void report(qint16 number, const QString& en, const QString& ru);
    void followCurrentUser();
    // What USERS.ini holds now, or an empty array when there is no such file.
    QByteArray usersFileFingerprint();
    void rememberUsersFile();

    StoreServices& m_st;
    // Sections of USERS.ini the last load could not take (an ID that is not a 16-bit number):
    // a save keeps them as they stand, so users are never lost by being rewritten.
    QStringList m_unloadedSections;
    std::shared_ptr<nelk::Users> m_users;
    std::shared_ptr<User> m_currentUser;
    // USERS.ini as the last load or save left it.
    QString m_knownFile;
    QByteArray m_knownFingerprint;
};

}  // namespace nelk
