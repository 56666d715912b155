#pragma once

#include <QString>

namespace nelk {

// One numbering for the status event type, the session status, the client's exchange step and
// (0 to 2) the link mode.
enum StatusTypes : qint16 {
    Wait = 0,
    Server = 1,
    Client = 2,
    Connect = 3,
    LogOn = 4,
    LogOnUserName = 41,
    LogOnUserPsswrd = 42,
    CommandRun = 5,
    CommandMode = 51,
    Send = 6,
    WaitConfirmationSend = 7,
    Receive = 8,
    Data = 9,
    DataMode = 91,
    Disconnect = 10,
    Error = 11,
    Message = 12,
    Complete = 13,
    Unknown = 14,
    IsCallBack = 15,
    RunTasc = 16,
    Ring = 17,
    NoFiles = 18,
    Statistics = 19,
};

// Status numbers of the user database's reports.
enum StatusNumbers : qint16 {
    PathNotFound = 4,
    UserExist = 3,
    BadUserSettings = 2,
    BadUserID = 1,
    ElseErrors = 0,
    ErrorChangesStatus = -1,
};

struct Status {
    qint16 Type = 0;
    qint16 Number = 0;
    QString DescrEn;
    QString DescrRu;
};

// Automation Booleans cross the interface as -1 / 0.
inline constexpr qint16 VbTrue = -1;
inline constexpr qint16 VbFalse = 0;

}  // namespace nelk
