#include "store/Users.h"

#include "platform/Dialogs.h"
#include "platform/RunTimeError.h"
#include "store/FileOps.h"
#include "store/FileSelection.h"
#include "store/Reporter.h"
#include "store/StoreServices.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/UserPaths.h"

#include <QDir>
#include <QFileInfo>

namespace nelk {

namespace {

// Gives different spellings of a folder one comparable form: absolute, without "." or ".." parts
// and without a trailing slash. Symbolic links are not resolved, and a relative path is taken from
// the current directory of the process.
QString cleanFull(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

}  // namespace

Users::Users(StoreServices& station, UserData* parent) : m_st(station), m_parent(parent) {}

Users::~Users() = default;

// A failing reporter is ignored, so reporting an error cannot itself throw into the caller. The
// reporter takes the Russian text first and the English last, the reverse of the order here.
void Users::report(qint16 number, const QString& en, const QString& ru)
{
    try {
        m_st.reporter().OptionalMsgBox(ru, QString(), StatusTypes::Error, number, en);
    } catch (...) {
        // The report itself failed: nothing is left to tell it with.
    }
}

bool Users::askToCreate(const QString& path)
{
    const QString question = QStringLiteral("Каталог '") + path.trimmed() + QStringLiteral("' не существует! Создать?");
    return m_st.dialogs().messageBox(question, Dialogs::YesNo | Dialogs::Question | Dialogs::SystemModal,
                                     m_st.reporter().AppTitle())
           == Dialogs::Yes;
}

// Each default builds on the one before, so the order is fixed: ID, name, folder. With 12 as the
// largest ID in the list, a user with ID 0 and no name or folder becomes 13, "User13" and
// "./User13".
void Users::prepareNewUser(User& user) const
{
    if (user.m_id == 0) {
        // Starting from 0 gives the first user of an empty list ID 1, also when the list holds
        // only negative IDs. Gaps between IDs are not filled.
        qint16 largest = 0;
        for (const Entry& e : m_entries)
            largest = std::max(largest, e.user->m_id);
        // One more would not fit in 16 bits, and the cast below would turn it into a negative ID.
        if (largest == 32767)
            throw RunTimeError(6, QStringLiteral("Overflow"));
        user.m_id = qint16(largest + 1);
    }
    if (user.m_userName.trimmed().isEmpty())
        user.m_userName = QStringLiteral("User") + QString::number(user.m_id);
    const QString folder = user.m_folder.trimmed();
    // A bare "Ivan" becomes "./Ivan", so that it is resolved against the users folder and not the
    // current directory. Full paths and paths already in relative form stay as given.
    if (folder.isEmpty())
        user.m_folder = QStringLiteral("./") + user.m_userName;
    else if (!isRelativeUserPath(folder) && !QFileInfo(folder).isAbsolute())
        user.m_folder = QStringLiteral("./") + folder;
}

std::shared_ptr<User> Users::Add(std::shared_ptr<User> NewUser, const QString& sKey, bool Test)
{
    try {
        std::shared_ptr<User> user = NewUser ? std::move(NewUser) : std::make_shared<User>(m_st);
        prepareNewUser(*user);
        if (!CheckUserID(user->m_id) || !CheckUserName(user->m_id, user->m_userName))
            return {};
        if (Test)
            return user;
        const QString base = Folder();
        QString path = MakeFullPath(base, user->m_folder);
        if (!CheckUserFolder(user->m_id, path))
            return {};
        if (!sKey.isEmpty())
            for (const Entry& e : m_entries)
                if (e.key == sKey)
                    throw RunTimeError(
                        457, QStringLiteral("This key is already associated with an element of this collection"));
        if (!user->m_parent) {
            user->m_parent = this;
            // A full path inside the users folder is kept in its relative form.
            user->setUserFolder(MakeRelativePath(base, path));
        }
        m_entries.push_back({sKey, user});
        markChanged();
        return user;
    } catch (const RunTimeError& e) {
        report(StatusNumbers::ElseErrors, QStringLiteral("Error adding of the new user!"),
               QStringLiteral("Ошибка добавления пользователя: %1(%2)").arg(e.number()).arg(e.description()));
    }
    return {};
}

// ID, UserName and UserFolder work in both directions: they carry the wishes in and, on success,
// the values really used out, such as the number assigned for ID 0. On failure they are left
// unchanged.
bool Users::AddNewUser(qint16& ID, QString& UserName, QString& UserFolder, const QString& UserPassword,
                       const QString& Phone)
{
    auto user = std::make_shared<User>(m_st);
    // Defaults are left to the preparation of Add, which fills them without complaint.
    if (ID != 0)
        user->setID(ID);
    if (!UserName.trimmed().isEmpty())
        user->setUserName(UserName);
    user->setUserFolder(UserFolder);
    user->setUserPassword(UserPassword);
    user->setPhone(Phone);
    auto added = Add(user);
    if (!added)
        return false;
    ID = added->ID();
    UserName = added->UserName();
    UserFolder = added->UserFolder();
    return true;
}

// Text is looked up as a key and anything else is read as a position from 1; the result counts
// from 0. The text "2" therefore means the key "2", not the second user. Throws when nothing
// matches, so the result can be used as an index directly.
int Users::positionOf(const QVariant& vntIndexKey) const
{
    if (vntIndexKey.typeId() == QMetaType::QString) {
        const QString key = vntIndexKey.toString();
        // Entries without a key are skipped, otherwise an empty text would pick the first of them.
        for (size_t i = 0; i < m_entries.size(); ++i)
            if (!m_entries[i].key.isEmpty() && m_entries[i].key == key)
                return int(i);
        throw RunTimeError(5, QStringLiteral("Invalid procedure call or argument"));
    }
    bool ok = false;
    const int position = vntIndexKey.toInt(&ok);
    if (!ok || position < 1 || position > int(m_entries.size()))
        throw RunTimeError(9, QStringLiteral("Subscript out of range"));
    return position - 1;
}

// The errors of positionOf pass through to the caller, unlike in Remove, which reports them.
std::shared_ptr<User> Users::Item(const QVariant& vntIndexKey) const
{
    return m_entries.at(size_t(positionOf(vntIndexKey))).user;
}

void Users::Remove(const QVariant& vntIndexKey)
{
    const bool isText = vntIndexKey.typeId() == QMetaType::QString;
    if (!isText && vntIndexKey.toDouble() <= 0)
        return;
    try {
        const auto at = m_entries.begin() + positionOf(vntIndexKey);
        // A user deleted is nobody's current user any more: no later call dials him.
        if (m_parent && at->user && m_parent->currentUserPeek() == at->user)
            m_parent->setCurrentUser(nullptr);
        m_entries.erase(at);
        markChanged();
    } catch (const RunTimeError& e) {
        try {
            m_st.reporter().OptionalMsgBox(QStringLiteral("Ошибка удаления пользователя (%1/%2)%3")
                                               .arg(vntIndexKey.toString())
                                               .arg(e.number())
                                               .arg(e.description()),
                                           QString(), StatusTypes::Error, qint16(e.number()), e.description());
        } catch (...) {
            // The report itself failed: nothing is left to tell it with.
        }
    }
}

// A snapshot: the list may change while a caller loops over it, but the users in it are the same
// shared objects.
std::vector<std::shared_ptr<User>> Users::list() const
{
    std::vector<std::shared_ptr<User>> users;
    users.reserve(m_entries.size());
    for (const Entry& e : m_entries)
        users.push_back(e.user);
    return users;
}

// Compares names, not addresses, so a separate User object with the same name finds the entry too.
qint16 Users::Index(const User* UserToIndex) const
{
    if (!UserToIndex)
        return 0;
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].user->m_userName == UserToIndex->m_userName)
            return qint16(i + 1);
    return 0;
}

