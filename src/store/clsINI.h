#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <vector>

namespace nelk {

class StoreServices;

// The INI file store: loads a whole file when given its name, edits it in memory and writes
// it back only in UpdateFile. Syntax and update rules are documented in clsINI.cpp.
class clsINI : public QObject {
    Q_OBJECT
    Q_CLASSINFO("Description", "Класс для работы с INI-файлами")
    Q_PROPERTY(QString FileName READ FileName WRITE setFileName)

public:
    explicit clsINI(StoreServices& station, QObject* parent = nullptr);

    QString FileName() const { return m_fileName; }
    void setFileName(const QString& path);
    // setFileName without the report: false, with why the file could not be read, when it
    // exists and cannot be read. A missing file reads as empty.
    bool openQuietly(const QString& path, QString& why);
    // Lines of the file last read (1-based) that were neither a section, a name=value pair in
    // one, a comment nor empty: the syntax skipped them. At most the first 20.
    const QList<int>& unreadLines() const { return m_unreadLines; }
    Q_INVOKABLE qint32 SectionsCount() const;
    Q_INVOKABLE QString SectionName(qint32 index) const;
    Q_INVOKABLE bool SectionExists(const QString& section) const;
    Q_INVOKABLE bool AddSection(const QString& section);
    Q_INVOKABLE bool RemoveSection(const QString& section);
    Q_INVOKABLE qint32 ValuesCount(const QString& section) const;
    Q_INVOKABLE QString ValueName(const QString& section, qint32 index) const;
    Q_INVOKABLE bool ValueExists(const QString& section, const QString& valueName) const;
    Q_INVOKABLE QString Value(const QString& section, const QString& valueName) const;
    // Value (let). A name or text that would not read back as written is refused, with a report.
    Q_INVOKABLE void setValue(const QString& section, const QString& valueName, const QString& text);
    Q_INVOKABLE bool AddValue(const QString& section, const QString& valueName, const QString& value = QString());
    Q_INVOKABLE bool RemoveValue(const QString& section, const QString& valueName);
    Q_INVOKABLE bool UpdateFile();

    struct Pair {
        QString name;
        QString value;
    };
    struct Section {
        QString name;
        std::vector<Pair> values;
    };
    // A section as read, duplicates included, for a caller that writes it back untouched; null
    // outside 1..SectionsCount.
    const Section* sectionAt(qint32 index) const;
    // Appends such a section as it stands; false when one of that name is there already.
    bool addWholeSection(const Section& section);

private:
    Section* findSection(const QString& name);
    const Section* findSection(const QString& name) const;
    void load(QString* why);
    static bool sectionNameReadsBack(const QString& section);
    bool writable(const QString& section, const QString& valueName, const QString& text);
    void refuse(const QString& section, const QString& valueName);
    void report(int number, const QString& description);

    StoreServices& m_st;
    QString m_fileName;
    std::vector<Section> m_sections;
    QList<int> m_unreadLines;
};

}  // namespace nelk
