#pragma once

#include <QHash>
#include <QString>

#include <memory>

namespace nelk {

class Station;
class User;

// The answering side's session control: the start of a call, the logon dialogue, LOGOFF, END
// and EXIT, DISABLED, CALLBACK and the clean-up of session folders that stayed empty.
class ServerSession {
public:
    explicit ServerSession(Station& station) : m_st(station) {}

    // The modem reported a connection (both sides): the call's session begins.
    bool OnCD();
    // One step of the logon dialogue; False after the third wrong password.
    bool Logon(const QString& line);
    // The first user of that name (trimmed, exact) if the password (trimmed) is his.
    std::shared_ptr<User> FindLogonUser(const QString& userName, const QString& password);
    void CallBack(const QString& argument);
    void RemoveEmptySessionFolders();

    // Command branches.
    void LogOff();
    void EndCall();
    void Disable();

    bool hasCurrentUser();
    // The current user may use the whole machine: CD, DIR, DRIVES, SHELL, ADDTASK and full
    // paths in GETFILE and FILE=. Every user while [Security] AdminUsers is empty.
    bool isAdministrator();

    // Whether this name and password would log on now (a locked-out name never does): the
    // rule the echo follows, so that it masks exactly the lines the dialogue takes for passwords.
    bool logsOn(const QString& userName, const QString& password);
    // Whether that user name is locked out now.
    bool lockedOut(const QString& userName) const;

private:
    // The user has no certificate pinned, or the caller showed that one on this line.
    bool certificateMatches(const User& user) const;
    void reportCertificate(const User& user);
    // The answer to a password (user empty: a wrong one); False when the call is to end.
    bool answerPassword(const std::shared_ptr<User>& user, const QString& name, bool last);
    void keepCurrentFolderWithin(const User& user);
    // A [Security] setting in seconds; fallback when it is not set or not a number.
    int securitySeconds(const QString& key, int fallback);
    static QString failureKey(const QString& userName);
    void countFailure(const QString& userName);

    // A Ring task due now that calls the user back.
    void AddCallBackTask(const QString& parameter);

    Station& m_st;
    struct NameFailures {
        int failures = 0;
        qint64 lockedUntilMs = -1;  // timer service milliseconds
        qint64 lastMs = 0;
    };
    // Wrong passwords per user name (trimmed), across calls.
    QHash<QString, NameFailures> m_failures;
};

}  // namespace nelk
