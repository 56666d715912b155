#pragma once

#include "automation/dbus/DBusExport.h"
#include "automation/dbus/ExportedObject.h"

#include <memory>

namespace nelk {

// Forward declarations are enough here, since the header uses these types only through references
// and smart pointers; the .cpp includes the full ones.
class Task;
class Tasks;

// org.nelk.Sheduler at /RodiZudedi/Sheduler.
class ShedulerObject : public ExportedObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.nelk.Sheduler")
    Q_PROPERTY(QDBusObjectPath Parent READ Parent)
    Q_PROPERTY(bool Enabled READ Enabled WRITE setEnabled)
    Q_PROPERTY(QDBusObjectPath Tasks READ Tasks)

public:
    explicit ShedulerObject(DBusExport& exporter) : ExportedObject(exporter) {}

    // Answers with the "no object" path, so a client cannot climb from the scheduler to the root
    // this way.
    QDBusObjectPath Parent() const { return noObject(); }
    bool Enabled();
    void setEnabled(bool on);
    QDBusObjectPath Tasks() const;
};

// org.nelk.Tasks at /RodiZudedi/Sheduler/Tasks.
class TasksObject : public ExportedObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.nelk.Tasks")
    Q_PROPERTY(QDBusObjectPath Parent READ Parent)
    Q_PROPERTY(qint32 Count READ Count)

public:
    explicit TasksObject(DBusExport& exporter) : ExportedObject(exporter) {}

    QDBusObjectPath Parent() const { return noObject(); }
    qint32 Count();

public Q_SLOTS:
    // Instant is an OLE date; Parameter any value (converted to text), "" for none.
    QDBusObjectPath Add(double Instant, qint32 TaskType, const QDBusVariant& Parameter, const QString& Description,
                        const QString& sKey);
    QDBusObjectPath Item(const QDBusVariant& vntIndexKey);
    // Gives all task paths in one call, in list order, which spares the client a Count and an Item
    // call per task.
    QList<QDBusObjectPath> List();
    void Remove(const QDBusVariant& vntIndexKey);
    bool Save();
    bool Load();

protected:
    void exportChildren() override { m_export.exportTasks(); }

private:
    nelk::Tasks& tasks() const;
};

// org.nelk.Task: one scheduled job.
class TaskObject : public ExportedObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.nelk.Task")
    Q_PROPERTY(QString Description READ Description WRITE setDescription)
    Q_PROPERTY(double Instant READ Instant WRITE setInstant)
    Q_PROPERTY(qint32 TaskType READ TaskType WRITE setTaskType)
    Q_PROPERTY(QString Parameter READ Parameter WRITE setParameter)
    Q_PROPERTY(bool FulFilled READ FulFilled)
    Q_PROPERTY(qint32 Status READ Status WRITE setStatus)
    Q_PROPERTY(quint8 CountTry READ CountTry WRITE setCountTry)
    Q_PROPERTY(qint32 RunTime READ RunTime WRITE setRunTime)

public:
    TaskObject(DBusExport& exporter, Resolver<Task> task) : ExportedObject(exporter), m_task(std::move(task)) {}

    QString Description();
    void setDescription(const QString& text);
    double Instant();
    void setInstant(double when);
    qint32 TaskType();
    void setTaskType(qint32 type);
    QString Parameter();
    void setParameter(const QString& text);
    bool FulFilled();
    qint32 Status();
    void setStatus(qint32 status);
    quint8 CountTry();
    void setCountTry(quint8 count);
    qint32 RunTime();
    void setRunTime(qint32 ms);

public Q_SLOTS:
    void Run();

private:
    static nelk::Tasks& tasks(DBusExport& exporter);
    std::shared_ptr<Task> task() const;
    Resolver<Task> m_task;
};

}  // namespace nelk
