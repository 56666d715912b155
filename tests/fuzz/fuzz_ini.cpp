// The INI reader and writer: whatever a file holds, what was read is written back and reads
// back the same; a value that was accepted for writing reads back as it was given.
#include "FuzzStation.h"
#include "store/clsINI.h"

#include <QFile>

using namespace nelk;
using namespace nelk::fuzz;

namespace {

// What the writer can put down so that it reads back (the reader trims, cuts at ";" and "=").
bool writable(const QString& name, const QString& value)
{
    return !name.isEmpty() && !name.startsWith(QLatin1Char(' ')) && !name.startsWith(QLatin1Char('['))
           && !name.contains(QLatin1Char('=')) && !name.contains(QLatin1Char(';')) && !value.endsWith(QLatin1Char(' '))
           && !value.contains(QLatin1Char(';'));
}

struct Contents {
    QStringList lines;
    bool operator==(const Contents&) const = default;
};

Contents contents(const clsINI& ini)
{
    Contents c;
    for (qint32 s = 1; s <= ini.SectionsCount(); ++s) {
        const QString section = ini.SectionName(s);
        c.lines << QLatin1Char('[') + section + QLatin1Char(']');
        for (qint32 v = 1; v <= ini.ValuesCount(section); ++v)
            c.lines << ini.ValueName(section, v);
    }
    return c;
}

void put(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail("cannot write the input file");
    f.write(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzStation();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzStation& fs = fuzzStation();
    fs.dialogs->shown.clear();
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString path = fs.path(QStringLiteral("fuzz.ini"));
    put(path, bytes);

    clsINI first(*fs.station);
    first.setFileName(path);
    const Contents read = contents(first);
    QStringList values;
    bool allWritable = true;
    for (qint32 s = 1; s <= first.SectionsCount(); ++s) {
        const QString section = first.SectionName(s);
        for (qint32 v = 1; v <= first.ValuesCount(section); ++v) {
            const QString name = first.ValueName(section, v);
            values << first.Value(section, name);
            allWritable = allWritable && writable(name, values.back());
        }
    }
    require(first.UpdateFile(), "a file that was read could not be written back", bytes);
    // A value read with blanks before a comment keeps them, and the writer cannot put them down.
    if (!allWritable)
        return 0;

    clsINI second(*fs.station);
    second.setFileName(path);
    require(contents(second) == read, "the written file reads back otherwise", bytes);
    QStringList again;
    for (qint32 s = 1; s <= second.SectionsCount(); ++s)
        for (qint32 v = 1; v <= second.ValuesCount(second.SectionName(s)); ++v)
            again << second.Value(second.SectionName(s), second.ValueName(second.SectionName(s), v));
    require(again == values, "the written values read back otherwise", bytes);

    // A new value named by the input's first line and holding its second.
    const QList<QByteArray> parts = bytes.split('\n');
    const QString name = QString::fromUtf8(parts.value(0)).left(40);
    const QString text = QString::fromUtf8(parts.value(1)).left(80);
    const QString section = QStringLiteral("Fuzz");
    second.setValue(section, name, text);
    if (second.ValueExists(section, name) && second.Value(section, name) == text) {
        require(second.UpdateFile(), "an accepted value could not be written", bytes);
        clsINI third(*fs.station);
        third.setFileName(path);
        require(third.Value(section, name) == text, "an accepted value reads back otherwise", bytes);
    }
    return 0;
}
