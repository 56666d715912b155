#include "automation/Tasks.h"

#include "automation/OleDate.h"
#include "automation/RodiZudedi.h"
#include "automation/Sheduler.h"
#include "automation/Task.h"
#include "link/SettingsFile.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "platform/RunTimeError.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"
#include "store/clsINI.h"

#include <QCryptographicHash>

#include <QSet>

#include <utility>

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
// section never mixes the keys of two tasks. A section the load cannot take (its name is no
// date, TaskType is no number from 0 to 255, Status is no number, either is missing) is
// reported by name, skipped, and written back as it stood, ahead of the tasks; it holds its
// Instant against a task of the same one.

namespace {

const QString kStem = QStringLiteral("TASKS");

// A value as a report quotes it: a hand-edited file may hold anything.
QString quoted(const QString& value)
{
    constexpr qsizetype kShown = 40;
    return value.size() > kShown ? value.left(kShown) + QStringLiteral("...") : value;
}

// Why a section is no task this load can take, as (English, Russian); empty when it is one.
// TaskType must be a number from 0 to 255, Status a number; neither may be missing.
std::pair<QString, QString> badValue(const clsINI& ini, const QString& name, int& type, int& status)
{
    const auto read = [&](const char* key, int& into, int most) -> std::pair<QString, QString> {
        const QString text = ini.Value(name, QLatin1String(key)).trimmed();
        bool ok = false;
        into = text.toInt(&ok);
        if (ok && (most < 0 || (into >= 0 && into <= most)))
            return {};
        const QString range = most < 0 ? QStringLiteral("a number") : QStringLiteral("a number from 0 to %1").arg(most);
        const QString rangeRu = most < 0 ? QStringLiteral("не число") : QStringLiteral("не число от 0 до %1").arg(most);
        if (!ini.ValueExists(name, QLatin1String(key)))
            return {QStringLiteral("%1 is missing").arg(QLatin1String(key)),
                    QStringLiteral("нет ключа %1").arg(QLatin1String(key))};
        return {QStringLiteral("%1=%2 is not %3").arg(QLatin1String(key), quoted(text), range),
                QStringLiteral("%1=%2 %3").arg(QLatin1String(key), quoted(text), rangeRu)};
    };
    std::pair<QString, QString> why = read("TaskType", type, 255);
    if (why.first.isEmpty())
        why = read("Status", status, -1);
    return why;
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
                throw RunTimeError(457,
                                   QStringLiteral("This key is already associated with an element of this collection"));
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
            // What the last load could not take goes back as it stood, for the operator to mend.
            for (const clsINI::Section& kept : m_unloaded)
                ini.addWholeSection(kept);
            ini.UpdateFile();
        }
        // A report raised while writing may reach code that changes the list: walk a copy.
        const std::vector<Entry> items = m_items;
        SettingsFile& settings = m_st.settings();
        QSet<QString> written;
        for (const clsINI::Section& kept : m_unloaded)
            written.insert(kept.name.toUpper());
        bool complete = true;
        for (const Entry& e : items) {
            const Task& t = *e.task;
            if (t.FulFilled())
                continue;
            const QString section = generalDateText(t.Instant());
            if (written.contains(section.toUpper()))
                continue;
            written.insert(section.toUpper());
            // A value the INI store refuses (it reports that itself) would lose the task on the
            // next load, so the save says it failed and the caller keeps the list in memory.
            complete &=
                settings.WriteSetting(kStem, section, QStringLiteral("TaskType"), QString::number(t.TaskTypeValue()));
            complete &= settings.WriteSetting(kStem, section, QStringLiteral("Parameter"), t.Parameter());
            complete &= settings.WriteSetting(kStem, section, QStringLiteral("Description"), t.Description());
            complete &=
                settings.WriteSetting(kStem, section, QStringLiteral("Status"), QString::number(t.StatusValue()));
            complete &=
                settings.WriteSetting(kStem, section, QStringLiteral("CountTry"), QString::number(t.CountTryValue()));
        }
        return complete;
    } catch (const RunTimeError& e) {
        m_st.rodi().OptionalMsgBox(
            QStringLiteral("Ошибка сохранения списка задач: (%1) %2").arg(e.number()).arg(e.description()), QString(),
            StatusTypes::Error, 0, QStringLiteral("TASKS NOT SAVED: (%1) %2").arg(e.number()).arg(e.description()));
        return false;
    }
}

