#include "store/clsINI.h"

#include "platform/CodePage.h"
#include "platform/RunTimeError.h"
#include "store/Reporter.h"
#include "store/StoreServices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

// Syntax as read, line by line (CR LF, CR or LF ends a line):
//   - spaces (not tabs) are trimmed from both ends; an empty line is skipped;
//   - the first ";" starts a comment: a line starting with it is skipped, otherwise the text from
//     it on is cut off, leaving whatever space stood before it;
//   - "[name]" opens a section named by the text up to the first "]" (untrimmed, the rest of the
//     line ignored); "[" without "]" and "[]" are skipped, so the lines after them go on filling
//     the previous section;
//   - any other line is name=value in the latest section, split at the first "=", neither side
//     trimmed; no "=" or "=" first skips it, as do lines before the first section.
// Duplicates are kept as read and written back. Names compare upper-cased, untrimmed; a lookup
// takes the first match.
//
// Syntax as written: "[name]", then name=value per value, then an empty line, for every section;
// CR LF line ends, UTF-8. A file that is not valid UTF-8 is read as Windows-1251. The file is
// replaced as a whole (temporary file, then rename), keeping the permissions of the old one,
// so a failed write leaves the old file as it was. Comments and skipped lines are not kept.
//
// Because of these rules a value holding ";", CR or LF or ending in a space, a value name
// starting with a space or "[" or holding "=", a section name holding "]", or an empty name
// would not read back as written: they are refused with a report instead of being stored.

namespace nelk {

namespace {

bool sameName(const QString& a, const QString& b)
{
    return a.toUpper() == b.toUpper();
}

QString trimSpaces(const QString& line)
{
    qsizetype from = 0;
    qsizetype to = line.size();
    while (from < to && line.at(from) == QLatin1Char(' '))
        ++from;
    while (to > from && line.at(to - 1) == QLatin1Char(' '))
        --to;
    return line.mid(from, to - from);
}

QStringList splitLines(const QString& text)
{
    QStringList lines;
    QString line;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            lines << line;
            line.clear();
            if (c == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
        } else {
            line.append(c);
        }
    }
    if (!line.isEmpty())
        lines << line;
    return lines;
}

// The file is UTF-8: a text that UTF-8 cannot carry (half of a surrogate pair) would come back
// otherwise.
bool encodable(const QString& text)
{
    return QString::fromUtf8(text.toUtf8()) == text;
}

bool holdsLineBreakOrComment(const QString& s)
{
    return s.contains(QLatin1Char(';')) || s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n'));
}

}  // namespace

clsINI::clsINI(StoreServices& station, QObject* parent) : QObject(parent), m_st(station) {}

void clsINI::report(int number, const QString& description)
{
    const QString message = (number == Err::BadFileNameOrNumber || number == Err::PathFileAccess)
                                ? QStringLiteral("Ошибка сохранения: нет доступа к файлу настроек")
                                : QStringLiteral("Ошибка сохранения настроек: (%1)%2").arg(number).arg(description);
    try {
        m_st.reporter().OptionalMsgBox(message, QString(), StatusTypes::Error, qint16(number), description);
    } catch (...) {
        // A failing messenger must not turn the store's result into an escaping failure.
    }
}

clsINI::Section* clsINI::findSection(const QString& name)
{
    for (Section& s : m_sections)
        if (sameName(s.name, name))
            return &s;
    return nullptr;
}

const clsINI::Section* clsINI::findSection(const QString& name) const
{
    for (const Section& s : m_sections)
        if (sameName(s.name, name))
            return &s;
    return nullptr;
}

void clsINI::setFileName(const QString& path)
{
    m_fileName = path;
    m_sections.clear();
    m_unreadLines.clear();
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;
    try {
        load(nullptr);
    } catch (const RunTimeError& e) {
        report(e.number(), e.description());
    }
}

bool clsINI::openQuietly(const QString& path, QString& why)
{
    m_fileName = path;
    m_sections.clear();
    m_unreadLines.clear();
    why.clear();
    if (path.isEmpty() || !QFileInfo::exists(path))
        return true;
    try {
        load(&why);
    } catch (const RunTimeError& e) {
        if (why.isEmpty())
            why = e.description();
        return false;
    }
    return true;
}

