#pragma once

#include <QString>

namespace nelk {

class Station;

// The server's directory, drive, program, date and task commands. Each writes its reply and
// the prompt itself.
class ServerAdmin {
public:
    explicit ServerAdmin(Station& station) : m_st(station) {}

    void ChangeFolder(const QString& path);
    void ChangeToLastSent();
    void ChangeToOutBox();
    void ListDirectory(const QString& path);
    void ListDrives();
    bool RunShell(const QString& commandLine);
    void CurrentDirectory();
    void AddTaskCommand(const QString& argument);
    void ListTasks();
    void ShowDate();

private:
    Station& m_st;
};

}  // namespace nelk
