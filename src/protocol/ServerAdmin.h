#pragma once

#include <QList>
#include <QString>

#include <functional>

namespace nelk {

class Station;
class User;

// The server's directory, drive, program, date and task commands. Each writes its reply and
// the prompt itself (CDLASTCNT without an earlier session writes nothing at all).
class ServerAdmin {
public:
    explicit ServerAdmin(Station& station);

    // CD: the folder becomes the current folder and its full path is the reply, or
    // "BAD_PATH: " path. Relative paths start from the working folder, as GETFILE's do.
    void ChangeFolder(const QString& path);
    // CDLASTCNT: the newest session folder under Sent other than this call's.
    void ChangeToLastSent();
    // CDOUTBOX.
    void ChangeToOutBox();
    // DIR: subfolders as "<path>", then files, full paths.
    void ListDirectory(const QString& path);
    // DRIVES: "root|SIZE=free/total" for each mounted volume, no separator.
    void ListDrives();
    // SHELL: starts the program detached; True when it started.
    bool RunShell(const QString& commandLine);
    // CURDIR.
    void CurrentDirectory();
    // ADDTASK instant|type|parameter|description|
    void AddTaskCommand(const QString& argument);
    // TASKS.
    void ListTasks();
    // DATE.
    void ShowDate();

    // A SHELL argument split into its command line and window style ("cmd|3").
    struct ShellRequest {
        QString commandLine;
        int windowStyle = 0;  // 0 hidden, 1-4 and 6 as accepted; any other value given is 0
    };
    static ShellRequest ParseShellArgument(const QString& argument);
    // The request of the last SHELL. A detached program here opens its own windows, if any;
    // of the styles only "hidden" has an effect: the program's output stays off this console.
    const ShellRequest& lastShell() const { return m_lastShell; }

    // A mounted volume as DRIVES reports it.
    struct Volume {
        QString root;
        qint64 free = 0;
        qint64 total = 0;
        bool ready = true;
    };
    using VolumeSource = std::function<QList<Volume>()>;
    // The mounted volumes by default; tests put in volumes that are not ready.
    void setVolumeSource(VolumeSource source) { m_volumes = std::move(source); }

private:
    bool refused(const QString& reply);
    void changeFolder(const QString& path);
    void prompt();
    // Where SHELL runs its programs and finds a relative program: the program folder, as for
    // the scheduler's program tasks.
    QString workingFolder() const;
    // Where relative paths of CD and DIR start.
    QString pathBase() const;
    User& currentUser();
    // Starts a command line without a shell; throws RunTimeError 53 (no such program) or 5.
    void startProgram(const QString& commandLine);
    // The ADDTASK checks; the error text, empty when the task was added.
    QString addTask(const QString& argument);
    bool namesExistingFile(const QString& parameter);

    Station& m_st;
    VolumeSource m_volumes;
    ShellRequest m_lastShell;
};

}  // namespace nelk
