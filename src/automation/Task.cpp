#include "automation/Task.h"

#include "automation/OleDate.h"
#include "automation/RodiZudedi.h"
#include "automation/Sheduler.h"
#include "automation/Tasks.h"
#include "link/PortEvents.h"
#include "link/Station.h"
#include "platform/RunTimeError.h"
#include "platform/SerialControl.h"
#include "store/CaseInsensitivePath.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace nelk {

namespace {

// The attempt limit of a Ring or CallBack task; the eleventh attempt turns it to Error.
constexpr int kMaxTries = 10;

int checkedByte(int value)
{
    if (value < 0 || value > 255)
        throw RunTimeError(6, QStringLiteral("Overflow"));
    return value;
}

bool isPathLike(const QString& program)
{
    return program.contains(QLatin1Char('/')) || program.contains(QLatin1Char('\\'));
}

// The program file a path names, from the working folder and ignoring letter case where the
// exact spelling is not there (task files come from peers on a case-blind file system).
QString programFile(const QString& path, const QString& workingFolder)
{
    bool exists = false;
    const QString file = CaseInsensitivePath::resolve(path, workingFolder, &exists);
    if (!exists)
        throw RunTimeError(53, QStringLiteral("File not found"));
    const QFileInfo info(file);
    if (!info.isFile() || !info.isExecutable())
        throw RunTimeError(5, QStringLiteral("Invalid procedure call or argument"));
    return info.absoluteFilePath();
}

// Starts a command line without a shell: the first word is the program, the rest its
// arguments, split and quoted the way a shell would split them but never interpreted. A
// parameter that as a whole names a file (a path with blanks) is that program alone.
void startProgram(const QString& commandLine, const QString& workingFolder)
{
    const QString whole = commandLine.trimmed();
    QString program;
    QStringList arguments;
    bool wholeExists = false;
    const QString wholeFile =
        isPathLike(whole) ? CaseInsensitivePath::resolve(whole, workingFolder, &wholeExists) : QString();
    if (wholeExists && QFileInfo(wholeFile).isFile()) {
        program = programFile(whole, workingFolder);
    } else {
        const QStringList words = QProcess::splitCommand(commandLine);
        if (words.isEmpty())
            throw RunTimeError(5, QStringLiteral("Invalid procedure call or argument"));
        arguments = words.mid(1);
        if (isPathLike(words.first())) {
            program = programFile(words.first(), workingFolder);
        } else {
            program = QStandardPaths::findExecutable(words.first());
            if (program.isEmpty()) {
                // Not run by bare name from the working folder, as no shell would either.
                bool local = false;
                CaseInsensitivePath::resolve(words.first(), workingFolder, &local);
                throw local ? RunTimeError(5, QStringLiteral("Invalid procedure call or argument"))
                            : RunTimeError(53, QStringLiteral("File not found"));
            }
        }
    }
    if (!QProcess::startDetached(program, arguments, workingFolder))
        throw RunTimeError(5, QStringLiteral("Invalid procedure call or argument"));
}

}  // namespace

Task::Task(Station& station) : m_st(station) {}

double Task::InstantDate() const
{
    return toOleDate(m_instant);
}

void Task::setInstantDate(double oleDate)
{
    m_instant = fromOleDate(oleDate);
}

void Task::setTaskTypeValue(int type)
{
    m_taskType = quint8(checkedByte(type));
}

void Task::setCountTryValue(int count)
{
    m_countTry = quint8(checkedByte(count));
}

void Task::Run()
{
    const QString now = generalDateText(m_st.timers().now());
    m_st.rodi().RaiseEventChangeStatus(StatusTypes::RunTasc, qint16(m_taskType), QStringLiteral("TASK: ") + now,
                                       QStringLiteral("Выполнение задачи: ") + now);
    switch (TaskType()) {
    case TaskTypes::Enabled:
        m_fulFilled = true;
        m_st.portEvents().setEnabled(true);
        saveAndReload();
        break;
    case TaskTypes::Disabled:
        m_fulFilled = true;
        m_st.portEvents().setEnabled(false);
        saveAndReload();
        break;
    case TaskTypes::Message:
        m_fulFilled = true;
        m_st.rodi().OptionalMsgBox(m_parameter, QString(), StatusTypes::Message, 0, QString());
        saveAndReload();
        break;
    case TaskTypes::ShellPRG:
        runShell();
        break;
    case TaskTypes::Ring:
    case TaskTypes::CallBack:
        runRing();
        break;
    }
}

void Task::runShell()
{
    try {
        startProgram(m_parameter, m_st.programFolder());
        m_fulFilled = true;
    } catch (const RunTimeError& e) {
        m_status = RunTypes::Error;
        const QString now = generalDateText(m_st.timers().now());
        m_st.rodi().RaiseEventChangeStatus(StatusTypes::Error, qint16(e.number()), QStringLiteral("ERROR TASK: ") + now,
                                           QStringLiteral("Ошибка при выполнении задачи: ") + now);
    }
    saveAndReload();
}

void Task::runRing()
{
    const qsizetype noSend = m_parameter.indexOf(QLatin1String(" /NS"));
    const bool sndFlag = noSend < 0;
    const QString userName = sndFlag ? m_parameter : m_parameter.left(noSend).trimmed();

    Sheduler& sheduler = m_st.sheduler();
    const std::shared_ptr<User> user = m_st.userData().Users()->GetUserFromName(userName);
    if (!user) {
        m_status = RunTypes::Error;
        saveAndReload();
        return;
    }
    const int tries = int(m_countTry) + 1;
    m_countTry = quint8(std::min(tries, 255));
    if (tries > kMaxTries) {
        // Failed before the event: a messenger that throws must not leave it to be tried again.
        m_status = RunTypes::Error;
        const QString now = generalDateText(m_st.timers().now());
        m_st.rodi().RaiseEventChangeStatus(
            StatusTypes::Error, 1, QStringLiteral("ERROR TASK: COUNT TRY > 10 -") + now,
            QStringLiteral("Ошибка при выполнении задачи: количество попыток больше 10 -") + now);
        saveAndReload();
        m_st.portEvents().SetTrayIcon(0);
        return;
    }
    m_status = RunTypes::Running;
    sheduler.setCurrentTask(shared_from_this());
    user->Ring(sndFlag, true, TaskType() == TaskTypes::CallBack, true);
}

void Task::saveAndReload()
{
    Tasks& tasks = m_st.sheduler().tasks();
    if (tasks.Save())
        tasks.Load();
}

}  // namespace nelk
