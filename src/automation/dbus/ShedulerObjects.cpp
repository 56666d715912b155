#include "automation/dbus/ShedulerObjects.h"

#include "automation/OleDate.h"
#include "automation/Sheduler.h"
#include "automation/Task.h"
#include "automation/Tasks.h"
#include "automation/dbus/DBusExport.h"
#include "automation/dbus/RodiZudediObject.h"
#include "link/Station.h"
#include "platform/RunTimeError.h"

#include <cmath>

namespace nelk {

namespace {

// An instant a client gives: a finite date of the automation range (1 Jan 100 to 31 Dec 9999)
// that no other task of the list holds already (the list is stored by instant, to the second).
void checkInstant(double when, const Tasks& tasks, const Task* self)
{
    if (!std::isfinite(when) || when < -657434.0 || when >= 2958466.0)
        throw RunTimeError(5, QStringLiteral("Invalid procedure call or argument: %1 is not a date").arg(when));
    const QString text = generalDateText(fromOleDate(when));
    for (int i = 1; i <= tasks.Count(); ++i) {
        const Task& other = tasks.at(i);
        if (&other != self && generalDateText(other.Instant()) == text)
            throw RunTimeError(457, QStringLiteral("This key is already associated with an element of this collection: "
                                                   "a task at %1 exists")
                                        .arg(text));
    }
}

// Gets an owning pointer from the bare QObject the list returns, as pathOf takes a shared one. A
// null or an object of another class gives null. The task must already be owned by a shared_ptr,
// or shared_from_this throws.
std::shared_ptr<Task> sharedTask(QObject* item)
{
    auto* task = qobject_cast<Task*>(item);
    return task ? task->shared_from_this() : nullptr;
}

}  // namespace

bool ShedulerObject::Enabled()
{
    return guard<bool>([&] { return station().sheduler().Enabled(); });
}

void ShedulerObject::setEnabled(bool on)
{
    guard([&] { station().sheduler().setEnabled(on); });
}

QDBusObjectPath ShedulerObject::Tasks() const
{
    return QDBusObjectPath(QStringLiteral("/RodiZudedi/Sheduler/Tasks"));
}

nelk::Tasks& TasksObject::tasks() const
{
    return station().sheduler().tasks();
}

qint32 TasksObject::Count()
{
    return guard<qint32>([&] { return tasks().Count(); });
}

QDBusObjectPath TasksObject::Add(double Instant, qint32 TaskType, const QDBusVariant& Parameter,
                                 const QString& Description, const QString& sKey)
{
    return guard<QDBusObjectPath>(
        [&] {
            checkInstant(Instant, tasks(), nullptr);
            const QVariant parameter = fromDBusVariant(Parameter);
            return m_export.pathOf(sharedTask(tasks().Add(Instant, TaskType, parameter, Description, sKey)));
        },
        noObject());
}

QDBusObjectPath TasksObject::Item(const QDBusVariant& vntIndexKey)
{
    return guard<QDBusObjectPath>([&] { return m_export.pathOf(sharedTask(tasks().Item(indexOrKey(vntIndexKey)))); },
                                  noObject());
}

// Positions count from 1 to Count inclusive: with three tasks the loop asks for 1, 2 and 3, and
// the paths keep that order.
QList<QDBusObjectPath> TasksObject::List()
{
    return guard<QList<QDBusObjectPath>>([&] {
        QList<QDBusObjectPath> paths;
        nelk::Tasks& list = tasks();
        for (int i = 1; i <= list.Count(); ++i)
            paths.append(m_export.pathOf(list.shared(i)));
        return paths;
    });
}

void TasksObject::Remove(const QDBusVariant& vntIndexKey)
{
    guard([&] { tasks().Remove(indexOrKey(vntIndexKey)); });
}

bool TasksObject::Save()
{
    return guard<bool>([&] { return tasks().Save(); });
}

bool TasksObject::Load()
{
    return guard<bool>([&] { return tasks().Load(); });
}

nelk::Tasks& TaskObject::tasks(DBusExport& exporter)
{
    return exporter.station().sheduler().tasks();
}

std::shared_ptr<Task> TaskObject::task() const
{
    std::shared_ptr<Task> t = m_task();
    if (!t)
        throw RunTimeError(91, QStringLiteral("Object variable or With block variable not set"));
    return t;
}

QString TaskObject::Description()
{
    return guard<QString>([&] { return task()->Description(); });
}

void TaskObject::setDescription(const QString& text)
{
    guard([&] { task()->setDescription(text); });
}

double TaskObject::Instant()
{
    return guard<double>([&] { return task()->InstantDate(); });
}

void TaskObject::setInstant(double when)
{
    guard([&] {
        const std::shared_ptr<Task> t = task();
        checkInstant(when, tasks(m_export), t.get());
        t->setInstantDate(when);
    });
}

qint32 TaskObject::TaskType()
{
    return guard<qint32>([&] { return task()->TaskTypeValue(); });
}

void TaskObject::setTaskType(qint32 type)
{
    guard([&] { task()->setTaskTypeValue(type); });
}

QString TaskObject::Parameter()
{
    return guard<QString>([&] { return task()->Parameter(); });
}

void TaskObject::setParameter(const QString& text)
{
    guard([&] { task()->setParameter(text); });
}

bool TaskObject::FulFilled()
{
    return guard<bool>([&] { return task()->FulFilled(); });
}

qint32 TaskObject::Status()
{
    return guard<qint32>([&] { return task()->StatusValue(); });
}

void TaskObject::setStatus(qint32 status)
{
    guard([&] {
        // Checked here, before the task is looked up: 0, 1 and 2 pass, while -1 or 3 gives error 5
        // and leaves the status as it was.
        if (status < 0 || status > 2)
            throw RunTimeError(5, QStringLiteral("Invalid procedure call or argument"));
        task()->setStatusValue(status);
    });
}

quint8 TaskObject::CountTry()
{
    return guard<quint8>([&] { return task()->CountTry(); });
}

void TaskObject::setCountTry(quint8 count)
{
    guard([&] { task()->setCountTry(count); });
}

qint32 TaskObject::RunTime()
{
    return guard<qint32>([&] { return task()->RunTime(); });
}

void TaskObject::setRunTime(qint32 ms)
{
    guard([&] { task()->setRunTime(ms); });
}

void TaskObject::Run()
{
    guard([&] {
        const std::shared_ptr<Task> t = task();
        // Calls and the port's switches need the line; a message or a program does not.
        if (t->TaskTypeValue() <= 1 || t->TaskTypeValue() == 3 || t->TaskTypeValue() == 4)
            checkLineFree(station(), t->TaskTypeValue() <= 1);
        t->Run();
    });
}

}  // namespace nelk
