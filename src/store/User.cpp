#include "store/User.h"

#include "platform/Dialogs.h"
#include "platform/RunTimeError.h"
#include "store/Connection.h"
#include "store/FileLists.h"
#include "store/FileOps.h"
#include "store/Reporter.h"
#include "store/Sessions.h"
#include "store/StoreServices.h"
#include "store/UserData.h"
#include "store/UserPaths.h"
#include "store/Users.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace nelk {

namespace {

// A failing reporter is ignored, so setters can report and return without handling further errors.
// The Russian text is the message, the English one the status description.
void report(StoreServices& st, qint16 number, const QString& en, const QString& ru)
{
    try {
        st.reporter().OptionalMsgBox(ru, QString(), StatusTypes::Error, number, en);
    } catch (...) {
        // The report itself failed: nothing is left to tell it with.
    }
}

// A folder value that names no place of its own (a bare name, or a path that is not absolute)
// means a subfolder of the users folder.
QString asUserFolderValue(const QString& value)
{
    if (isRelativeUserPath(value) || QFileInfo(value).isAbsolute())
        return value;
    return QStringLiteral("./") + value;
}

}  // namespace

User::User(StoreServices& station) : m_st(station) {}

User::~User() = default;

void User::markChanged()
{
    if (m_parent)
        m_parent->markChanged();
}

QString User::usersFolder() const
{
    return m_parent ? m_parent->Folder() : QString();
}

void User::setID(qint16 id)
{
    // 0 stands for "no ID yet": setUserName and setUserFolder rely on it when they need the ID for
    // a default.
    if (id == 0) {
        report(m_st, StatusNumbers::BadUserID, QStringLiteral("Bad user ID!"),
               QStringLiteral("ID пользователя не может быть равно 0!"));
        return;
    }
    if (id == m_id)
        return;
    if (m_parent && !m_parent->CheckUserID(id))
        return;
    m_id = id;
    markChanged();
}

// An empty name falls back on the ID, 7 giving "User7", so the ID has to be set first. A refusal
// by the list leaves the old name in place.
void User::setUserName(const QString& name)
{
    QString value = name.trimmed();
    if (value.isEmpty()) {
        if (m_id == 0) {
            report(m_st, StatusNumbers::BadUserID, QStringLiteral("Bad user ID!"),
                   QStringLiteral("Идентификатор пользователя не может быть равным 0!"));
            return;
        }
        value = QStringLiteral("User") + QString::number(m_id);
    }
    if (value == m_userName.trimmed())
        return;
    if (m_parent && !m_parent->CheckUserName(m_id, value))
        return;
    m_userName = value;
    markChanged();
}

void User::setUserPassword(const QString& password)
{
    m_password = password.trimmed();
    markChanged();
}

void User::setPhone(const QString& phone)
{
    m_phone = phone.trimmed();
    markChanged();
}

void User::setUserFolder(const QString& folder)
{
    QString value = folder.trimmed();
    if (value == m_folder.trimmed())
        return;
    if (!m_parent) {
        m_folder = value;
        return;
    }
    try {
        if (value.isEmpty()) {
            if (m_userName.trimmed().isEmpty()) {
                if (m_id == 0) {
                    report(m_st, StatusNumbers::BadUserID, QStringLiteral("Bad user ID!"),
                           QStringLiteral("Идентификатор пользователя не может быть равным 0!"));
                    return;
                }
                m_userName = QStringLiteral("User") + QString::number(m_id);
            }
            value = QStringLiteral("./") + m_userName;
        } else {
            value = asUserFolderValue(value);
        }
        const QString base = usersFolder();
        QString path = MakeFullPath(base, value);
        if (!m_parent->CheckUserFolder(m_id, path))
            return;
        m_folder = MakeRelativePath(base, path);
        markChanged();
    } catch (const RunTimeError& e) {
        report(m_st, StatusNumbers::PathNotFound, QStringLiteral("Error: %1(%2)").arg(e.number()).arg(e.description()),
               QStringLiteral("Ошибка назначения каталога пользователя: %1, %2 (%3)")
                   .arg(folder)
                   .arg(e.number())
                   .arg(e.description()));
    }
}

