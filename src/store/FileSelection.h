#pragma once

#include <QStringList>

namespace nelk {

// The one file selection of the program, shared by every User and Connection.
struct FileSelection {
    QStringList Files;     // full paths, in the order the file system listed them
    int CurrentFile = -1;  // index into Files; -1 = none
    // The user cursor's "first pending" walk (UserData.EnumFirstPending).
    bool EnumFirstPending = false;
};

}  // namespace nelk
