#include "automation/Tasks.h"

#include "automation/OleDate.h"
#include "automation/RodiZudedi.h"
#include "automation/Sheduler.h"
#include "automation/Task.h"
#include "link/SettingsFile.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "platform/RunTimeError.h"
#include "store/clsINI.h"

#include <QSet>

namespace nelk {

// TASKS.ini, in the program folder: one section per unfulfilled task, in list order, named by
// the task's Instant in the general date form ("dd.MM.yyyy HH:mm:ss", the date alone at
// midnight), with the keys in this order:
//
//     [15.01.2026 10:30:00]
//     TaskType=0          TaskTypes number
//     Parameter=Ivan /NS  user name, command line or message text
//     Description=CALLBACK
//     Status=0            RunTypes number; 2 (Error) is written but never loaded again
//     CountTry=3          written for the reader's sake; a load starts every task afresh
//
// The Instant is the key: a second unfulfilled task of the same Instant is not written, so a
// section never mixes the keys of two tasks.

namespace {

const QString kStem = QStringLiteral("TASKS");

int number(const QString& text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (!ok)
        throw RunTimeError(13, QStringLiteral("Type mismatch"));
    return value;
}

}  // namespace

Tasks::Tasks(Station& station) : m_st(station) {}

Tasks::~Tasks() = default;

Task* Tasks::Add(const QDateTime& Instant, int TaskType, const QVariant& Parameter, const QString& Description,
                 const QString& sKey)
{
    auto task = std::make_shared<Task>(m_st);
    task->setTaskTypeValue(TaskType);
    task->setInstant(Instant.isValid() ? Instant : fromOleDate(0.0));
    task->setParameter(Parameter.isValid() ? Parameter.toString() : QString());
    task->setDescription(Description);
    task->setFulFilled(false);
    if (!sKey.isEmpty()) {
        for (const Entry& e : m_items) {
            if (e.key.compare(sKey, Qt::CaseInsensitive) == 0)
                throw RunTimeError(457, QStringLiteral("This key is already associated with an element of this collection"));
        }
    }
    m_items.push_back({task, sKey});
    restartTick();
    return task.get();
}

QObject* Tasks::Add(double Instant, int TaskType, const QVariant& Parameter, const QString& Description,
                    const QString& sKey)
{
    return Add(fromOleDate(Instant), TaskType, Parameter, Description, sKey);
}

int Tasks::indexOf(const QVariant& vntIndexKey) const
{
    if (vntIndexKey.typeId() == QMetaType::QString) {
        const QString key = vntIndexKey.toString();
        for (size_t i = 0; i < m_items.size(); ++i) {
            if (!m_items[i].key.isEmpty() && m_items[i].key.compare(key, Qt::CaseInsensitive) == 0)
                return int(i);
        }
        throw RunTimeError(5, QStringLiteral("Invalid procedure call or argument"));
    }
    bool ok = false;
    const int position = vntIndexKey.toInt(&ok);
    if (!ok || position < 1 || position > Count())
        throw RunTimeError(9, QStringLiteral("Subscript out of range"));
    return position - 1;
}

QObject* Tasks::Item(const QVariant& vntIndexKey) const
{
    return m_items[size_t(indexOf(vntIndexKey))].task.get();
}

Task& Tasks::at(int index) const
{
    return *m_items[size_t(indexOf(index))].task;
}

std::shared_ptr<Task> Tasks::shared(int index) const
{
    return m_items[size_t(indexOf(index))].task;
}

void Tasks::Remove(const QVariant& vntIndexKey)
{
    m_items.erase(m_items.begin() + indexOf(vntIndexKey));
    ++m_generation;
    restartTick();
}

void Tasks::restartTick()
{
    m_st.TickTimer().start(m_st.TickInterval);
}

void Tasks::clear()
{
    while (!m_items.empty())
        m_items.pop_back();
    ++m_generation;
}

bool Tasks::Save()
{
    if (m_st.sheduler().released())
        return false;
    try {
        {
            clsINI ini(m_st);
            ini.setFileName(m_st.settings().pathOf(kStem));
            while (ini.SectionsCount() > 0) {
                if (!ini.RemoveSection(ini.SectionName(1)))
                    throw RunTimeError(1000, QStringLiteral("Ошибка очистки INI-файла"));
            }
            ini.UpdateFile();
        }
        // A report raised while writing may reach code that changes the list: walk a copy.
        const std::vector<Entry> items = m_items;
        SettingsFile& settings = m_st.settings();
        QSet<QString> written;
        bool complete = true;
        for (const Entry& e : items) {
            const Task& t = *e.task;
            if (t.FulFilled())
                continue;
            const QString section = generalDateText(t.Instant());
            if (written.contains(section))
                continue;
            written.insert(section);
            // A value the INI store refuses (it reports that itself) would lose the task on the
            // next load, so the save says it failed and the caller keeps the list in memory.
            complete &= settings.WriteSetting(kStem, section, QStringLiteral("TaskType"), QString::number(t.TaskTypeValue()));
            complete &= settings.WriteSetting(kStem, section, QStringLiteral("Parameter"), t.Parameter());
            complete &= settings.WriteSetting(kStem, section, QStringLiteral("Description"), t.Description());
            complete &= settings.WriteSetting(kStem, section, QStringLiteral("Status"), QString::number(t.StatusValue()));
            complete &= settings.WriteSetting(kStem, section, QStringLiteral("CountTry"), QString::number(t.CountTryValue()));
        }
        return complete;
    } catch (const RunTimeError& e) {
        m_st.rodi().OptionalMsgBox(QStringLiteral("Ошибка сохранения списка задач: (%1) %2").arg(e.number()).arg(e.description()),
                                   QString(), StatusTypes::Error, 0, QString());
        return false;
    }
}

bool Tasks::Load()
{
    if (m_st.sheduler().released())
        return false;
    bool allDates = true;
    try {
        clsINI ini(m_st);
        ini.setFileName(m_st.settings().pathOf(kStem));
        clear();
        for (qint32 i = 1; i <= ini.SectionsCount(); ++i) {
            const QString name = ini.SectionName(i);
            const std::optional<QDateTime> instant = parseGeneralDate(name);
            if (!instant) {
                // The "c" before "идентификатором" is a Latin letter in the operator's texts.
                m_st.rodi().OptionalMsgBox(QStringLiteral("Ошибка загрузки задачи c идентификатором ") + name
                                               + QStringLiteral(" не является датой!"),
                                           QString(), StatusTypes::Error, 0, QString());
                allDates = false;
                continue;
            }
            const int type = number(ini.Value(name, QStringLiteral("TaskType")));
            const int status = number(ini.Value(name, QStringLiteral("Status")));
            if (status == int(RunTypes::Error))
                continue;
            Add(*instant, type, ini.Value(name, QStringLiteral("Parameter")), ini.Value(name, QStringLiteral("Description")));
        }
    } catch (const RunTimeError& e) {
        m_st.rodi().OptionalMsgBox(QStringLiteral("Ошибка восстановления списка задач: (%1) %2").arg(e.number()).arg(e.description()),
                                   QString(), StatusTypes::Error, 0, QString());
        adoptCurrentTask();
        return false;
    }
    adoptCurrentTask();
    return allDates;
}

void Tasks::adoptCurrentTask()
{
    // A reload while a call placed by a task is still being dialled would otherwise bring that
    // task back as a fresh Wait copy, due at once: it would dial again over the call in
    // progress and start its attempt count anew. The copy is replaced by the running task;
    // so it is after a failed try (the reload at the end of its call), which keeps the count
    // of tries and the time of the next one.
    const std::shared_ptr<Task> current = m_st.sheduler().CurrentTask();
    if (!current || current->FulFilled() || current->Status() == RunTypes::Error)
        return;
    for (Entry& e : m_items) {
        const Task& t = *e.task;
        if (generalDateText(t.Instant()) == generalDateText(current->Instant()) && t.TaskTypeValue() == current->TaskTypeValue()
            && t.Parameter() == current->Parameter()) {
            e.task = current;
            return;
        }
    }
}

}  // namespace nelk