void clsINI::load(QString* why)
{
    m_unreadLines.clear();
    QFile file(m_fileName);
    if (QFileInfo(m_fileName).isDir()) {
        if (why)
            *why = QStringLiteral("it is a folder");
        throw RunTimeError(Err::BadFileNameOrNumber, QStringLiteral("Bad file name or number"));
    }
    if (!file.open(QIODevice::ReadOnly)) {
        if (why)
            *why = file.errorString();
        throw RunTimeError(Err::BadFileNameOrNumber, QStringLiteral("Bad file name or number"));
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        if (why)
            *why = file.errorString();
        throw RunTimeError(57, QStringLiteral("Device I/O error"));
    }

    constexpr qsizetype kUnreadKept = 20;
    int number = 0;
    const auto unread = [&] {
        if (m_unreadLines.size() < kUnreadKept)
            m_unreadLines << number;
    };
    Section* current = nullptr;
    for (const QString& raw : splitLines(CodePage::decodeFile(bytes))) {
        ++number;
        QString line = trimSpaces(raw);
        if (line.isEmpty())
            continue;
        const qsizetype semi = line.indexOf(QLatin1Char(';'));
        if (semi == 0)
            continue;
        if (semi > 0)
            line.truncate(semi);
        if (line.startsWith(QLatin1Char('['))) {
            const qsizetype close = line.indexOf(QLatin1Char(']'));
            if (close <= 1) {
                unread();
                continue;
            }
            m_sections.push_back(Section{line.mid(1, close - 1), {}});
            current = &m_sections.back();
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (!current || eq <= 0) {
            unread();
            continue;
        }
        current->values.push_back(Pair{line.left(eq), line.mid(eq + 1)});
    }
}

bool clsINI::sectionNameReadsBack(const QString& section)
{
    return !section.isEmpty() && !section.contains(QLatin1Char(']')) && !holdsLineBreakOrComment(section)
           && encodable(section);
}

bool clsINI::writable(const QString& section, const QString& valueName, const QString& text)
{
    // Lines are trimmed of spaces when read: a name cannot start with one, a text cannot end with one.
    const bool nameOk = !valueName.isEmpty() && !valueName.startsWith(QLatin1Char('['))
                        && !valueName.startsWith(QLatin1Char(' ')) && !valueName.contains(QLatin1Char('='))
                        && !holdsLineBreakOrComment(valueName) && encodable(valueName);
    const bool textOk = !holdsLineBreakOrComment(text) && !text.endsWith(QLatin1Char(' ')) && encodable(text);
    if (sectionNameReadsBack(section) && nameOk && textOk)
        return true;
    refuse(section, valueName);
    return false;
}

void clsINI::refuse(const QString& section, const QString& valueName)
{
    // The text itself stays out of the report: it may be a password.
    const QString where =
        valueName.isNull() ? QStringLiteral("[%1]").arg(section) : QStringLiteral("[%1] %2").arg(section, valueName);
    const QString message =
        QStringLiteral(
            "Ошибка сохранения настроек: %1 не записано: значение не может содержать \";\" и переводы строк "
            "или кончаться пробелом, имя не может быть пустым, начинаться с пробела или содержать \"=\" и \"]\"")
            .arg(where);
    const QString description =
        QStringLiteral("Invalid procedure call or argument: %1 would not read back as written").arg(where);
    try {
        m_st.reporter().OptionalMsgBox(message, QString(), StatusTypes::Error, 5, description);
    } catch (...) {
        // The report itself failed: nothing is left to tell it with.
    }
}

qint32 clsINI::SectionsCount() const
{
    return qint32(m_sections.size());
}

QString clsINI::SectionName(qint32 index) const
{
    if (index < 1 || index > qint32(m_sections.size()))
        return {};
    return m_sections[size_t(index - 1)].name;
}

const clsINI::Section* clsINI::sectionAt(qint32 index) const
{
    if (index < 1 || index > qint32(m_sections.size()))
        return nullptr;
    return &m_sections[size_t(index - 1)];
}

bool clsINI::addWholeSection(const Section& section)
{
    if (findSection(section.name))
        return false;
    m_sections.push_back(section);
    return true;
}

bool clsINI::SectionExists(const QString& section) const
{
    return findSection(section) != nullptr;
}

bool clsINI::AddSection(const QString& section)
{
    if (findSection(section))
        return false;
    if (!sectionNameReadsBack(section)) {
        refuse(section, QString());
        return false;
    }
    m_sections.push_back(Section{section, {}});
    return true;
}

bool clsINI::RemoveSection(const QString& section)
{
    for (auto it = m_sections.begin(); it != m_sections.end(); ++it) {
        if (sameName(it->name, section)) {
            m_sections.erase(it);
            return true;
        }
    }
    return false;
}

qint32 clsINI::ValuesCount(const QString& section) const
{
    const Section* s = findSection(section);
    return s ? qint32(s->values.size()) : -1;
}

QString clsINI::ValueName(const QString& section, qint32 index) const
{
    const Section* s = findSection(section);
    if (!s || index < 1 || index > qint32(s->values.size()))
        return {};
    return s->values[size_t(index - 1)].name;
}

bool clsINI::ValueExists(const QString& section, const QString& valueName) const
{
    const Section* s = findSection(section);
    if (!s)
        return false;
    for (const Pair& p : s->values)
        if (sameName(p.name, valueName))
            return true;
    return false;
}

QString clsINI::Value(const QString& section, const QString& valueName) const
{
    const Section* s = findSection(section);
    if (!s)
        return {};
    for (const Pair& p : s->values)
        if (sameName(p.name, valueName))
            return p.value;
    return {};
}

void clsINI::setValue(const QString& section, const QString& valueName, const QString& text)
{
    if (!writable(section, valueName, text))
        return;
    Section* s = findSection(section);
    if (!s) {
        m_sections.push_back(Section{section, {Pair{valueName, text}}});
        return;
    }
    for (Pair& p : s->values) {
        if (sameName(p.name, valueName)) {
            p.value = text;
            return;
        }
    }
    s->values.push_back(Pair{valueName, text});
}

bool clsINI::AddValue(const QString& section, const QString& valueName, const QString& value)
{
    if (!writable(section, valueName, value))
        return false;
    if (!findSection(section))
        m_sections.push_back(Section{section, {}});
    if (ValueExists(section, valueName))
        return false;
    findSection(section)->values.push_back(Pair{valueName, value});
    return true;
}

bool clsINI::RemoveValue(const QString& section, const QString& valueName)
{
    Section* s = findSection(section);
    if (!s)
        return false;
    for (auto it = s->values.begin(); it != s->values.end(); ++it) {
        if (sameName(it->name, valueName)) {
            s->values.erase(it);
            return true;
        }
    }
    return false;
}

bool clsINI::UpdateFile()
{
    if (m_fileName.isEmpty())
        return false;
    QString text;
    for (const Section& s : m_sections) {
        text += QLatin1Char('[') + s.name + QStringLiteral("]\r\n");
        for (const Pair& p : s.values)
            text += p.name + QLatin1Char('=') + p.value + QStringLiteral("\r\n");
        text += QStringLiteral("\r\n");
    }
    try {
        const QFileInfo target(m_fileName);
        if (!target.absoluteDir().exists())
            throw RunTimeError(Err::PathNotFound, QStringLiteral("Path not found"));
        if (target.isDir())
            throw RunTimeError(Err::PathFileAccess, QStringLiteral("Path/File access error"));
        QSaveFile file(m_fileName);
        // Unbuffered: a short write shows in write()'s result; a buffered flush can drop it unseen.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            throw RunTimeError(Err::PathFileAccess, QStringLiteral("Path/File access error"));
        // USERS.ini is owner-only; a rewrite must not widen that.
        if (target.exists())
            file.setPermissions(target.permissions());
        const QByteArray bytes = CodePage::encodeFile(text);
        if (file.write(bytes) != bytes.size()) {
            file.cancelWriting();
            throw RunTimeError(61, QStringLiteral("Disk full"));
        }
        if (!file.commit())
            throw RunTimeError(Err::PathFileAccess, QStringLiteral("Path/File access error"));
    } catch (const RunTimeError& e) {
        report(e.number(), e.description());
        return false;
    }
    return true;
}

}  // namespace nelk
