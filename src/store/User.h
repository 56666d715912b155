#pragma once

#include "store/Users.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <vector>

namespace nelk {

class StoreServices;
class Sessions;

// One remote user: who may log on (name and password), where his files live (UserFolder with
// InBox, OutBox and Sent), the number dialled for him and the client side's exchange flags.
// Once in a list (Parent set) every setter keeps the list's IDs, names and folders unique and
// the folder valid. Always held by std::shared_ptr (Ring hands itself to UserData).
class User : public QObject, public std::enable_shared_from_this<User> {
    Q_OBJECT
    Q_PROPERTY(qint16 ID READ ID WRITE setID)
    Q_PROPERTY(QString UserName READ UserName WRITE setUserName)
    Q_PROPERTY(QString UserPassword READ UserPassword WRITE setUserPassword)
    Q_PROPERTY(QString Phone READ Phone WRITE setPhone)
    Q_PROPERTY(QString UserFolder READ UserFolder WRITE setUserFolder)
    Q_PROPERTY(QString UserFolderFullPath READ UserFolderFullPath)
    Q_PROPERTY(bool SendFlag MEMBER SendFlag)
    Q_PROPERTY(bool ReceiveFlag MEMBER ReceiveFlag)
    Q_PROPERTY(bool CallBackFlag MEMBER CallBackFlag)
    Q_PROPERTY(bool ExitFlag MEMBER ExitFlag)
    Q_PROPERTY(QString CallBackPhone MEMBER CallBackPhone)
    Q_PROPERTY(quint8 StartStep MEMBER StartStep)

public:
    explicit User(StoreServices& station);
    ~User() override;

    qint16 ID() const { return m_id; }
    void setID(qint16 id);
    QString UserName() const { return m_userName; }
    void setUserName(const QString& name);
    QString UserPassword() const { return m_password; }
    void setUserPassword(const QString& password);
    QString Phone() const { return m_phone; }
    void setPhone(const QString& phone);
    // The fingerprint of the one client certificate this user logs on with ("" for any line):
    // with it, the password alone does not log him on.
    QString CertificatePin() const { return m_certificatePin; }
    void setCertificatePin(const QString& pin) { m_certificatePin = pin.trimmed(); }
    // Stored form: "./name" inside the users folder, a full path elsewhere.
    QString UserFolder() const { return m_folder; }
    void setUserFolder(const QString& folder);
    // Full path without a trailing "/" when listed; the stored form otherwise.
    QString UserFolderFullPath() const;
    // The list the user was added to; stays after the user is removed from it.
    nelk::Users* Parent() const { return m_parent; }

    // A field by name: "ID", "UserName", "UserFolder", "UserPassword", "Phone" (trimmed, exact).
    Q_INVOKABLE QVariant Properties(const QString& PropertyName);
    Q_INVOKABLE void setProperties(const QString& PropertyName, const QVariant& value);

    // Makes the user current, stores the four flags and dials CallBackPhone, else Phone.
    Q_INVOKABLE void Ring(bool SndFlag = true, bool RcvFlag = true, bool ClBkFlag = false, bool ExitFlag = true);

    // A new list of the user's sessions, read from the folders now; kept until the next read.
    // fillNow false: the list a call registers its session in, read from the folders only
    // when something looks at it.
    std::shared_ptr<nelk::Sessions> Sessions(bool fillNow = true);
    // The list of the last read without reading again; empty before the first read.
    std::shared_ptr<nelk::Sessions> lastSessions() const { return m_sessions; }

    // OutBox.
    // Number of files in OutBox; a given array receives their full paths (or names).
    qint16 FilesToSend(QStringList* PathArray = nullptr, bool FullPath = true);
    Q_INVOKABLE qint16 FilesToSend(bool FullPath) { return FilesToSend(nullptr, FullPath); }
    // Copies (or moves) files into OutBox. A list may ask before replacing; a single path never asks.
    bool AddToSend(const QStringList& PathArray, bool Move = false, bool WithoutQuestions = true);
    Q_INVOKABLE bool AddToSend(const QString& path, bool Move = false);
    Q_INVOKABLE bool SelectFilesInOutbox();
    Q_INVOKABLE bool GetFilesProperties();
    Q_INVOKABLE QVariant CurrentFileProperties(qint32 CurrentProperty = 7);

    // Client side: what the next exchange does. Plain fields, set by the exchange and the windows.
    bool SendFlag = true;
    bool ReceiveFlag = true;
    bool CallBackFlag = false;
    bool ExitFlag = true;
    // Dialled instead of Phone when set; emptied when a link starts, so it serves one call.
    QString CallBackPhone;
    // First exchange step of the next session (copied into Connection::ExchangeStep).
    quint8 StartStep = 0;

private:
    friend class Users;
    // Dials for Ring; the link control's CallPhone goes here.
    void dial(const QString& phone);
    void markChanged();
    QString usersFolder() const;

    StoreServices& m_st;
    QPointer<nelk::Users> m_parent;
    qint16 m_id = 0;
    QString m_userName;
    QString m_password;
    QString m_phone;
    QString m_certificatePin;
    QString m_folder;
    std::shared_ptr<nelk::Sessions> m_sessions;
    // Earlier lists kept while a session of theirs is still held elsewhere (the call in
    // progress, the session cursor), so that session keeps its parent and its folders.
    std::vector<std::shared_ptr<nelk::Sessions>> m_earlierSessions;
};

}  // namespace nelk
