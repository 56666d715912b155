#pragma once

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

private:
    // The user has no certificate pinned, or the caller showed that one (reported if not).
    bool certificateAccepted(const User& user);
    // The answer to a wrong password; False when it was the last of the call.
    bool answerWrongPassword(bool last);
    // A [Security] setting in seconds; fallback when it is not set or not a number.
    int securitySeconds(const QString& key, int fallback);
    void startLockout();
    bool lockedOut() const;

    // A Ring task due now that calls the user back.
    void AddCallBackTask(const QString& parameter);

    Station& m_st;
    // Until when (timer service milliseconds) the line refuses calls; -1 none.
    qint64 m_lockedUntilMs = -1;
};

}  // namespace nelk