bool Tasks::Load()
{
    if (m_st.sheduler().released())
        return false;
    bool allTaken = true;
    try {
        clsINI ini(m_st);
        ini.setFileName(m_st.settings().pathOf(kStem));
        clear();
        m_unloaded.clear();
        for (qint32 i = 1; i <= ini.SectionsCount(); ++i) {
            const QString name = ini.SectionName(i);
            // A section this load cannot take is reported by its name, skipped and kept in the
            // file as it stands: one bad value must not cost the tasks behind it, nor itself.
            const auto skip = [&](const QString& en, const QString& ru) {
                m_unloaded.push_back(*ini.sectionAt(i));
                allTaken = false;
                reportUnloaded(*ini.sectionAt(i), en, ru);
            };
            const std::optional<QDateTime> instant = parseGeneralDate(name);
            if (!instant) {
                // The "c" before "идентификатором" is a Latin letter in the operator's texts.
                skip(QStringLiteral("TASK [%1] NOT LOADED: THE SECTION NAME IS NOT A DATE").arg(name),
                     QStringLiteral("Ошибка загрузки задачи c идентификатором ") + name
                         + QStringLiteral(" не является датой!"));
                continue;
            }
            int type = 0;
            int status = 0;
            const auto [en, ru] = badValue(ini, name, type, status);
            if (!en.isEmpty()) {
                skip(QStringLiteral("TASK [%1] NOT LOADED: %2").arg(name, en),
                     QStringLiteral("Ошибка загрузки задачи c идентификатором %1: %2").arg(name, ru));
                continue;
            }
            if (status == int(RunTypes::Error))
                continue;
            Task* task = Add(*instant, type, ini.Value(name, QStringLiteral("Parameter")),
                             ini.Value(name, QStringLiteral("Description")));
            // Written as Refused and nothing mended since: held still. A restart forgets the
            // hold, and so does an operator who writes another Status.
            if (status == int(RunTypes::Refused) && stillRefused(*task))
                task->setStatus(RunTypes::Refused);
        }
    } catch (const RunTimeError& e) {
        m_st.rodi().OptionalMsgBox(
            QStringLiteral("Ошибка восстановления списка задач: (%1) %2").arg(e.number()).arg(e.description()),
            QString(), StatusTypes::Error, 0,
            QStringLiteral("TASKS NOT RESTORED: (%1) %2").arg(e.number()).arg(e.description()));
        adoptCurrentTask();
        return false;
    }
    adoptCurrentTask();
    return allTaken;
}

void Tasks::reportUnloaded(const clsINI::Section& section, const QString& en, const QString& ru)
{
    // The list is saved and loaded again after every call: a section is reported once, and
    // again only when it has been changed.
    QString signature = section.name;
    for (const clsINI::Pair& p : section.values)
        signature += QLatin1Char('\n') + p.name + QLatin1Char('=') + p.value;
    if (m_reported.contains(signature))
        return;
    m_reported.insert(signature);
    m_st.rodi().OptionalMsgBox(ru, QString(), StatusTypes::Error, 0, en);
}

void Tasks::forgetReports()
{
    m_reported.clear();
}

namespace {

QString identityOf(const Task& task)
{
    return generalDateText(task.Instant()) + QLatin1Char('|') + QString::number(task.TaskTypeValue()) + QLatin1Char('|')
           + task.Parameter();
}

// What the operator would change to mend a refused logon, as a digest: the password stays in
// the user list alone.
QByteArray userState(Station& st, const Task& task)
{
    const QString parameter = task.Parameter();
    const qsizetype noSend = parameter.indexOf(QLatin1String(" /NS"));
    const QString name = noSend < 0 ? parameter : parameter.left(noSend).trimmed();
    const std::shared_ptr<User> user = st.userData().Users()->GetUserFromName(name);
    if (!user)
        return {};
    QCryptographicHash digest(QCryptographicHash::Sha256);
    for (const QString& part : {user->UserName(), user->UserPassword(), user->Phone()}) {
        digest.addData(part.toUtf8());
        digest.addData(QByteArrayView("\0", 1));
    }
    return digest.result();
}

}  // namespace

void Tasks::holdRefused(Task& task)
{
    m_refused.insert(identityOf(task), userState(m_st, task));
    task.setStatus(RunTypes::Refused);
    task.setRunTime(0);
}

bool Tasks::stillRefused(const Task& task) const
{
    const auto it = m_refused.constFind(identityOf(task));
    return it != m_refused.cend() && *it == userState(m_st, task);
}

void Tasks::releaseRefusal(Task& task)
{
    m_refused.remove(identityOf(task));
    if (task.Status() == RunTypes::Refused)
        task.setStatus(RunTypes::Wait);
}

bool Tasks::holdsUnloaded(const QString& section) const
{
    for (const clsINI::Section& s : m_unloaded)
        if (s.name.compare(section, Qt::CaseInsensitive) == 0)
            return true;
    return false;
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
        if (generalDateText(t.Instant()) == generalDateText(current->Instant())
            && t.TaskTypeValue() == current->TaskTypeValue() && t.Parameter() == current->Parameter()) {
            e.task = current;
            return;
        }
    }
}

}  // namespace nelk
