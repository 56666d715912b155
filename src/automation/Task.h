#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <memory>

namespace nelk {

class Station;

enum class TaskTypes : quint8 {
    Ring = 0,
    CallBack = 1,
    ShellPRG = 2,
    Enabled = 3,
    Disabled = 4,
    Message = 5,
};

enum class RunTypes : qint32 {
    Wait = 0,
    Running = 1,
    Error = 2,
    // The server refused the logon: not run again until its user or the task is changed
    // (or the program starts anew). Kept and written like a waiting task.
    Refused = 3,
};

// One scheduled job. Its Instant is also its identity in TASKS.ini. TaskType is kept as the
// raw byte: values without a name (6 to 255) are stored and run as nothing. Tasks are made
// only as shared objects (Tasks.Add), so CurrentTask survives a reload of the list.
class Task : public QObject, public std::enable_shared_from_this<Task> {
    Q_OBJECT
    Q_PROPERTY(QString Description READ Description WRITE setDescription)
    Q_PROPERTY(double Instant READ InstantDate WRITE setInstantDate)
    Q_PROPERTY(int TaskType READ TaskTypeValue WRITE setTaskTypeValue)
    Q_PROPERTY(QString Parameter READ Parameter WRITE setParameter)
    Q_PROPERTY(bool FulFilled READ FulFilled)
    Q_PROPERTY(int Status READ StatusValue WRITE setStatusValue)
    Q_PROPERTY(int CountTry READ CountTryValue WRITE setCountTryValue)
    Q_PROPERTY(qint32 RunTime READ RunTime WRITE setRunTime)

public:
    explicit Task(Station& station);

    QString Description() const { return m_description; }
    void setDescription(const QString& text) { m_description = text; }
    QDateTime Instant() const { return m_instant; }
    void setInstant(const QDateTime& when) { m_instant = when; }
    // Instant as an OLE date.
    double InstantDate() const;
    void setInstantDate(double oleDate);
    TaskTypes TaskType() const { return TaskTypes(m_taskType); }
    void setTaskType(TaskTypes type) { m_taskType = quint8(type); }
    int TaskTypeValue() const { return m_taskType; }
    // Outside 0..255: RunTimeError 6 (overflow).
    void setTaskTypeValue(int type);
    QString Parameter() const { return m_parameter; }
    void setParameter(const QString& text) { m_parameter = text; }
    bool FulFilled() const { return m_fulFilled; }
    // Inside the program only (the call connected, the job was done).
    void setFulFilled(bool done) { m_fulFilled = done; }
    RunTypes Status() const { return m_status; }
    void setStatus(RunTypes status) { m_status = status; }
    int StatusValue() const { return int(m_status); }
    void setStatusValue(int status) { m_status = RunTypes(status); }
    quint8 CountTry() const { return m_countTry; }
    void setCountTry(quint8 count) { m_countTry = count; }
    int CountTryValue() const { return m_countTry; }
    // Outside 0..255: RunTimeError 6 (overflow).
    void setCountTryValue(int count);
    qint32 RunTime() const { return m_runTime; }
    void setRunTime(qint32 ms) { m_runTime = ms; }
    // After a failed try the task runs again no sooner than this (invalid: whenever it is due).
    QDateTime RetryAfter() const { return m_retryAfter; }
    void setRetryAfter(const QDateTime& when) { m_retryAfter = when; }

    // Executes the task now.
    Q_INVOKABLE void Run();

private:
    void runRing();
    void runShell();
    void saveAndReload();

    Station& m_st;
    QString m_description;
    QDateTime m_instant;
    quint8 m_taskType = 0;
    QString m_parameter;
    bool m_fulFilled = false;
    RunTypes m_status = RunTypes::Wait;
    quint8 m_countTry = 0;
    qint32 m_runTime = 0;
    QDateTime m_retryAfter;
};

}  // namespace nelk
