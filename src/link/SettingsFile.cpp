/*
 * Looks up or changes one key of an ini file through a clsINI made for that call alone, and calls
 * UpdateFile only once the store has taken the new value.
 */
#include "link/SettingsFile.h"

#include "link/Station.h"
#include "store/clsINI.h"

namespace nelk {

QString SettingsFile::pathOf(const QString& stem) const
{
    return m_st.programFolder() + QLatin1Char('/') + stem + QStringLiteral(".ini");
}

QString SettingsFile::ReadSetting(const QString& stem, const QString& section, const QString& key)
{
    clsINI ini(m_st);
    ini.setFileName(pathOf(stem));
    // A missing key reads as empty text, so Startup, which compares Enabled with "False", leaves
    // the scheduler and the log on without it.
    if (!ini.ValueExists(section, key))
        return {};
    return ini.Value(section, key);
}

bool SettingsFile::WriteSetting(const QString& stem, const QString& section, const QString& key, const QString& value)
{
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
    // After a refusal UpdateFile is skipped, even if a section was added above.
    if (ok)
        ini.UpdateFile();
    return ok;
}

}  // namespace nelk