// An unknown ID gives an empty string without a report, while a property name with surrounding
// spaces is reported and gives an invalid QVariant. The cast is needed because report is not
// const.
QVariant Users::Properties(qint16 UserID, const QString& PropertyName) const
{
    const auto user = GetUserFromID(UserID);
    if (!user)
        return QString();
    if (PropertyName != PropertyName.trimmed()) {
        const_cast<Users*>(this)->report(StatusNumbers::ElseErrors, QStringLiteral("Unknown property!"),
                                         QStringLiteral("Неизвестное свойство!"));
        return {};
    }
    return user->Properties(PropertyName);
}

void Users::setProperties(qint16 UserID, const QString& PropertyName, const QVariant& value)
{
    const auto user = GetUserFromID(UserID);
    if (!user) {
        report(StatusNumbers::ElseErrors, QStringLiteral("Bad user ID!"),
               QStringLiteral("Ошибка определения пользователя (ID=%1)!").arg(UserID));
        return;
    }
    // The ID cannot be changed through this route, since it is also what selects the user here;
    // the report points to User.ID instead.
    if (PropertyName == QLatin1String("ID")) {
        report(StatusNumbers::ElseErrors, QStringLiteral("Use User.ID=%1!").arg(UserID),
               QStringLiteral("Используйте User.ID=%1!").arg(UserID));
        return;
    }
    if (PropertyName != PropertyName.trimmed()) {
        report(StatusNumbers::ElseErrors, QStringLiteral("Unknown property!"), QStringLiteral("Неизвестное свойство!"));
        return;
    }
    user->setProperties(PropertyName, value);
}

