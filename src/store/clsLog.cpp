#include "store/clsLog.h"

#include "platform/CodePage.h"
#include "platform/RunTimeError.h"
#include "platform/TimerService.h"
#include "store/Reporter.h"
#include "store/StoreServices.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

// One line per call of WriteString, appended and the file closed at once:
//
//   yyyy.mm.dd hh:mm:ss<sep>value<sep>value...CR LF
//
// local time on a 24-hour clock, <sep> the WhiteSpaceChr character (Tab by default), numbers in
// decimal, texts as they are but for control characters (a run of them becomes one blank),
// UTF-8. A status event gives four values: type, number, English text, Russian text.
//
// Rotation: when a line would take the file past MaxSize, the file becomes <name>.1 (the older
// ones shift up, those past Keep are removed unless younger than KeepDays) and the line starts
// a new file. A line is written whole into one file, so a line longer than MaxSize has a file
// of its own; reading <name>.<n> ... <name>.1, <name> in turn gives the lines in the order they
// were written.

namespace nelk {

namespace {

QString asText(const QVariant& v)
{
    if (v.typeId() == QMetaType::Bool)
        return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    // Modem answers bring line breaks and a caller's line may hold tabs or other control
    // bytes; each run of them becomes one blank, so an event stays one line of its fields.
    const QString text = v.toString();
    const auto isControl = [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; };
    if (std::none_of(text.cbegin(), text.cend(), isControl))
        return text;
    QString flat;
    flat.reserve(text.size());
    bool inRun = false;
    for (QChar c : text) {
        const bool control = isControl(c);
        if (!control)
            flat += c;
        else if (!inRun)
            flat += QLatin1Char(' ');
        inRun = control;
    }
    return flat;
}

// Why the file could not be opened, as the run-time error the operator knows.
RunTimeError openFailure(const QString& path)
{
    if (!QFileInfo(path).absoluteDir().exists())
        return RunTimeError(Err::PathNotFound, QStringLiteral("Path not found"));
    return RunTimeError(Err::BadFileNameOrNumber, QStringLiteral("Bad file name or number"));
}

}  // namespace

clsLog::clsLog(StoreServices& station, QObject* parent) : QObject(parent), m_st(station) {}

QString clsLog::FileName() const
{
    if (m_fileName.trimmed().isEmpty())
        return m_st.programFolder() + QStringLiteral("/comm.log");
    return m_fileName;
}

void clsLog::setFileName(const QString& path)
{
    if (path.trimmed().isEmpty() || !QFileInfo::exists(path))
        return;
    QFile test(path);
    if (!test.open(QIODevice::WriteOnly | QIODevice::Append)) {
        const RunTimeError e = openFailure(path);
        report(e.number(), e.description(), true);
    }
    m_fileName = path;
}

qint16 clsLog::WhiteSpaceChr() const
{
    return m_whiteSpaceChr == 0 ? qint16(9) : m_whiteSpaceChr;
}

void clsLog::setWhiteSpaceChr(qint32 code)
{
    if (code >= 0 && code <= 255)
        m_whiteSpaceChr = qint16(code);
}

bool clsLog::WriteString(const QVariantList& otherArgs)
{
    if (!m_enabled || m_reporting)
        return false;
    const QString sep = CodePage::decode1251(QByteArray(1, char(WhiteSpaceChr())));
    QString line = stamp();
    for (const QVariant& v : otherArgs)
        line += sep + asText(v);
    line += QStringLiteral("\r\n");

    const QString path = FileName();
    const QByteArray bytes = CodePage::encodeFile(line);
    const QFileInfo info(path);
    // A rotation that fails (a folder that cannot be written) keeps appending: the line counts
    // more than the size.
    if (m_maxSize > 0 && info.isFile() && info.size() > 0 && info.size() + bytes.size() > m_maxSize)
        rotate(path);
    QFile file(path);
    // Unbuffered, so that a short write (disk full) shows in write()'s result.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        const RunTimeError e = openFailure(path);
        report(e.number(), e.description(), false);
        return false;
    }
    if (file.write(bytes) != bytes.size()) {
        report(61, QStringLiteral("Disk full"), false);
        return false;
    }
    return true;
}

QString clsLog::stamp()
{
    const QDateTime now = m_st.timers().now();
    // The text shows the local wall-clock second, whatever the time zone says it is.
    const qint64 second = now.toSecsSinceEpoch() + now.offsetFromUtc();
    if (second != m_stampSecond || m_stampText.isEmpty()) {
        m_stampText = now.toString(QStringLiteral("yyyy.MM.dd HH:mm:ss"));
        m_stampSecond = second;
    }
    return m_stampText;
}

bool clsLog::Clear()
{
    if (!m_enabled)
        return false;
    const QString path = FileName();
    if (!QFileInfo::exists(path))
        return false;
    return QFile::remove(path) && !QFileInfo::exists(path);
}

bool clsLog::rotate(const QString& path)
{
    const auto numbered = [&path](int n) { return path + QLatin1Char('.') + QString::number(n); };
    if (m_keep == 0 && m_keepDays == 0)
        return QFile::remove(path);
    // Every old log moves one number up, the full one becomes <log>.1; then the oldest past
    // Keep go, from the oldest on, until one is younger than KeepDays.
    constexpr int kMostFiles = 100000;
    int top = 0;
    while (top < kMostFiles && QFileInfo::exists(numbered(top + 1)))
        ++top;
    for (int n = top; n >= 1; --n) {
        if (!QFile::rename(numbered(n), numbered(n + 1)))
            return false;
    }
    const bool moved = QFile::rename(path, numbered(1));
    const QDateTime youngest = m_st.timers().now().addDays(-m_keepDays);
    for (int n = top + 1; n > m_keep; --n) {
        const QFileInfo old(numbered(n));
        if (m_keepDays > 0 && old.lastModified() > youngest)
            break;
        QFile::remove(numbered(n));
    }
    return moved;
}

qint64 clsLog::lineSize(const QVariantList& values)
{
    qint64 size = 21;  // the time stamp and the line end
    for (const QVariant& v : values)
        size += 1 + v.toString().toUtf8().size();
    return size;
}

void clsLog::report(int number, const QString& description, bool opening)
{
    if (m_reporting)
        return;
    QString message;
    if (number == Err::BadFileNameOrNumber)
        message = opening ? QStringLiteral("Ошибка открытия: нет доступа к log-файлу")
                          : QStringLiteral("Ошибка сохранения: нет доступа к log-файлу");
    else
        // The "a" of "файлa" is Latin: the texts stay exactly as they have always read.
        message =
            (opening ? QStringLiteral("Ошибка открытия log-файлa: ") : QStringLiteral("Ошибка сохранения log-файлa: "))
            + QStringLiteral("(%1)%2").arg(number).arg(description);
    m_reporting = true;
    try {
        m_st.reporter().OptionalMsgBox(message, QString(), StatusTypes::Error, qint16(number), description);
    } catch (...) {
        // A failing messenger must not turn the log's result into an escaping failure.
    }
    m_reporting = false;
}

}  // namespace nelk
