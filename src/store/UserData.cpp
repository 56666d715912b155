#include "store/UserData.h"

#include "platform/RunTimeError.h"
#include "store/Reporter.h"
#include "store/SettingsReader.h"
#include "store/StoreServices.h"
#include "store/User.h"
#include "store/Users.h"
#include "store/clsINI.h"

#include <QCryptographicHash>
#include <QFile>
#include <QStringList>

#include <cmath>
#include <fcntl.h>
#include <unistd.h>

// USERS.ini, in the users folder, holds the list and nothing else: one section per user in
// list order, named by the ID in decimal, with exactly these values in this order:
//   [12]
//   UserName=Ivan
//   Password=...          (as typed; the file is readable by its owner only)
//   Folder=./Ivan         (relative inside the users folder, else a full path)
//   Phone=123-45-67
//   CertificatePin=3A:F1:...  (only when set: the SHA-256 fingerprint of the user's client
//                             certificate, without which he does not log on)
// Saving rewrites the whole file; sections that are not users are dropped.
//
// Layout of a user folder: InBox (received, one subfolder per session), OutBox (waiting to be
// sent), Sent (sent, one subfolder per session); see Sessions.cpp for the session folders.

namespace nelk {

namespace {

const QString kSettings = QStringLiteral("NELK");
const QString kUsersSection = QStringLiteral("Users");

// USERS.ini holds passwords: readable and writable by its owner only, also before the first
// byte is written.
void restrictToOwner(const QString& path)
{
    if (QFile::exists(path)) {
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return;
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0)
        ::close(fd);
}

// A section name as a user ID: numeric text, rounded like the original's conversion.
enum class IdText { NotNumeric, OutOfRange, Ok };

IdText parseId(const QString& text, qint16& id)
{
    bool ok = false;
    const double number = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(number))
        return IdText::NotNumeric;
    const double rounded = std::nearbyint(number);
    if (rounded < -32768 || rounded > 32767)
        return IdText::OutOfRange;
    id = qint16(rounded);
    return IdText::Ok;
}

}  // namespace

UserData::UserData(StoreServices& station) : m_st(station)
{
    try {
        const QString folder = m_st.settings().ReadSetting(kSettings, kUsersSection, QStringLiteral("UsersFolder"));
        if (!folder.trimmed().isEmpty()) {
            auto list = Users();
            list->setFolder(folder);
            list->m_changesExist = false;
        }
    } catch (...) {
        // Without the setting the default users folder stays; a bad one is reported when it is used.
    }
}

UserData::~UserData()
{
    try {
        m_st.settings().WriteSetting(kSettings, kUsersSection, QStringLiteral("UsersFolder"), Users()->Folder());
        // Only unsaved changes are written: a list that failed to load must not overwrite the file.
        if (m_users && m_users->ChangesExist())
            SaveUsers();
    } catch (...) {
        // SaveUsers reports its own failures; a destructor must not throw.
    }
    m_currentUser.reset();
    m_users.reset();
}

std::shared_ptr<nelk::Users> UserData::Users()
{
    if (!m_users)
        m_users = std::make_shared<nelk::Users>(m_st, this);
    return m_users;
}

void UserData::setUsers(std::shared_ptr<nelk::Users> list)
{
    if (!list)
        return;
    list->m_parent = this;
    m_users = std::move(list);
}

std::shared_ptr<User> UserData::CurrentUser()
{
    if (m_currentUser) {
        try {
            m_st.settings().WriteSetting(kSettings, kUsersSection, QStringLiteral("CurrentUser"),
                                         QString::number(m_currentUser->ID()));
        } catch (...) {
            // Remembering the current user is a convenience; he stays current in memory.
        }
    }
    return m_currentUser;
}

void UserData::setCurrentUser(std::shared_ptr<User> user)
{
    m_currentUser = std::move(user);
}

QString UserData::usersFile()
{
    return Users()->Folder() + QStringLiteral("USERS.ini");
}

void UserData::report(qint16 number, const QString& en, const QString& ru)
{
    try {
        m_st.reporter().OptionalMsgBox(ru, QString(), StatusTypes::Error, number, en);
    } catch (...) {
        // The report itself failed: nothing is left to tell it with.
    }
}

bool UserData::startUp()
{
    if (!LoadUsers())
        return false;
    const QString current = m_st.settings().ReadSetting(kSettings, kUsersSection, QStringLiteral("CurrentUser"));
    if (!current.isEmpty()) {
        qint16 id = 0;
        parseId(current, id);
        AssignCurrentUser(id, QString(), true);
    }
    return true;
}

