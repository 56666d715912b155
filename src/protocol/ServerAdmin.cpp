// Remote administration on the answering side: moving around the file system, listing folders
// and volumes, starting programs, reading the clock and the scheduler, adding tasks.
//
// Replies (the prompt CR LF "COMMAND:" follows each, except after a silent CDLASTCNT):
//
//   CD path       the folder's full path, or "BAD_PATH: " path                  [no line end]
//   CDOUTBOX      the same for the user's OutBox
//   CDLASTCNT     the same for the newest earlier session folder under Sent; nothing at all
//                 when there is none
//   CURDIR        the stored user folder + "/OutBox" while no folder was chosen, else the
//                 chosen folder's full path upper-cased                          [CR LF]
//   DIR [path]    "<subfolder>" lines, then file paths (the file commands' listing)
//   DRIVES        "root|SIZE=free/total" per mounted volume, one after another   [no line end]
//   SHELL cmd[|s] "OK", "NOT_EXECUTABLE" or "BAD_PATH"                           [CR LF]
//                 other failures "ERROR SHELL: (n) DESCRIPTION"                  [no line end]
//   DATE          "dd.MM.yyyy HH:mm:ss" (the date alone at midnight)             [CR LF]
//   TASKS         "instant|type|parameter|description|status|tries" [CR] per pending task,
//                 "NO_TASKS" [CR] without tasks
//   ADDTASK instant|type|parameter|description|
//                 nothing, or one of "BAD_TASK", "BAD_TASK_INSTANT>" text, "BAD_TASK_TYPE",
//                 "BAD_TASK_TYPE>" text, "BAD_USER", "BAD_USER>" name, "BAD_PATH",
//                 "BAD_PATH>" path, "ERROR_TASK_ADD", "ERROR_TASK_ADD>(n) description"
//                                                                                [no line end]
//
// The callers' file systems ignore letter case: paths of CD and DIR and the program of SHELL
// are matched against the real entries ignoring case; SHELL's arguments keep the case they
// were typed in. SHELL never involves a shell: the line is split into a program and its
// arguments and nothing in it is interpreted.

#include "protocol/ServerAdmin.h"

#include "automation/OleDate.h"
#include "automation/Sheduler.h"
#include "automation/Task.h"
#include "automation/Tasks.h"
#include "link/Station.h"
#include "platform/RunTimeError.h"
#include "protocol/LineLayer.h"
#include "protocol/ServerFiles.h"
#include "protocol/ServerSession.h"
#include "store/CaseInsensitivePath.h"
#include "store/Connection.h"
#include "store/Status.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStorageInfo>

#include <optional>

