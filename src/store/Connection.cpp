#include "store/Connection.h"

#include "platform/RunTimeError.h"
#include "store/FileLists.h"
#include "store/FileOps.h"
#include "store/Reporter.h"
#include "store/Sessions.h"
#include "store/StoreServices.h"
#include "store/User.h"

#include <QDir>
#include <QFileInfo>

namespace nelk {

Connection::Connection(StoreServices& station) : m_st(station) {}

Connection::~Connection() = default;

// m_parent is a QPointer and turns null when the list is destroyed, so a session that outlives its
// list simply has no user.
User* Connection::user() const
{
    return m_parent ? m_parent->Parent() : nullptr;
}

// Sets only this side of the link; nothing here adds the session to the list. The index is
// one-based: joining a list of two gives 3. On a duplicate name the old parent and index stay.
void Connection::attachTo(nelk::Sessions& list)
{
    if (list.holdsName(m_idConn))
        return;
    m_parent = &list;
    m_index = qint16(list.Count() + 1);
}

// Empty without a user. Callers test user() first, because a slash and file name added to an empty
// folder would point at the root.
QString Connection::sessionFolder(const QString& box) const
{
    const User* owner = user();
    if (!owner)
        return {};
    return owner->UserFolderFullPath() + QLatin1Char('/') + box + QLatin1Char('/') + m_idConn;
}

bool Connection::SetIDConn(const QDateTime& date)
{
    try {
        // Names and dates are kept to the second, as the session folders are.
        QDateTime when = date;
        when.setTime(QTime(date.time().hour(), date.time().minute(), date.time().second()));
        const QString name = Sessions::GetFolderNameFromDate(when);
        if (name.isEmpty())
            return false;
        const User* owner = user();
        m_idConn = owner ? Sessions::FreeFolderName(name, owner->UserFolderFullPath()) : name;
        m_dateConn = when;
        m_timeConn = Sessions::timeConnOf(when);
        return true;
    } catch (const RunTimeError& e) {
        FileLists(m_st).showError(e.number(), e.description(), QStringLiteral("SetIDConn"));
    }
    return false;
}

bool Connection::takeAway(const QStringList& paths, bool wholeOutbox)
{
    try {
        const User* owner = user();
        if (!owner)
            throw RunTimeError(91, QStringLiteral("Object variable or With block variable not set"));
        const QString outbox =
            QDir::cleanPath(owner->UserFolderFullPath() + QStringLiteral("/OutBox")) + QLatin1Char('/');
        const QString target = sessionFolder(QStringLiteral("Sent")) + QLatin1Char('/');
        QStringList files = paths;
        if (wholeOutbox) {
            files.clear();
            for (const QString& name : fileops::fileNames(outbox))
                files << outbox + name;
        }
        for (const QString& path : files) {
            if (!fileops::isFile(path))
                continue;
            const QFileInfo fi(path);
            const bool inOutbox = QDir::cleanPath(fi.absolutePath()) + QLatin1Char('/') == outbox;
            fileops::replaceFile(path, target + fi.fileName(), inOutbox);
        }
        return true;
    } catch (const RunTimeError& e) {
        if (e.number() != Err::FileNotFound) {
            try {
                m_st.reporter().OptionalMsgBox(QStringLiteral("%1: %2").arg(e.number()).arg(e.description()), QString(),
                                               StatusTypes::Error, 0, QString());
            } catch (...) {
                // The report itself failed: nothing is left to tell it with.
            }
        }
    }
    return false;
}

bool Connection::TakeAwaySended()
{
    return takeAway({}, true);
}

bool Connection::TakeAwaySended(QStringList& PathArray)
{
    // The list is reset only after takeAway() has read it, and on failure too.
    const bool done = takeAway(PathArray, false);
    PathArray = QStringList{QString()};
    return done;
}

bool Connection::TakeAwaySended(const QString& path)
{
    return takeAway({path}, false);
}

qint16 Connection::FilesReceived(QStringList* PathArray, bool FullPath)
{
    if (!m_parent || m_parent->Count() == 0 || !user())
        return 0;
    return FileLists(m_st).countFiles(sessionFolder(QStringLiteral("InBox")), PathArray, FullPath);
}

qint16 Connection::FilesSended(QStringList* PathArray, bool FullPath)
{
    if (!m_parent || m_parent->Count() == 0 || !user())
        return 0;
    return FileLists(m_st).countFiles(sessionFolder(QStringLiteral("Sent")), PathArray, FullPath);
}

// Location 0 gathers InBox first, then Sent. With no user, or a value that names neither box, the
// empty folder list still goes to select(), which clears the previous selection.
bool Connection::SelectFiles(qint32 Location)
{
    QStringList folders;
    if (user()) {
        const auto where = FilesLocation(Location);
        if (where == FilesLocation::InBox || where == FilesLocation::missing)
            folders << sessionFolder(QStringLiteral("InBox"));
        if (where == FilesLocation::Sent || where == FilesLocation::missing)
            folders << sessionFolder(QStringLiteral("Sent"));
    }
    return FileLists(m_st).select(folders, QStringLiteral("SelectFiles"));
}

bool Connection::GetFilesProperties()
{
    return FileLists(m_st).GetFilesProperties();
}

QVariant Connection::CurrentFileProperties(qint32 CurrentProperty)
{
    return FileLists(m_st).CurrentFileProperties(CurrentProperty);
}

}  // namespace nelk