// The user list holds every password: a list that group or others may read (left so by hand or
// by an older version) is narrowed to its owner when it is loaded.
void UserData::keepUsersFilePrivate(const QString& path)
{
    QFile file(path);
    const QFileDevice::Permissions open = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                          | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    if (!file.exists() || !(file.permissions() & open))
        return;
    if (file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        // Mended as it was found: a notice, not an error.
        try {
            m_st.reporter().OptionalMsgBox(
                QStringLiteral("Файл USERS.ini был доступен другим пользователям; теперь только владельцу"), QString(),
                StatusTypes::Message, StatusNumbers::ElseErrors,
                QStringLiteral("USERS.ini was readable by others; now by its owner only"));
        } catch (...) {
            // The report itself failed: nothing is left to tell it with.
        }
    } else
        report(StatusNumbers::ElseErrors, QStringLiteral("USERS.ini is readable by others and cannot be made private"),
               QStringLiteral("Файл USERS.ini доступен другим пользователям, изменить права не удалось"));
}

bool UserData::LoadUsers()
{
    try {
        auto list = Users();
        keepUsersFilePrivate(usersFile());
        clsINI ini(m_st);
        const QString path = usersFile();
        QString why;
        const bool readable = ini.openQuietly(path, why);
        list->clearEntries();
        m_unloadedSections.clear();
        if (!readable) {
            // Silent, every caller would be refused as if his password were wrong. The list
            // stays empty and unchanged, so nothing overwrites the file at the end.
            report(StatusNumbers::BadUserSettings, QStringLiteral("USERS.ini cannot be read: %1: %2").arg(path, why),
                   QStringLiteral("Не удалось прочитать список пользователей %1: %2").arg(path, why));
            list->m_changesExist = false;
            return false;
        }
        bool badSection = false;
        const qint32 count = ini.SectionsCount();
        for (qint32 i = 1; i <= count; ++i) {
            const QString section = ini.SectionName(i);
            qint16 id = 0;
            const IdText parsed = parseId(section, id);
            // An ID beyond 16 bits is as unusable as a word; either way the rest still loads.
            if (parsed == IdText::NotNumeric || parsed == IdText::OutOfRange) {
                report(
                    StatusNumbers::BadUserID,
                    parsed == IdText::NotNumeric ? QStringLiteral("User`s ID is not numeric!")
                                                 : QStringLiteral("User`s ID is out of range: ") + section,
                    parsed == IdText::NotNumeric
                        ? QStringLiteral("Ошибка загрузки списка пользователей: нечисловой идентификатор пользователя!")
                        : QStringLiteral(
                              "Ошибка загрузки списка пользователей: идентификатор вне допустимого диапазона: ")
                              + section);
                m_unloadedSections << section;
                badSection = true;
                continue;
            }
            auto user = std::make_shared<User>(m_st);
            user->setID(id);
            user->setUserName(ini.Value(section, QStringLiteral("UserName")));
            user->setUserPassword(ini.Value(section, QStringLiteral("Password")));
            user->setUserFolder(ini.Value(section, QStringLiteral("Folder")));
            user->setPhone(ini.Value(section, QStringLiteral("Phone")));
            user->setCertificatePin(ini.Value(section, QStringLiteral("CertificatePin")));
            list->Add(user, QString(), false);
        }
        followCurrentUser();
        rememberUsersFile();
        if (!ini.unreadLines().isEmpty()) {
            // The line numbers only: such a line may hold a password.
            QStringList numbers;
            for (int n : ini.unreadLines())
                numbers << QString::number(n);
            report(
                StatusNumbers::BadUserSettings,
                QStringLiteral("USERS.ini cannot be parsed: %1: line %2 is neither [ID] nor name=value in a section; "
                               "the users of the other lines are loaded")
                    .arg(path, numbers.join(QStringLiteral(", "))),
                QStringLiteral(
                    "Ошибка разбора списка пользователей %1: строка %2 не является ни [ID], ни имя=значение в секции; "
                    "остальные пользователи загружены")
                    .arg(path, numbers.join(QStringLiteral(", "))));
            // A save would drop those lines: the file is rewritten only for a change made now.
            list->m_changesExist = false;
            return false;
        }
        if (badSection)
            return false;
        list->m_changesExist = false;
        return true;
    } catch (const RunTimeError& e) {
        report(qint16(e.number()), e.description(),
               QStringLiteral("Ошибка загрузки списка пользователей: %1: %2").arg(e.number()).arg(e.description()));
    }
    return false;
}

// The current user was an object of the list just replaced; left so, a call would still dial
// and log on with what the file no longer holds (a discarded edit, say). The reloaded user of
// the same ID takes its place, with what the next call is set to do; none when he is gone.
void UserData::followCurrentUser()
{
    const std::shared_ptr<User> old = m_currentUser;
    if (!old)
        return;
    m_currentUser = Users()->GetUserFromID(old->ID());
    if (!m_currentUser || m_currentUser == old)
        return;
    m_currentUser->SendFlag = old->SendFlag;
    m_currentUser->ReceiveFlag = old->ReceiveFlag;
    m_currentUser->CallBackFlag = old->CallBackFlag;
    m_currentUser->ExitFlag = old->ExitFlag;
    m_currentUser->CallBackPhone = old->CallBackPhone;
    m_currentUser->StartStep = old->StartStep;
}