namespace nelk {

namespace {

const QString kBadPath = QStringLiteral("BAD_PATH");
const QString kNotRunnable = QStringLiteral("Invalid procedure call or argument");
const QString kNotFound = QStringLiteral("File not found");

QList<ServerAdmin::Volume> mountedVolumes()
{
    QList<ServerAdmin::Volume> volumes;
    for (const QStorageInfo& info : QStorageInfo::mountedVolumes()) {
        ServerAdmin::Volume v;
        v.root = info.rootPath();
        v.ready = info.isValid() && info.isReady() && info.bytesAvailable() >= 0 && info.bytesTotal() >= 0;
        v.free = info.bytesAvailable();
        v.total = info.bytesTotal();
        volumes << v;
    }
    return volumes;
}

bool isPathLike(const QString& program)
{
    return program.contains(QLatin1Char('/')) || program.contains(QLatin1Char('\\'));
}

bool isRunnable(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// The program file a command line's first word names: a path (from the working folder) or a
// name looked up in PATH, both ignoring case where the exact spelling is not there.
QString findProgram(const QString& program, const QString& workingFolder)
{
    if (isPathLike(program)) {
        bool exists = false;
        const QString path = CaseInsensitivePath::resolve(program, workingFolder, &exists);
        if (!exists)
            throw RunTimeError(Err::FileNotFound, kNotFound);
        if (!isRunnable(path))
            throw RunTimeError(Err::AccessDenied, kNotRunnable);
        return path;
    }
    const QString exact = QStandardPaths::findExecutable(program);
    if (!exact.isEmpty())
        return exact;
    bool seen = false;
    for (const QString& dir : qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        bool exists = false;
        const QString path = CaseInsensitivePath::resolve(program, dir, &exists);
        if (!exists)
            continue;
        if (isRunnable(path))
            return path;
        seen = true;
    }
    // A program in the working folder is not run by bare name, as no shell would either.
    bool local = false;
    CaseInsensitivePath::resolve(program, workingFolder, &local);
    if (seen || local)
        throw RunTimeError(Err::AccessDenied, kNotRunnable);
    throw RunTimeError(Err::FileNotFound, kNotFound);
}

// The instant of ADDTASK: a date, a date with a time, or a time of day alone, which comes back
// on 30.12.1899, the day of no date.
std::optional<QDateTime> parseInstant(const QString& field)
{
    if (std::optional<QDateTime> dt = parseGeneralDate(field))
        return dt;
    const QString t = field.trimmed();
    for (const char* form : {"H:mm:ss", "H:mm"}) {
        const QTime time = QTime::fromString(t, QLatin1String(form));
        if (time.isValid())
            return QDateTime(QDate(1899, 12, 30), time);
    }
    return std::nullopt;
}

}  // namespace

ServerAdmin::ServerAdmin(Station& station) : m_st(station), m_volumes(mountedVolumes) {}

void ServerAdmin::prompt()
{
    m_st.lineLayer().SetCommandMode(QString(), true, StatusTypes::CommandMode);
}

QString ServerAdmin::workingFolder() const
{
    return m_st.programFolder();
}

QString ServerAdmin::pathBase() const
{
    return QDir::currentPath();
}

User& ServerAdmin::currentUser()
{
    const std::shared_ptr<User>& user = m_st.userData().currentUserPeek();
    if (!user)
        throw RunTimeError(91, QStringLiteral("Object variable or With block variable not set"));
    return *user;
}

// ---------------------------------------------------------------------------------------------
// Folders

// Other users than the administrators keep to their own folders.
bool ServerAdmin::refused(const QString& reply)
{
    if (m_st.serverSession().isAdministrator())
        return false;
    m_st.lineLayer().Send(reply);
    prompt();
    return true;
}

void ServerAdmin::ChangeFolder(const QString& path)
{
    if (!refused(QStringLiteral("BAD_PATH: ") + path))
        changeFolder(path);
}

void ServerAdmin::changeFolder(const QString& path)
{
    // A folder that cannot be opened is as good as missing to the caller.
    QString reply = QStringLiteral("BAD_PATH: ") + path;
    if (!path.trimmed().isEmpty()) {
        bool exists = false;
        const QString resolved = QDir::cleanPath(CaseInsensitivePath::resolve(path, pathBase(), &exists));
        if (exists && QFileInfo(resolved).isDir() && QDir(resolved).isReadable()) {
            m_st.proto.CurrentFolder = resolved;
            reply = resolved;
        }
    }
    m_st.lineLayer().Send(reply);
    prompt();
}

void ServerAdmin::ChangeToOutBox()
{
    changeFolder(currentUser().UserFolderFullPath() + QStringLiteral("/OutBox"));
}

void ServerAdmin::ChangeToLastSent()
{
    const QString sent = currentUser().UserFolderFullPath() + QStringLiteral("/Sent");
    const QFileInfo info(sent);
    if (!info.isDir())
        throw RunTimeError(Err::PathNotFound, QStringLiteral("Path not found"));
    const QString thisCall = m_st.LinkSession ? m_st.LinkSession->IDConn() : QString();
    QString newest;
    for (const QString& name : QDir(sent).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (name == thisCall)
            continue;
        if (newest.isEmpty() || QString::compare(name, newest, Qt::CaseSensitive) > 0)
            newest = name;
    }
    if (newest.isEmpty())
        return;  // the first call of this user: nothing is written, not even the prompt
    changeFolder(sent + QLatin1Char('/') + newest);
}

void ServerAdmin::CurrentDirectory()
{
    const QString& current = m_st.proto.CurrentFolder;
    const QString reply =
        current.isEmpty() ? currentUser().UserFolder() + QStringLiteral("/OutBox") : current.toUpper();
    m_st.lineLayer().Send(reply + Line::CrLf);
    prompt();
}

void ServerAdmin::ListDirectory(const QString& path)
{
    if (refused(QStringLiteral("BAD_PATH: ") + path))
        return;
    QString target = path;
    if (!path.trimmed().isEmpty()) {
        bool exists = false;
        const QString resolved = QDir::cleanPath(CaseInsensitivePath::resolve(path, pathBase(), &exists));
        if (exists && QFileInfo(resolved).isDir())
            target = resolved;
    }
    m_st.serverFiles().ListFolder(target, true, true);
}

void ServerAdmin::ListDrives()
{
    if (refused(kBadPath))
        return;
    QString reply;
    for (const Volume& v : m_volumes()) {
        if (!v.ready) {
            // What was listed so far still reaches the caller, then the error line.
            m_st.lineLayer().Send(reply);
            throw RunTimeError(71, QStringLiteral("Disk not ready"));
        }
        reply +=
            v.root + QStringLiteral("|SIZE=") + QString::number(v.free) + QLatin1Char('/') + QString::number(v.total);
    }
    m_st.lineLayer().Send(reply);
    prompt();
}

// ---------------------------------------------------------------------------------------------
// Programs

ServerAdmin::ShellRequest ServerAdmin::ParseShellArgument(const QString& argument)
{
    ShellRequest request;
    const qsizetype bar = argument.indexOf(QLatin1Char('|'));
    if (bar < 0) {
        request.commandLine = argument.trimmed();
        return request;
    }
    request.commandLine = argument.left(bar).trimmed();
    bool ok = false;
    const int style = argument.mid(bar + 1).trimmed().toInt(&ok);
    if (ok && (style == 0 || style == 1 || style == 2 || style == 3 || style == 4 || style == 6))
        request.windowStyle = style;
    return request;
}

void ServerAdmin::startProgram(const QString& commandLine)
{
    const QStringList words = QProcess::splitCommand(commandLine);
    if (words.isEmpty())
        throw RunTimeError(Err::AccessDenied, kNotRunnable);
    QProcess process;
    process.setProgram(findProgram(words.first(), workingFolder()));
    process.setArguments(words.mid(1));
    process.setWorkingDirectory(workingFolder());
    process.setStandardInputFile(QProcess::nullDevice());
    if (m_lastShell.windowStyle == 0) {
        // Hidden: nothing of it shows on this program's console either.
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
    }
    qint64 pid = 0;
    if (!process.startDetached(&pid) || pid <= 0)
        throw RunTimeError(Err::AccessDenied, kNotRunnable);
}

bool ServerAdmin::RunShell(const QString& commandLine)
{
    // The line layer hands over the upper-cased argument; the arguments go to the program as
    // they were typed.
    QString typed = commandLine;
    const QString received = m_st.lineLayer().receivedLine();
    const QString keyword = QStringLiteral("SHELL");
    if (received.startsWith(keyword, Qt::CaseInsensitive)) {
        const QString rest = received.mid(keyword.size()).trimmed();
        if (rest.toUpper() == commandLine)
            typed = rest;
    }
    m_lastShell = ParseShellArgument(typed);
    if (refused(kBadPath + Line::CrLf))
        return false;

    QString reply;
    bool started = false;
    try {
        startProgram(m_lastShell.commandLine);
        reply = Line::Ok + Line::CrLf;
        started = true;
    } catch (const RunTimeError& e) {
        if (e.number() == Err::AccessDenied)
            reply = QStringLiteral("NOT_EXECUTABLE") + Line::CrLf;
        else if (e.number() == Err::FileNotFound)
            reply = kBadPath + Line::CrLf;
        else
            reply = QStringLiteral("ERROR SHELL: (%1) %2").arg(e.number()).arg(e.description().toUpper());
    }
    m_st.lineLayer().Send(reply);
    prompt();
    return started;
}

// ---------------------------------------------------------------------------------------------
// Clock and scheduler

void ServerAdmin::ShowDate()
{
    m_st.lineLayer().Send(generalDateText(m_st.timers().now()) + Line::CrLf);
    prompt();
}

void ServerAdmin::ListTasks()
{
    Tasks& tasks = m_st.sheduler().tasks();
    QString reply;
    if (tasks.Count() == 0) {
        reply = QStringLiteral("NO_TASKS") + Line::Cr;
    } else {
        for (int i = 1; i <= tasks.Count(); ++i) {
            const Task& t = tasks.at(i);
            if (t.FulFilled())
                continue;
            const QChar bar = QLatin1Char('|');
            reply += generalDateText(t.Instant()) + bar + QString::number(t.TaskTypeValue()) + bar + t.Parameter() + bar
                     + t.Description() + bar + QString::number(t.StatusValue()) + bar
                     + QString::number(t.CountTryValue()) + Line::Cr;
        }
    }
    m_st.lineLayer().Send(reply);
    prompt();
}

bool ServerAdmin::namesExistingFile(const QString& parameter)
{
    if (parameter.trimmed().isEmpty())
        return false;
    if (QFileInfo(QDir(workingFolder()).absoluteFilePath(parameter)).isFile())
        return true;
    // A command line: its program must be there the way the task will start it.
    const QStringList words = QProcess::splitCommand(parameter);
    if (words.isEmpty())
        return false;
    const QString& program = words.first();
    if (isPathLike(program))
        return QFileInfo(QDir(workingFolder()).absoluteFilePath(program)).isFile();
    return !QStandardPaths::findExecutable(program).isEmpty();
}

QString ServerAdmin::addTask(const QString& argument)
{
    const QString bar = QStringLiteral("|");
    qsizetype end = argument.indexOf(bar);
    if (end < 0)
        return QStringLiteral("BAD_TASK");

    // Instant.
    const QString instantField = argument.left(end);
    std::optional<QDateTime> instant = parseInstant(instantField);
    if (!instant) {
        if (instantField.size() == 5 && instantField.at(2) == QLatin1Char(':')) {
            const QString today =
                m_st.timers().now().toString(QStringLiteral("dd.MM.yyyy")) + QLatin1Char(' ') + instantField;
            instant = parseGeneralDate(today);
            if (!instant)
                return QStringLiteral("BAD_TASK_INSTANT>") + today;
        } else {
            return QStringLiteral("BAD_TASK_INSTANT>") + instantField;
        }
    }
    QString rest = argument.mid(end + 1);

    // Type.
    end = rest.indexOf(bar);
    if (end < 0)
        return QStringLiteral("BAD_TASK_TYPE");
    const QString typeField = rest.left(end);
    if (typeField.size() != 1 || !typeField.at(0).isDigit() || typeField.at(0).unicode() > '9')
        return QStringLiteral("BAD_TASK_TYPE>") + typeField;
    const int type = typeField.at(0).unicode() - '0';
    rest = rest.mid(end + 1);

    // Parameter.
    QString parameter;
    end = rest.indexOf(bar);
    if (end < 0) {
        if (type == int(TaskTypes::Ring))
            return QStringLiteral("BAD_USER");
        if (type == int(TaskTypes::ShellPRG))
            return kBadPath;
    } else {
        parameter = rest.left(end);
        rest = rest.mid(end + 1);
        if (type == int(TaskTypes::Ring)) {
            const qsizetype noSend = parameter.indexOf(QLatin1String(" /NS"));
            const QString userName = noSend < 0 ? parameter : parameter.left(noSend).trimmed();
            if (!m_st.userData().Users()->GetUserFromName(userName))
                return QStringLiteral("BAD_USER>") + parameter;
        } else if (type == int(TaskTypes::ShellPRG)) {
            if (!namesExistingFile(parameter))
                return QStringLiteral("BAD_PATH>") + parameter;
        }
    }

    // Description, only when closed by its "|".
    QString description;
    if (end >= 0) {
        end = rest.indexOf(bar);
        if (end >= 0)
            description = rest.left(end);
    }

    // An instant without a date (its year is 1899) is for today.
    if (instant->date().year() == 1899)
        instant = QDateTime(m_st.timers().now().date(), instant->time());
    // TASKS.ini keeps one task per instant and no value holding ";" or ending in a blank: a task
    // it could not keep is refused now instead of being lost at the next reload.
    for (const QString& text : {parameter, description}) {
        if (text.contains(QLatin1Char(';')) || text.endsWith(QLatin1Char(' ')))
            throw RunTimeError(Err::AccessDenied, kNotRunnable);
    }
    Tasks& tasks = m_st.sheduler().tasks();
    const QString section = generalDateText(*instant);
    bool taken = tasks.holdsUnloaded(section);
    for (int i = 1; i <= tasks.Count() && !taken; ++i)
        taken = !tasks.at(i).FulFilled() && generalDateText(tasks.at(i).Instant()) == section;
    if (taken)
        throw RunTimeError(457, QStringLiteral("This key is already associated with an element of this collection"));
    if (!tasks.Add(*instant, type, parameter, description, QString()))
        return QStringLiteral("ERROR_TASK_ADD");
    return QString();
}

void ServerAdmin::AddTaskCommand(const QString& argument)
{
    if (refused(kBadPath))
        return;
    QString reply;
    try {
        reply = addTask(argument);
    } catch (const RunTimeError& e) {
        reply = QStringLiteral("ERROR_TASK_ADD>(%1) %2").arg(e.number()).arg(e.description());
    } catch (const std::exception& e) {
        reply = QStringLiteral("ERROR_TASK_ADD>(0) %1").arg(QString::fromLocal8Bit(e.what()));
    }
    m_st.lineLayer().Send(reply);
    prompt();
}

}  // namespace nelk
