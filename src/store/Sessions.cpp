#include "store/Sessions.h"

#include "platform/Dialogs.h"
#include "platform/RunTimeError.h"
#include "platform/TimerService.h"
#include "store/Connection.h"
#include "store/FileLists.h"
#include "store/FileOps.h"
#include "store/FileSelection.h"
#include "store/Reporter.h"
#include "store/StoreServices.h"
#include "store/User.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>

// Every session of a user has two folders named after it, user folder + "/InBox/" + name for
// what was received and + "/Sent/" + name for what was sent. The list is rebuilt from those
// folders: InBox's in folder order, then the sessions that have only a Sent folder. A folder
// whose name is no session name still counts, with the no-date value as its date.

namespace nelk {

// A session name: "yyyy.mm.dd hhmmss", 17 characters, the moment the link was established.
QString Sessions::GetFolderNameFromDate(const QDateTime& date)
{
    if (!date.isValid())
        return {};
    const QString name = date.toString(QStringLiteral("yyyy.MM.dd HHmmss"));
    // Reading the name back catches dates that do not fit 17 characters, such as a negative year.
    // NoDate() also gives an empty name, since its text reads back as the marker.
    if (GetDateFromFolderName(name) == NoDate())
        return {};
    return name;
}

QString Sessions::FreeFolderName(const QString& name, const QString& userFolder)
{
    // Two calls within one second: the second session is the form with "-2", "-3", ...
    const auto taken = [&](const QString& candidate) {
        return QFileInfo::exists(userFolder + QStringLiteral("/Sent/") + candidate)
               || QFileInfo::exists(userFolder + QStringLiteral("/InBox/") + candidate);
    };
    if (!taken(name))
        return name;
    for (int n = 2;; ++n) {
        const QString candidate = name + QLatin1Char('-') + QString::number(n);
        if (!taken(candidate))
            return candidate;
    }
}

QDateTime Sessions::GetDateFromFolderName(const QString& folderName)
{
    QString name = folderName;
    // The suffix of a second session within the same second.
    if (name.size() > 18 && name.at(17) == QLatin1Char('-')) {
        bool number = false;
        name.mid(18).toUInt(&number);
        if (number)
            name.truncate(17);
    }
    if (name.size() != 17)
        return NoDate();
    const QString datePart = name.left(10);
    QString timePart = name.right(6);
    if (datePart.trimmed().size() != 10 || timePart.trimmed().size() != 6)
        return NoDate();
    timePart = timePart.left(2) + QLatin1Char(':') + timePart.mid(2, 2) + QLatin1Char(':') + timePart.right(2);
    const QDate date = QDate::fromString(datePart, QStringLiteral("yyyy.MM.dd"));
    const QTime time = QTime::fromString(timePart, QStringLiteral("HH:mm:ss"));
    if (!date.isValid() || !time.isValid())
        return NoDate();
    return QDateTime(date, time);
}

QDateTime Sessions::NoDate()
{
    return QDateTime(QDate(1899, 12, 31), QTime(0, 0, 0));
}

QString Sessions::timeConnOf(const QDateTime& date)
{
    // "05.03.2024 14:25:30" is cut to "14:25:30". At midnight the text is the date alone, so the
    // same cut gives ".03.2024".
    const QString general = date.time() == QTime(0, 0, 0) ? date.toString(QStringLiteral("dd.MM.yyyy"))
                                                          : date.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
    return general.right(8);
}

Sessions::Sessions(StoreServices& station) : m_st(station) {}

Sessions::~Sessions() = default;

std::shared_ptr<Connection> Sessions::Item(const QVariant& vntIndexKey) const
{
    if (vntIndexKey.typeId() == QMetaType::QString) {
        const QString key = vntIndexKey.toString();
        for (const Entry& e : entries())
            if (!e.key.isEmpty() && e.key == key)
                return e.connection;
        throw RunTimeError(5, QStringLiteral("Invalid procedure call or argument"));
    }
    bool ok = false;
    const int position = vntIndexKey.toInt(&ok);
    if (!ok || position < 1 || position > int(entries().size()))
        throw RunTimeError(9, QStringLiteral("Subscript out of range"));
    return entries()[size_t(position - 1)].connection;
}

std::vector<std::shared_ptr<Connection>> Sessions::list() const
{
    std::vector<std::shared_ptr<Connection>> out;
    out.reserve(entries().size());
    for (const Entry& e : entries())
        out.push_back(e.connection);
    return out;
}

qint16 Sessions::Index(const Connection* CNToIndex) const
{
    if (!CNToIndex)
        return 0;
    for (size_t i = 0; i < entries().size(); ++i)
        if (entries()[i].connection->DateConn() == CNToIndex->DateConn())
            return qint16(i + 1);
    return 0;
}

std::shared_ptr<Connection> Sessions::GetConnectionFromDate(const QDateTime& dDate) const
{
    for (const Entry& e : entries())
        if (e.connection->DateConn() == dDate)
            return e.connection;
    return {};
}

bool Sessions::holdsName(const QString& idConn) const
{
    const std::vector<Entry>& all = entries();
    return std::any_of(all.begin(), all.end(), [&](const Entry& e) { return e.connection->IDConn() == idConn; });
}

bool Sessions::sessionHeldElsewhere() const
{
    return std::any_of(m_entries.begin(), m_entries.end(), [](const Entry& e) { return e.connection.use_count() > 1; });
}

std::vector<Sessions::Entry>& Sessions::entries() const
{
    if (m_filled)
        return m_entries;
    m_filled = true;
    User* user = m_fillFrom;
    m_fillFrom = nullptr;
    if (!user)
        return m_entries;
    // As the first fill would have made it, with the sessions registered since in the place
    // their folders have, and those without folders behind.
    std::vector<Entry> registered;
    registered.swap(m_entries);
    QHash<QString, std::size_t> byName;
    for (std::size_t i = 0; i < registered.size(); ++i)
        byName.insert(registered[i].connection->IDConn(), i);
    QSet<QString> seen;
    try {
        const QString folder = user->UserFolderFullPath();
        for (const char* box : {"/InBox", "/Sent"}) {
            const QString boxFolder = folder + QLatin1String(box);
            if (!fileops::isFolder(boxFolder))
                continue;
            for (const QString& name : fileops::folderNames(boxFolder)) {
                if (seen.contains(name))
                    continue;
                seen.insert(name);
                if (const auto at = byName.constFind(name); at != byName.constEnd() && registered[*at].connection) {
                    m_entries.push_back(std::move(registered[*at]));
                    registered[*at].connection.reset();
                    continue;
                }
                auto connection = std::make_shared<Connection>(m_st);
                connection->attachTo(const_cast<Sessions&>(*this));
                connection->m_idConn = name;
                connection->m_dateConn = GetDateFromFolderName(name);
                connection->m_timeConn = timeConnOf(connection->m_dateConn);
                m_entries.push_back({QString(), connection});
            }
        }
    } catch (const RunTimeError& e) {
        FileLists(m_st).showError(e.number(), e.description(), QStringLiteral("RefreshEnum"));
    }
    for (Entry& e : registered)
        if (e.connection)
            m_entries.push_back(std::move(e));
    return m_entries;
}

void Sessions::RefreshEnum(User* vData)
{
    if (!vData)
        return;
    try {
        const QString folder = vData->UserFolderFullPath();
        if (!fileops::isFolder(folder))
            return;
        QSet<QString> held;
        for (const Entry& e : entries())
            held.insert(e.connection->IDConn());
        // InBox first: a session with both folders keeps the place of its InBox folder.
        for (const char* box : {"/InBox", "/Sent"}) {
            const QString boxFolder = folder + QLatin1String(box);
            if (!fileops::isFolder(boxFolder))
                continue;
            for (const QString& name : fileops::folderNames(boxFolder)) {
                if (held.contains(name))
                    continue;
                held.insert(name);
                auto connection = std::make_shared<Connection>(m_st);
                connection->attachTo(*this);
                connection->m_idConn = name;
                connection->m_dateConn = GetDateFromFolderName(name);
                connection->m_timeConn = timeConnOf(connection->m_dateConn);
                AddConnection(connection, QString());
            }
        }
    } catch (const RunTimeError& e) {
        FileLists(m_st).showError(e.number(), e.description(), QStringLiteral("RefreshEnum"));
    }
}

std::shared_ptr<Connection> Sessions::AddConnection(std::shared_ptr<Connection> connection, const QString& key)
{
    if (!connection)
        connection = std::make_shared<Connection>(m_st);
    connection->attachTo(*this);
    User* user = m_parent;
    try {
        bool add = false;
        if (!connection->m_idConn.isEmpty()) {
            if (user) {
                connection->ExchangeStep = user->StartStep;
                if (std::any_of(m_entries.begin(), m_entries.end(),
                                [&](const Entry& e) { return e.connection == connection; }))
                    return connection;
                connection->m_idConn = FreeFolderName(connection->m_idConn, user->UserFolderFullPath());
                // Its first name was an earlier session's of the same second, which kept it
                // from joining the list; under its free name it belongs here, or it would have
                // no user (no folders to move sent files to, none to look for received ones).
                connection->attachTo(*this);
                add = true;
            } else {
                add = true;
            }
        } else {
            add = connection->SetIDConn(m_st.timers().now());
        }
        if (!add)
            return connection;
        if (user) {
            const QString folder = user->UserFolderFullPath();
            for (const char* box : {"/Sent/", "/InBox/"}) {
                const QString session = folder + QLatin1String(box) + connection->m_idConn;
                if (!fileops::isFolder(session))
                    fileops::makeFolder(session);
            }
        }
        if (!key.isEmpty()
            && std::any_of(entries().begin(), entries().end(), [&](const Entry& e) { return e.key == key; }))
            throw RunTimeError(457,
                               QStringLiteral("This key is already associated with an element of this collection"));
        m_entries.push_back({key, connection});
    } catch (const RunTimeError& e) {
        // The session stays unregistered; the call goes on and the operator learns why.
        try {
            m_st.reporter().OptionalMsgBox(QStringLiteral("%1: %2").arg(e.number()).arg(e.description()), QString(),
                                           StatusTypes::Error, qint16(e.number()), e.description());
        } catch (...) {
            // The report itself failed: nothing is left to tell it with.
        }
    }
    return connection;
}

void Sessions::removeWhere(const std::function<bool(const QString&)>& selects, bool firstOnly)
{
    User* user = m_parent;
    if (!user)
        return;
    const QString folder = user->UserFolderFullPath();
    for (const Entry& e : entries()) {
        const auto& connection = e.connection;
        if (!selects(connection->m_idConn))
            continue;
        try {
            for (const char* box : {"/Sent/", "/InBox/"}) {
                const QString session = folder + QLatin1String(box) + connection->m_idConn;
                if (fileops::isFolder(session))
                    fileops::removeTree(session);
            }
        } catch (const RunTimeError& err) {
            try {
                m_st.dialogs().messageBox(QStringLiteral("Ошибка удаления ")
                                              + connection->m_dateConn.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"))
                                              + QStringLiteral(": ") + err.description(),
                                          Dialogs::SystemModal | Dialogs::Critical, QString::number(err.number()));
            } catch (...) {
                // The report itself failed: nothing is left to tell it with.
            }
            return;
        }
        if (firstOnly)
            break;
    }
    RefreshEnum(user);
}

void Sessions::Remove(const QString& vnIDKey)
{
    removeWhere([&](const QString& id) { return id == vnIDKey; }, true);
}

void Sessions::Remove(const QStringList& vnIDKey)
{
    removeWhere([&](const QString& id) { return vnIDKey.contains(id); }, false);
}

// Works from the folders on disk, not from m_entries. A missing Sent ends it before InBox is
// touched; a missing InBox ends it with false although Sent has been emptied. Errors give false
// without a message.
bool Sessions::Clear()
{
    User* user = m_parent;
    if (!user)
        return false;
    try {
        const QString folder = user->UserFolderFullPath();
        for (const char* box : {"/Sent", "/InBox"}) {
            const QString boxFolder = folder + QLatin1String(box);
            if (!fileops::isFolder(boxFolder))
                return false;
            for (const QString& name : fileops::folderNames(boxFolder))
                fileops::removeTree(boxFolder + QLatin1Char('/') + name);
        }
        return fileops::folderNames(folder + QStringLiteral("/Sent")).isEmpty();
    } catch (const RunTimeError&) {
        return false;
    }
}

bool Sessions::SelectConnections()
{
    if (entries().empty())
        return false;
    m_st.selection().CurrentConnection = entries().front().connection;
    m_st.selection().EnumFirstPending = true;
    return true;
}

bool Sessions::GetConnection(QDateTime* DataConnection, QStringList* FilesArrReceived, QStringList* FilesArrSended)
{
    try {
        auto& current = m_st.selection().CurrentConnection;
        if (!current)
            throw RunTimeError(91, QStringLiteral("Object variable or With block variable not set"));
        auto it = std::find_if(entries().begin(), entries().end(),
                               [&](const Entry& e) { return e.connection->DateConn() == current->DateConn(); });
        if (it == entries().end()) {
            current.reset();
        } else if (m_st.selection().EnumFirstPending) {
            m_st.selection().EnumFirstPending = false;
        } else {
            ++it;
            current = it == entries().end() ? nullptr : it->connection;
        }
        if (!current)
            return false;
        if (DataConnection)
            *DataConnection = current->DateConn();
        if (FilesArrReceived && current->FilesReceived(FilesArrReceived, true) == 0)
            *FilesArrReceived = QStringList{QString()};
        if (FilesArrSended && current->FilesSended(FilesArrSended, true) == 0)
            *FilesArrSended = QStringList{QString()};
        return true;
    } catch (const RunTimeError& e) {
        try {
            m_st.dialogs().messageBox(QStringLiteral("%1: %2").arg(e.number()).arg(e.description()), Dialogs::OkOnly,
                                      m_st.reporter().AppTitle());
        } catch (...) {
            // The report itself failed: nothing is left to tell it with.
        }
    }
    return false;
}

std::shared_ptr<Connection> Sessions::CurrentConnection() const
{
    return m_st.selection().CurrentConnection;
}

// Leaves EnumFirstPending alone; when that is clear, the next GetConnection returns the entry
// after this one.
void Sessions::setCurrentConnection(std::shared_ptr<Connection> connection)
{
    m_st.selection().CurrentConnection = std::move(connection);
}

}  // namespace nelk
