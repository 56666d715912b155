#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace nelk {

class Station;
class Task;
class Tasks;

// The scheduler (RodiZudedi.Sheduler): the switch, the task list, the task whose call is in
// progress, and the scheduler's share of the one-second tick.
class Sheduler : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* Parent READ Parent)
    Q_PROPERTY(bool Enabled READ Enabled WRITE setEnabled)
    Q_PROPERTY(QObject* Tasks READ tasksObject)

public:
    explicit Sheduler(Station& station);
    ~Sheduler() override;

    QObject* Parent() const { return nullptr; }
    bool Enabled() const { return m_enabled; }
    // Stores the switch and restarts the tick whatever the value: the tick itself stops when
    // the scheduler is off or has nothing to do.
    void setEnabled(bool on);
    // Created on first use.
    Tasks& tasks();
    QObject* tasksObject();
    void setTasks(std::unique_ptr<Tasks> tasks);

    // Steps 3 to 6 of the tick routine (PortEvents::OnTickTimer calls it after the break and
    // ring handling): stop the tick when there is nothing to do, serve the running task's
    // wait, run the due tasks, and save and reload the list once every task is settled.
    void RunTick();

    // The Ring or CallBack task whose call is being placed, or none.
    std::shared_ptr<Task> CurrentTask() const { return m_currentTask; }
    void setCurrentTask(std::shared_ptr<Task> task)
    {
        m_currentTask = std::move(task);
        m_callBackAsked = false;
    }
    // The exchange of the current task's call reached its ending (COMPLETE, or no files in
    // both directions asked for; a call-back asked for): the task is done and forgotten.
    // Connecting alone is not enough: a call cut short or a refused logon is a failed try.
    void TaskExchangeDone();
    // The call of the current task failed (NO CARRIER, NO DIALTONE, BUSY: counted; DELAYED:
    // not counted) or it ended before its exchange did (counted): a Running task goes back to
    // Wait and is tried again when the tick next finds it due, and no sooner than
    // [Sheduler] RetryDelay seconds (60 by default). Nothing happens when no task is Running.
    void TaskCallFailed(bool counted);
    // The current task's call has asked the server to call back: while `asked`, the end of the
    // call (the server hanging up on the request) is the task done, not a failed try.
    void setCallBackAsked(bool asked) { m_callBackAsked = asked; }
    // The server refused the logon of the current task's call (a wrong password does not mend
    // itself): a Running task turns to Refused and is not run again while its user's name,
    // password and phone stay as they are and the task keeps its moment, type and parameter.
    void TaskLogonRefused();

    // Shut-down: the list and the current task are dropped. The object stays usable, but its
    // list neither runs, saves nor loads any more: a late port event cannot empty TASKS.ini.
    void Release();
    bool released() const { return m_released; }

private:
    // How long a Running task may wait for its call to connect.
    qint32 runningLimit(const Task& task) const;
    void retryLater(Task& task);

    Station& m_st;
    bool m_enabled = true;
    bool m_released = false;
    std::unique_ptr<Tasks> m_tasks;
    std::shared_ptr<Task> m_currentTask;
    bool m_callBackAsked = false;
};

}  // namespace nelk
