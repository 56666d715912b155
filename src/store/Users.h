#pragma once

#include "store/UserData.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <memory>
#include <vector>

namespace nelk {

class StoreServices;
class User;

// The list of users, 1-based, each entry with an optional text key, in the order added; the
// users folder; the checks that keep IDs, names and folders unique; the user cursor.
class Users : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Folder READ Folder WRITE setFolder)
    Q_PROPERTY(bool ChangesExist READ ChangesExist)
    Q_PROPERTY(qint32 Count READ Count)

public:
    explicit Users(StoreServices& station, UserData* parent = nullptr);
    ~Users() override;

    // Adds a user (a new one when none is given) after giving it an ID, name and folder where
    // they are missing and checking them; empty on failure (reported). Test only tries.
    std::shared_ptr<User> Add(std::shared_ptr<User> NewUser = {}, const QString& sKey = QString(), bool Test = false);
    // Builds and adds a user; on success the final ID, name and folder come back.
    bool AddNewUser(qint16& ID, QString& UserName, QString& UserFolder, const QString& UserPassword = QString(),
                    const QString& Phone = QString());
    // A position (1-based) or a text key; an unknown one throws RunTimeError (9 or 5).
    std::shared_ptr<User> Item(const QVariant& vntIndexKey) const;
    qint32 Count() const { return qint32(m_entries.size()); }
    // A position of 1 or more, or a text key; anything else does nothing.
    Q_INVOKABLE void Remove(const QVariant& vntIndexKey);
    // The users in list order (NewEnum).
    std::vector<std::shared_ptr<User>> list() const;
    // Position of the first user of that name; 0 for none or one not in the list.
    qint16 Index(const User* UserToIndex) const;

    // A field of the user with that ID by name (exact, untrimmed); "ID" cannot be set here.
    Q_INVOKABLE QVariant Properties(qint16 UserID, const QString& PropertyName) const;
    Q_INVOKABLE void setProperties(qint16 UserID, const QString& PropertyName, const QVariant& value);
    std::shared_ptr<User> GetUserFromID(qint16 ID) const;
    // Exact comparison: letter case counts, nothing trimmed.
    std::shared_ptr<User> GetUserFromName(const QString& UserName) const;

    // The users folder, always ending with "/"; the program folder + "/Users/" when unset.
    QString Folder() const;
    // Moves the users folder; user folders stay where they are on disk.
    void setFolder(const QString& folder);
    bool ChangesExist() const { return m_changesExist; }
    UserData* Parent() const { return m_parent; }

    // User cursor: SelectUsers once, then GetUser until false, reading CurrentUser after each true.
    Q_INVOKABLE bool SelectUsers();
    Q_INVOKABLE bool GetUser();
    std::shared_ptr<User> CurrentUser() const { return m_cursor; }

    // The uniqueness and folder checks, each reporting its refusal.
    bool CheckUserID(qint16 ID);
    bool CheckUserName(qint16 ID, const QString& name);
    // The folder must be free, exist (created, asking first when messages are on) and hold
    // InBox, OutBox and Sent; on success path becomes its normalised full path.
    bool CheckUserFolder(qint16 ID, QString& path);

private:
    friend class User;
    friend class UserData;
    struct Entry {
        QString key;
        std::shared_ptr<User> user;
    };

    void prepareNewUser(User& user) const;
    void markChanged() { m_changesExist = true; }
    void clearEntries();
    void report(qint16 number, const QString& en, const QString& ru);
    bool askToCreate(const QString& path);
    int positionOf(const QVariant& vntIndexKey) const;

    StoreServices& m_st;
    QPointer<UserData> m_parent;
    std::vector<Entry> m_entries;
    QString m_folder;
    bool m_changesExist = false;
    std::shared_ptr<User> m_cursor;
};

}  // namespace nelk
