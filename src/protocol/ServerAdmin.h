#pragma once


#include <QByteArray>
#include <QString>

namespace nelk {

class Station;
struct Frame;

// The server's directory, drive, program, date and task commands.
class ServerAdmin {
public:
    explicit ServerAdmin(Station& station) : m_st(station) {}

    void ChangeFolder(const QString& path);
    void ChangeToLastSent();
    void ListDrives();
    bool RunShell(const QString& commandLine);
    void AddTaskCommand(const QString& argument);

private:
    Station& m_st;
};

}  // namespace nelk