std::shared_ptr<User> Users::GetUserFromID(qint16 ID) const
{
    for (const Entry& e : m_entries)
        if (e.user->m_id == ID)
            return e.user;
    return {};
}

// The match is exact, including case and spaces; AssignCurrentUser trims the name before it calls
// this.
std::shared_ptr<User> Users::GetUserFromName(const QString& UserName) const
{
    for (const Entry& e : m_entries)
        if (e.user->m_userName == UserName)
            return e.user;
    return {};
}

// The result ends with a slash, and UserData::usersFile relies on that when it appends the file
// name. The slash has to be added here because cleanFull strips it from the stored value.
QString Users::Folder() const
{
    QString folder = m_folder;
    if (folder.trimmed().isEmpty())
        folder = m_st.programFolder() + QStringLiteral("/Users/");
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder;
}

void Users::setFolder(const QString& folder)
{
    const QString value =
        folder.trimmed().isEmpty() ? m_st.programFolder() + QStringLiteral("/Users/") : folder.trimmed();
    try {
        if (!fileops::isFolder(value) && m_st.reporter().EnabledMessages() && askToCreate(value)
            && !CreateFolderTree(m_st, value))
            throw RunTimeError(1000, fileops::applicationDefinedError());
        if (!fileops::isFolder(value))
            throw RunTimeError(Err::PathNotFound, QStringLiteral("Path not found"));
        const QString old = Folder();
        m_folder = cleanFull(value);
        const QString base = Folder();
        for (const Entry& e : m_entries) {
            const QString full = MakeFullPath(old, e.user->m_folder);
            e.user->setUserFolder(MakeRelativePath(base, full));
        }
    } catch (const RunTimeError& e) {
        QString en = QStringLiteral("Error: %1(%2)").arg(e.number()).arg(e.description());
        QString ru;
        if (e.number() == Err::PathNotFound) {
            en = QStringLiteral("Path not found!");
            ru = QStringLiteral("Неверный путь: ") + value;
        } else if (e.number() == Err::PermissionDenied) {
            en = QStringLiteral("Permission denied");
            ru = QStringLiteral("Ошибка создания каталога: ") + value + QStringLiteral(" (нет доступа)");
        } else if (e.number() == 1000) {
            ru = QStringLiteral("Ошибка назначения каталога : ") + value;
        } else {
            ru = QStringLiteral("Ошибка назначение каталога: %1, %2 (%3)")
                     .arg(value)
                     .arg(e.number())
                     .arg(e.description());
        }
        report(StatusNumbers::PathNotFound, en, ru);
    }
    markChanged();
}

bool Users::SelectUsers()
{
    if (m_entries.empty()) {
        m_cursor.reset();
        return false;
    }
    m_cursor = m_entries.front().user;
    // Tells the first GetUser to stay on the first user instead of stepping past it.
    m_st.selection().EnumFirstPending = true;
    return true;
}