QString User::UserFolderFullPath() const
{
    if (!m_parent)
        return m_folder;
    QString full = MakeFullPath(m_parent->Folder(), m_folder);
    // Callers append "/OutBox" and the like, so trailing slashes go; the size test keeps the root
    // "/" from becoming empty.
    while (full.size() > 1 && full.endsWith(QLatin1Char('/')))
        full.chop(1);
    return full;
}

QVariant User::Properties(const QString& PropertyName)
{
    const QString name = PropertyName.trimmed();
    if (name == QLatin1String("ID"))
        return m_id;
    if (name == QLatin1String("UserName"))
        return m_userName;
    if (name == QLatin1String("UserFolder"))
        return m_folder;
    if (name == QLatin1String("UserPassword"))
        return m_password;
    if (name == QLatin1String("Phone"))
        return m_phone;
    report(m_st, StatusNumbers::ElseErrors, QStringLiteral("Unknown property!"),
           QStringLiteral("Неизвестное свойство!"));
    return {};
}

void User::setProperties(const QString& PropertyName, const QVariant& value)
{
    const QString name = PropertyName.trimmed();
    try {
        if (name == QLatin1String("ID")) {
            bool ok = false;
            const double number = value.toDouble(&ok);
            if (!ok || value.typeId() == QMetaType::Bool)
                throw RunTimeError(13, QStringLiteral("Type mismatch"));
            const double rounded = std::nearbyint(number);
            if (rounded < -32768 || rounded > 32767)
                throw RunTimeError(6, QStringLiteral("Overflow"));
            setID(qint16(rounded));
        } else if (name == QLatin1String("UserName")) {
            setUserName(value.toString());
        } else if (name == QLatin1String("UserFolder")) {
            setUserFolder(value.toString());
        } else if (name == QLatin1String("UserPassword")) {
            setUserPassword(value.toString());
        } else if (name == QLatin1String("Phone")) {
            setPhone(value.toString());
        } else {
            report(m_st, StatusNumbers::ElseErrors, QStringLiteral("Unknown property!"),
                   QStringLiteral("Неизвестное свойство!"));
        }
    } catch (const RunTimeError& e) {
        report(m_st, qint16(e.number()),
               QStringLiteral("Error asssigment property %1 %2(%3)").arg(name).arg(e.number()).arg(e.description()),
               QStringLiteral("Ошибка назначения свойства %1 %2(%3)").arg(name).arg(e.number()).arg(e.description()));
    }
}

void User::Ring(bool SndFlag, bool RcvFlag, bool ClBkFlag, bool ExitFlagArg)
{
    const QString phone = CallBackPhone.isEmpty() ? m_phone : CallBackPhone;
    try {
        m_st.reporter().RaiseEventChangeStatus(
            StatusTypes::Ring, 1,
            QStringLiteral("RING ") + m_userName + QStringLiteral("(") + phone + QStringLiteral(")"),
            QStringLiteral("Звонок ") + m_userName + QStringLiteral("(") + phone + QStringLiteral(")"));
    } catch (...) {
        // A failing messenger does not stop the call.
    }
    if (m_parent && m_parent->Parent())
        m_parent->Parent()->setCurrentUser(shared_from_this());
    SendFlag = SndFlag;
    ReceiveFlag = RcvFlag;
    CallBackFlag = ClBkFlag;
    ExitFlag = ExitFlagArg;
    dial(phone);
}

void User::dial(const QString& phone)
{
    m_st.callPhone(phone);
}