QByteArray UserData::usersFileFingerprint()
{
    QFile file(usersFile());
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

void UserData::rememberUsersFile()
{
    m_knownFile = usersFile();
    m_knownFingerprint = usersFileFingerprint();
}

bool UserData::usersFileChangedSinceRead()
{
    try {
        return !m_knownFile.isEmpty() && m_knownFile == usersFile() && usersFileFingerprint() != m_knownFingerprint;
    } catch (...) {
        return false;
    }
}

bool UserData::SaveUsers()
{
    try {
        auto list = Users();
        const QString path = usersFile();
        clsINI ini(m_st);
        ini.setFileName(path);
        for (qint32 i = ini.SectionsCount(); i >= 1; --i) {
            const QString section = ini.SectionName(i);
            if (!m_unloadedSections.contains(section) && !ini.RemoveSection(section))
                throw RunTimeError(Err::PathFileAccess, QStringLiteral("Path/File access error"));
        }
        for (const auto& user : list->list()) {
            const QString section = QString::number(user->ID());
            const bool ok = ini.AddSection(section)
                            && ini.AddValue(section, QStringLiteral("UserName"), user->UserName())
                            && ini.AddValue(section, QStringLiteral("Password"), user->UserPassword())
                            && ini.AddValue(section, QStringLiteral("Folder"), user->UserFolder())
                            && ini.AddValue(section, QStringLiteral("Phone"), user->Phone())
                            && (user->CertificatePin().isEmpty()
                                || ini.AddValue(section, QStringLiteral("CertificatePin"), user->CertificatePin()));
            if (!ok) {
                report(StatusNumbers::BadUserSettings,
                       QStringLiteral("Error saving ") + user->UserName() + QStringLiteral(" settings"),
                       QStringLiteral("Ошибка сохранения настроек пользователя ") + user->UserName());
                return false;
            }
        }
        const bool existed = QFile::exists(path);
        restrictToOwner(path);
        if (!ini.UpdateFile()) {
            if (!existed)
                QFile::remove(path);
            report(StatusNumbers::BadUserSettings, QStringLiteral("Error saving users settings!"),
                   QStringLiteral("Изменения не сохранены!"));
            return false;
        }
        // In case the writer replaced the file with one of default permissions.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        rememberUsersFile();
        list->m_changesExist = false;
        return true;
    } catch (const RunTimeError& e) {
        report(qint16(e.number()), e.description(),
               QStringLiteral("Ошибка сохранения списка пользователей: %1: %2").arg(e.number()).arg(e.description()));
    }
    return false;
}

bool UserData::AssignCurrentUser(qint16 ID, const QString& UserName, bool DisableMessages)
{
    try {
        if (ID == 0 && UserName.isEmpty()) {
            report(StatusNumbers::ElseErrors, QStringLiteral("One of parameters should not be empty!"),
                   QStringLiteral("Ошибка назначения пользователя: один из параметров не должен быть пустым!"));
            return false;
        }
        auto list = Users();
        const auto user = ID != 0 ? list->GetUserFromID(ID) : list->GetUserFromName(UserName.trimmed());
        if (!user) {
            if (!DisableMessages)
                report(StatusNumbers::ElseErrors, QStringLiteral("User not found!"),
                       QStringLiteral("Пользователь не найден!"));
            return false;
        }
        m_currentUser = user;
        m_st.enableAutoExchange();
        user->SendFlag = true;
        user->ReceiveFlag = true;
        user->ExitFlag = true;
        return true;
    } catch (const RunTimeError& e) {
        report(qint16(e.number()), e.description(),
               QStringLiteral("Ошибка назначения пользователя: %1: %2").arg(e.number()).arg(e.description()));
    }
    return false;
}

bool UserData::Add(qint16 ID, const QString& UserName, const QString& UserPassword, const QString& UserFolder,
                   const QString& Phone)
{
    auto user = std::make_shared<User>(m_st);
    // Defaults are left to the preparation of Users::Add, which fills them without complaint.
    if (ID != 0)
        user->setID(ID);
    if (!UserName.trimmed().isEmpty())
        user->setUserName(UserName);
    user->setUserPassword(UserPassword);
    user->setUserFolder(UserFolder);
    user->setPhone(Phone);
    m_currentUser = Users()->Add(user);
    return m_currentUser != nullptr;
}

bool UserData::Delete(qint16 UserID)
{
    auto list = Users();
    const auto users = list->list();
    for (size_t i = 0; i < users.size(); ++i) {
        if (users[i]->ID() == UserID) {
            list->Remove(qint32(i + 1));
            return true;
        }
    }
    return false;
}

bool UserData::CurrentUserSettings(qint16& UserID, QString& UserName, QString& UserPassword, QString& UserFolder,
                                   QString& Phone) const
{
    if (!m_currentUser)
        return false;
    UserID = m_currentUser->ID();
    UserName = m_currentUser->UserName();
    UserPassword = m_currentUser->UserPassword();
    UserFolder = m_currentUser->UserFolder();
    Phone = m_currentUser->Phone();
    return true;
}

}  // namespace nelk