// Returns true while the cursor stands on a user. With users A and B, the calls after SelectUsers
// give A, B and then false. One more call finds no cursor and shows error 91.
bool Users::GetUser()
{
    try {
        if (!m_cursor)
            throw RunTimeError(91, QStringLiteral("Object variable or With block variable not set"));
        // The place is searched again by name on each call, so additions and removals between
        // calls do no harm to the position. If the user under the cursor has been removed, the
        // enumeration ends.
        auto it = std::find_if(m_entries.begin(), m_entries.end(),
                               [&](const Entry& e) { return e.user->m_userName == m_cursor->m_userName; });
        if (it == m_entries.end()) {
            m_cursor.reset();
        } else if (m_st.selection().EnumFirstPending) {
            m_st.selection().EnumFirstPending = false;
        } else {
            ++it;
            m_cursor = it == m_entries.end() ? nullptr : it->user;
        }
        return m_cursor != nullptr;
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

// Counts every entry, so it suits a user not yet in the list; one already there would collide with
// itself.
bool Users::CheckUserID(qint16 ID)
{
    for (const Entry& e : m_entries) {
        if (e.user->m_id == ID) {
            report(StatusNumbers::UserExist, QStringLiteral("User with ID=%1 already exist!").arg(ID),
                   QStringLiteral("Пользователь с ID=%1 существует!").arg(ID));
            return false;
        }
    }
    return true;
}

bool Users::CheckUserName(qint16 ID, const QString& name)
{
    for (const Entry& e : m_entries) {
        // The entry with the same ID is skipped, so a listed user can be checked against the
        // others without meeting his own name.
        if (e.user->m_id != ID && e.user->m_userName == name) {
            report(StatusNumbers::UserExist, QStringLiteral("User with UserName='%1' already exist!").arg(name),
                   QStringLiteral("Пользователь с UserName='%1' существует!").arg(name));
            return false;
        }
    }
    return true;
}

bool Users::CheckUserFolder(qint16 ID, QString& path)
{
    const QString base = Folder();
    try {
        const QString wanted = cleanFull(MakeFullPath(base, path));
        for (const Entry& e : m_entries) {
            if (e.user->m_id != ID && cleanFull(MakeFullPath(base, e.user->m_folder)) == wanted) {
                report(StatusNumbers::UserExist, QStringLiteral("User with UserFolder='%1' already exist!").arg(path),
                       QStringLiteral("Пользователь с UserFolder='%1' существует!").arg(path));
                return false;
            }
        }
        if (!fileops::isFolder(wanted)) {
            const QString trimmed = path.trimmed();
            if (m_st.reporter().EnabledMessages()) {
                if (!askToCreate(trimmed))
                    throw RunTimeError(Err::PathNotFound, QStringLiteral("Path not found"));
                if (!CreateFolderTree(m_st, wanted))
                    throw RunTimeError(1000, fileops::applicationDefinedError());
            } else {
                if (!CreateFolderTree(m_st, wanted))
                    throw RunTimeError(1000, fileops::applicationDefinedError());
                try {
                    m_st.reporter().RaiseEventChangeStatus(StatusTypes::Message, 0,
                                                           QStringLiteral("Create new folder: ") + trimmed,
                                                           QStringLiteral("Создан каталог: ") + trimmed);
                } catch (...) {
                    // The report itself failed: nothing is left to tell it with.
                }
            }
        }
        const QString boxes[] = {QStringLiteral("InBox"), QStringLiteral("OutBox"), QStringLiteral("Sent")};
        for (int i = 0; i < 3; ++i) {
            const QString box = wanted + QLatin1Char('/') + boxes[i];
            if (!fileops::isFolder(box) && !CreateFolderTree(m_st, box))
                throw RunTimeError(1001 + i, fileops::applicationDefinedError());
        }
        path = wanted;
        return true;
    } catch (const RunTimeError& e) {
        const QString detail = QStringLiteral("Error: %1(%2)").arg(e.number()).arg(e.description());
        switch (e.number()) {
        case Err::PathNotFound:
            report(StatusNumbers::PathNotFound, QStringLiteral("Path not found!"),
                   QStringLiteral("Неверный путь: ") + path);
            break;
        case Err::PermissionDenied:
            report(StatusNumbers::PathNotFound, QStringLiteral("Permission denied"),
                   QStringLiteral("Ошибка создания каталога: ") + path + QStringLiteral(" (нет доступа)"));
            break;
        case 1000:
            report(StatusNumbers::PathNotFound, detail,
                   QStringLiteral("Ошибка назначения каталога пользователя: ") + path);
            break;
        case 1001:
        case 1002:
        case 1003: {
            const char* box = e.number() == 1001 ? "/InBox" : e.number() == 1002 ? "/OutBox" : "/Sent";
            report(StatusNumbers::PathNotFound, detail,
                   QStringLiteral("Ошибка создания каталога ") + path + QLatin1String(box));
            break;
        }
        default:
            report(StatusNumbers::PathNotFound, detail,
                   QStringLiteral("Ошибка назначение каталога пользователя: %1, %2 (%3)")
                       .arg(path)
                       .arg(e.number())
                       .arg(e.description()));
        }
    }
    return false;
}

// Unlike Remove, this does not mark a change, as LoadUsers uses it to empty the list before
// refilling it. The cursor is dropped too, so SelectUsers is needed before the next GetUser.
void Users::clearEntries()
{
    while (!m_entries.empty())
        m_entries.pop_back();
    m_cursor.reset();
}

}  // namespace nelk