std::shared_ptr<nelk::Sessions> User::Sessions(bool fillNow)
{
    auto list = std::make_shared<nelk::Sessions>(m_st);
    // Filled before it has its owner, so the first fill neither consults nor creates folders.
    if (fillNow)
        list->RefreshEnum(this);
    else
        list->fillWhenRead(this);
    list->attachUser(this);

    if (m_sessions)
        m_earlierSessions.push_back(m_sessions);
    m_sessions = list;
    auto heldElsewhere = [](const std::shared_ptr<nelk::Sessions>& old) {
        return old.use_count() > 1 || old->sessionHeldElsewhere();
    };
    m_earlierSessions.erase(std::remove_if(m_earlierSessions.begin(), m_earlierSessions.end(),
                                           [&](const auto& old) { return !heldElsewhere(old); }),
                            m_earlierSessions.end());
    return list;
}

qint16 User::FilesToSend(QStringList* PathArray, bool FullPath)
{
    return FileLists(m_st).countFiles(UserFolderFullPath() + QStringLiteral("/OutBox"), PathArray, FullPath);
}

bool User::AddToSend(const QStringList& PathArray, bool Move, bool WithoutQuestions)
{
    const QString outbox = UserFolderFullPath() + QStringLiteral("/OutBox/");
    bool result = true;
    try {
        for (const QString& source : PathArray) {
            // A path that is no file turns the result to false, but the remaining ones are still
            // handled.
            if (!fileops::isFile(source)) {
                result = false;
                continue;
            }
            const QString name = QFileInfo(source).fileName();
            // Only the file name counts: "a/x.txt" and "b/x.txt" share one target, and the later
            // one replaces the earlier, or asks first when questions are on.
            const QString target = outbox + name;
            if (QFileInfo::exists(target) && !WithoutQuestions) {
                const QString question = QStringLiteral("Файл ") + m_folder + QStringLiteral("/OutBox/") + name
                                         + QStringLiteral(" существует! Заменить?");
                // Every answer but Yes keeps the file in OutBox and leaves the result as it is.
                if (m_st.dialogs().messageBox(question, Dialogs::YesNo | Dialogs::Question | Dialogs::DefaultButton2,
                                              m_st.reporter().AppTitle())
                    != Dialogs::Yes)
                    continue;
            }
            fileops::replaceFile(source, target, Move);
        }
        return result;
    } catch (const RunTimeError& e) {
        FileLists(m_st).showError(e.number(), e.description(), QStringLiteral("AddToSend"));
    } catch (const std::exception& e) {
        // Shown as PathFileAccess, since a plain std::exception has no error number. An error ends
        // the whole list; files already placed stay.
        FileLists(m_st).showError(Err::PathFileAccess, QString::fromLocal8Bit(e.what()), QStringLiteral("AddToSend"));
    }
    return false;
}

bool User::AddToSend(const QString& path, bool Move)
{
    const QString target = UserFolderFullPath() + QStringLiteral("/OutBox/") + QFileInfo(path).fileName();
    try {
        fileops::replaceFile(path, target, Move);
        // A copy counts as done once replaceFile returns; a move is confirmed by looking for the
        // target.
        return Move ? QFileInfo::exists(target) : true;
    } catch (const RunTimeError& e) {
        FileLists(m_st).showError(e.number(), e.description(), QStringLiteral("AddToSend"));
    } catch (const std::exception& e) {
        FileLists(m_st).showError(Err::PathFileAccess, QString::fromLocal8Bit(e.what()), QStringLiteral("AddToSend"));
    }
    return false;
}

bool User::SelectFilesInOutbox()
{
    return FileLists(m_st).select({UserFolderFullPath() + QStringLiteral("/OutBox/")},
                                  QStringLiteral("SelectFilesInOutbox"));
}

bool User::GetFilesProperties()
{
    return FileLists(m_st).GetFilesProperties();
}

QVariant User::CurrentFileProperties(qint32 CurrentProperty)
{
    return FileLists(m_st).CurrentFileProperties(CurrentProperty);
}

}  // namespace nelk
