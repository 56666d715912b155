#pragma once

#include "store/SettingsReader.h"

#include <QString>

namespace nelk {

class Station;

// NELK.ini and TASKS.ini in the program folder, read and written key by key; every call
// reloads the file, so nothing is cached between calls.
class SettingsFile : public SettingsReader {
public:
    explicit SettingsFile(Station& station) : m_st(station) {}

    // stem "NELK" or "TASKS"; "" when the key or its section is missing.
    QString ReadSetting(const QString& stem, const QString& section, const QString& key) override;
    bool WriteSetting(const QString& stem, const QString& section, const QString& key, const QString& value) override;

    QString pathOf(const QString& stem) const;

private:
    Station& m_st;
};

}  // namespace nelk
