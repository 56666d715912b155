#pragma once

#include "store/User.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <vector>

namespace nelk {

class StoreServices;
class Connection;

// One user's sessions, 1-based, found as the subfolders of his InBox and Sent, plus the
// sessions registered since. Session names and dates are converted here.
class Sessions : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint32 Count READ Count)

public:
    explicit Sessions(StoreServices& station);
    ~Sessions() override;

    // "yyyy.mm.dd hhmmss"; "" for a date that would not read back.
    static QString GetFolderNameFromDate(const QDateTime& date);
    // The date a session name stands for, or NoDate().
    // The name itself when no session folder of the user holds it, else the name with the
    // first free suffix "-2", "-3", ...
    static QString FreeFolderName(const QString& name, const QString& userFolder);
    static QDateTime GetDateFromFolderName(const QString& name);
    // The automation "no date": 1 = 31.12.1899 00:00:00.
    static QDateTime NoDate();
    // The display time of a session: the last eight characters of the date in the general
    // form "dd.MM.yyyy HH:mm:ss" (the date alone at midnight).
    static QString timeConnOf(const QDateTime& date);

    // A position (1-based) or a text key; an unknown one throws RunTimeError (9 or 5).
    std::shared_ptr<Connection> Item(const QVariant& vntIndexKey) const;
    qint32 Count() const { return qint32(entries().size()); }
    std::vector<std::shared_ptr<Connection>> list() const;
    qint16 Index(const Connection* CNToIndex) const;
    std::shared_ptr<Connection> GetConnectionFromDate(const QDateTime& dDate) const;
    User* Parent() const { return m_parent; }

    // Adds the sessions found on disk that the list does not hold yet.
    void RefreshEnum(User* vData);
    // Registers a session (a new one when none is given) and, with a user, creates its two
    // folders. A session whose name already has folders is not added. Returns it either way.
    std::shared_ptr<Connection> AddConnection(std::shared_ptr<Connection> connection = {},
                                              const QString& key = QString());
    // Deletes the folders of the named sessions, then refreshes.
    void Remove(const QString& vnIDKey);
    void Remove(const QStringList& vnIDKey);
    // Deletes every session folder of the user; true when Sent has no subfolder left.
    Q_INVOKABLE bool Clear();

    // Session cursor: SelectConnections once, then GetConnection until false.
    Q_INVOKABLE bool SelectConnections();
    bool GetConnection(QDateTime* DataConnection = nullptr, QStringList* FilesArrReceived = nullptr,
                       QStringList* FilesArrSended = nullptr);
    // The one reference of the whole program (Station::fileSelection).
    std::shared_ptr<Connection> CurrentConnection() const;
    void setCurrentConnection(std::shared_ptr<Connection> connection);

    // A session of the list is referenced from outside it (a call, a client); a list made to
    // be filled when read is not filled for it.
    bool sessionHeldElsewhere() const;
    // Sets the owner once the first fill is done.
    void attachUser(User* user) { m_parent = user; }
    // A list made for one call: its folders are read only when something looks at the list,
    // so a station with years of sessions on disk holds no more per call than its own.
    void fillWhenRead(User* user)
    {
        m_fillFrom = user;
        m_filled = false;
    }

private:
    friend class Connection;

    struct Entry {
        QString key;
        std::shared_ptr<Connection> connection;
    };

    bool holdsName(const QString& idConn) const;
    // The entries, read from the folders first if the list was made to be filled when read.
    std::vector<Entry>& entries() const;
    void removeWhere(const std::function<bool(const QString&)>& selects, bool firstOnly);

    StoreServices& m_st;
    QPointer<User> m_parent;
    mutable std::vector<Entry> m_entries;
    mutable QPointer<User> m_fillFrom;
    mutable bool m_filled = true;
};

}  // namespace nelk
