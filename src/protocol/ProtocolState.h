#pragma once

#include <QString>
#include <QStringList>

namespace nelk {

struct ProtocolState {
    QString InputBuffer;
    bool LoggedOn = false;
    bool PasswordSent = false;
    quint8 LogonAttempts = 0;
    QString EnteredUserName;
    QString EnteredPassword;
    QString CurrentFolder;  // "" = the user's OutBox
    QStringList GiveList;
    QStringList SentList;
    bool AutoExchange = true;
    bool FilePending = false;
    qint32 RemoteFileCount = 0;
    quint8 BadFrames = 0;
    qint32 InactivityCounter = 0;
    quint8 MoreFiles = 0;
};

}  // namespace nelk
