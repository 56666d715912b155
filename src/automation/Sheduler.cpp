#include "automation/Sheduler.h"

#include "automation/OleDate.h"
#include "automation/RodiZudedi.h"
#include "automation/Task.h"
#include "automation/Tasks.h"
#include "link/SettingsFile.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "platform/SerialControl.h"
#include "store/Status.h"

#include <algorithm>

namespace nelk {

namespace {

// A Running task whose call has not connected after this long goes back to Wait.
constexpr qint32 kRunningLimitMs = 10000;
// While its call is still being dialled the modem decides: it answers NO CARRIER once its
// carrier wait is over, which sends the task back to Wait. Ten seconds are far less than a
// modem needs to dial and connect, and dialling again over a call in progress aborts it, so
// the limit is the carrier wait (60 s unless the settings say otherwise) and a margin.
constexpr qint32 kDefaultCarrierWaitS = 60;
constexpr qint32 kDialMarginMs = 10000;

}  // namespace

Sheduler::Sheduler(Station& station) : m_st(station) {}

Sheduler::~Sheduler() = default;

void Sheduler::setEnabled(bool on)
{
    m_enabled = on;
    m_st.TickTimer().start(m_st.TickInterval);
}

Tasks& Sheduler::tasks()
{
    if (!m_tasks)
        m_tasks = std::make_unique<Tasks>(m_st);
    return *m_tasks;
}

QObject* Sheduler::tasksObject()
{
    return &tasks();
}

void Sheduler::setTasks(std::unique_ptr<Tasks> tasks)
{
    m_tasks = std::move(tasks);
}

void Sheduler::RunTick()
{
    Tasks& list = tasks();
    if (!m_enabled || m_released || list.Count() == 0) {
        m_st.TickTimer().stop();
        return;
    }
    if (m_st.serial().cdHolding())
        return;

    const quint64 generation = list.generation();
    int settled = 0;
    for (int i = 1; i <= list.Count(); ++i) {
        const std::shared_ptr<Task> task = list.shared(i);
        if (task->FulFilled()) {
            ++settled;
            continue;
        }
        switch (task->Status()) {
        case RunTypes::Running:
            // Only one running task is served per tick.
            if (task->RunTime() >= runningLimit(*task)) {
                task->setRunTime(0);
                task->setStatus(RunTypes::Wait);
                retryLater(*task);
            } else {
                task->setRunTime(task->RunTime() + m_st.TickInterval);
            }
            return;
        case RunTypes::Error:
            ++settled;
            continue;
        case RunTypes::Refused:
            // Not settled: the tick goes on so as to see the operator mend the user.
            if (list.stillRefused(*task))
                continue;
            list.releaseRefusal(*task);
            break;
        case RunTypes::Wait:
            break;
        }
        const QDateTime now = m_st.timers().now();
        if (task->Instant() > now || (task->RetryAfter().isValid() && task->RetryAfter() > now))
            continue;
        task->Run();
        // Running tasks save and reload the list: what the walk held is gone, the rest waits
        // for the next tick. A task that placed a call ends the walk too, so that a second due
        // call does not dial over the first one.
        if (list.generation() != generation || task->Status() == RunTypes::Running)
            return;
    }
    if (settled == list.Count()) {
        m_st.TickTimer().stop();
        if (list.Save())
            list.Load();
    }
}

qint32 Sheduler::runningLimit(const Task& task) const
{
    const bool dialling = task.Status() == RunTypes::Running && m_currentTask.get() == &task
                          && m_st.link.LinkMode == StatusTypes::Client && m_st.serial().portOpen();
    if (!dialling)
        return kRunningLimitMs;
    const qint32 wait = m_st.CurrentCommProps.CarrierDetectTimeout > 0 ? m_st.CurrentCommProps.CarrierDetectTimeout
                                                                       : kDefaultCarrierWaitS;
    return std::max(kRunningLimitMs, wait * 1000 + kDialMarginMs);
}

void Sheduler::retryLater(Task& task)
{
    constexpr int kDefaultRetryDelayS = 60;
    bool numeric = false;
    const int seconds =
        m_st.settings()
            .ReadSetting(QStringLiteral("NELK"), QStringLiteral("Sheduler"), QStringLiteral("RetryDelay"))
            .trimmed()
            .toInt(&numeric);
    task.setRetryAfter(m_st.timers().now().addSecs(numeric && seconds >= 0 ? seconds : kDefaultRetryDelayS));
}

void Sheduler::TaskExchangeDone()
{
    m_callBackAsked = false;
    if (m_currentTask)
        m_currentTask->setFulFilled(true);
    m_currentTask.reset();
}

void Sheduler::TaskCallFailed(bool counted)
{
    if (!m_currentTask || m_currentTask->Status() != RunTypes::Running)
        return;
    if (m_callBackAsked) {
        TaskExchangeDone();
        return;
    }
    if (!counted && m_currentTask->CountTry() > 0)
        m_currentTask->setCountTry(quint8(m_currentTask->CountTry() - 1));
    m_currentTask->setStatus(RunTypes::Wait);
    retryLater(*m_currentTask);
}

void Sheduler::TaskLogonRefused()
{
    if (!m_currentTask || m_currentTask->Status() != RunTypes::Running)
        return;
    Task& task = *m_currentTask;
    tasks().holdRefused(task);
    const QString now = generalDateText(m_st.timers().now());
    m_st.rodi().RaiseEventChangeStatus(
        StatusTypes::RunTasc, qint16(task.TaskTypeValue()),
        QStringLiteral("TASK HELD: LOGON REFUSED, NOT TRIED AGAIN UNTIL THE USER OR THE TASK IS CHANGED - ") + now,
        QStringLiteral("Задача отложена: вход отклонён; повтор после изменения пользователя или задачи - ") + now);
}

void Sheduler::Release()
{
    m_currentTask.reset();
    m_tasks.reset();
    m_released = true;
}

}  // namespace nelk
