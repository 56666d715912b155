#pragma once

#include <QStringList>

#include <memory>

namespace nelk {

class Connection;

// The cursors of the user database that the whole program shares: the one file selection of
// every User and Connection, the session cursor's current connection, and the "first step
// pending" flag of the user and session cursors (only one of the two may be between its start
// and its first step at a time).
struct FileSelection {
    QStringList Files;     // full paths, in the order the folder listed them
    int CurrentFile = -1;  // index into Files; -1 = none
    bool EnumFirstPending = false;
    std::shared_ptr<Connection> CurrentConnection;  // Sessions.CurrentConnection
};

}  // namespace nelk
