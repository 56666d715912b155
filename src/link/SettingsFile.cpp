#include "link/SettingsFile.h"

#include "link/Station.h"
#include "store/clsINI.h"

#include <QDateTime>
#include <QFile>

#include <sys/stat.h>

namespace nelk {

namespace {

constexpr qint64 kSettledNs = 2'000'000'000;

}  // namespace

SettingsFile::SettingsFile(Station& station) : m_st(station) {}

SettingsFile::~SettingsFile() = default;

void SettingsFile::forget()
{
    m_loaded.clear();
}

QString SettingsFile::pathOf(const QString& stem) const
{
    return m_st.programFolder() + QLatin1Char('/') + stem + QStringLiteral(".ini");
}

SettingsFile::Signature SettingsFile::signatureOf(const QString& path)
{
    Signature s;
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return s;
    s.exists = true;
    s.device = qint64(info.st_dev);
    s.inode = qint64(info.st_ino);
    s.size = qint64(info.st_size);
    s.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return s;
}

clsINI& SettingsFile::current(const QString& stem)
{
    const QString path = pathOf(stem);
    const Signature now = signatureOf(path);
    Loaded& loaded = m_loaded[stem];
    // A file changed again within the file system's clock tick keeps its time (and perhaps its
    // size): one changed in the last seconds is read again until it is older.
    const qint64 nowNs = QDateTime::currentMSecsSinceEpoch() * 1000000;
    const bool settled = !now.exists || nowNs - now.modifiedNs > kSettledNs;
    if (!loaded.ini || !settled || !(loaded.signature == now) || loaded.ini->FileName() != path) {
        auto ini = std::make_unique<clsINI>(m_st);
        ini->setFileName(path);
        loaded.ini = std::move(ini);
        loaded.signature = now;
    }
    return *loaded.ini;
}

QString SettingsFile::ReadSetting(const QString& stem, const QString& section, const QString& key)
{
    const clsINI& ini = current(stem);
    if (!ini.ValueExists(section, key))
        return {};
    return ini.Value(section, key);
}

bool SettingsFile::WriteSetting(const QString& stem, const QString& section, const QString& key, const QString& value)
{
    // Written from what the file holds now, never from a copy that may be older.
    m_loaded.erase(stem);
    clsINI ini(m_st);
    ini.setFileName(pathOf(stem));
    if (!ini.SectionExists(section))
        ini.AddSection(section);
    bool ok;
    if (ini.ValueExists(section, key)) {
        ini.setValue(section, key, value);
        // A value the store refused leaves the old text: that is no success either.
        const QString now = ini.Value(section, key);
        ok = !now.isEmpty() && now == value;
    } else {
        ok = ini.AddValue(section, key, value);
    }
    if (ok)
        ini.UpdateFile();
    return ok;
}

}  // namespace nelk
