#include "automation/dbus/ShedulerObjects.h"

#include "automation/Sheduler.h"
#include "automation/Task.h"
#include "automation/Tasks.h"
#include "automation/dbus/DBusExport.h"
#include "link/Station.h"
#include "platform/RunTimeError.h"

namespace nelk {

namespace {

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
    guard([&] { task()->setInstantDate(when); });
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
    guard([&] { task()->Run(); });
}

}  // namespace nelk
