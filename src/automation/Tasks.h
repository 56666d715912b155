#pragma once

#include "store/clsINI.h"
#include <QDateTime>

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariant>

#include <memory>
#include <vector>

namespace nelk {

class Station;
class Task;

// The scheduler's ordered task list, 1-based, each entry optionally under a text key; saved
// to and loaded from TASKS.ini (format in Tasks.cpp).
class Tasks : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* Parent READ Parent)

public:
    explicit Tasks(Station& station);
    ~Tasks() override;

    QObject* Parent() const { return nullptr; }

    // Creates a task and appends it, under sKey unless that is "". A TaskType outside 0..255
    // is RunTimeError 6, a key already in use RunTimeError 457; nothing is added then.
    // Restarts the tick so that the scheduler looks at the new task.
    Task* Add(const QDateTime& Instant, int TaskType, const QVariant& Parameter = QVariant(),
              const QString& Description = QString(), const QString& sKey = QString());
    // The same with the Instant as an OLE date, for automation clients.
    Q_INVOKABLE QObject* Add(double Instant, int TaskType, const QVariant& Parameter = QVariant(),
                             const QString& Description = QString(), const QString& sKey = QString());
    // Position from 1, or key. Out of range or unknown: RunTimeError 9 or 5.
    Q_INVOKABLE QObject* Item(const QVariant& vntIndexKey) const;
    Task& at(int index) const;  // 1-based
    std::shared_ptr<Task> shared(int index) const;
    Q_INVOKABLE qint32 Count() const { return qint32(m_items.size()); }
    Q_INVOKABLE void Remove(const QVariant& vntIndexKey);
    Q_INVOKABLE bool Save();
    Q_INVOKABLE bool Load();

    // Grows whenever entries leave the list (Remove, Load), so a walk over the list can tell
    // that it was rebuilt under it.
    quint64 generation() const { return m_generation; }

    // Whether the last load kept a section of that name it could not take (it holds its
    // Instant in the file).
    bool holdsUnloaded(const QString& section) const;
    // The next load reports every section it cannot take again, also those reported before.
    void forgetReports();

    // A task whose call met a refused logon turns to Refused and stays so, across reloads of
    // the list, while its user (name, password, phone) and the task (moment, type, parameter)
    // stay as they were.
    void holdRefused(Task& task);
    bool stillRefused(const Task& task) const;
    // Back to Wait; the hold is forgotten.
    void releaseRefusal(Task& task);

private:
    struct Entry {
        std::shared_ptr<Task> task;
        QString key;
    };

    int indexOf(const QVariant& vntIndexKey) const;  // 0-based
    void restartTick();
    void clear();
    void adoptCurrentTask();
    void reportUnloaded(const clsINI::Section& section, const QString& en, const QString& ru);

    Station& m_st;
    std::vector<Entry> m_items;
    quint64 m_generation = 0;
    // Sections of TASKS.ini the last load could not take, kept for the next save.
    std::vector<clsINI::Section> m_unloaded;
    QSet<QString> m_reported;
    // Tasks refused at logon: the task's identity and what its user was then.
    QHash<QString, QByteArray> m_refused;
};

}  // namespace nelk
