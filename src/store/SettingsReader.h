#pragma once

#include <QString>

namespace nelk {

// Key-by-key access to the program's settings files (stem "NELK" or "TASKS").
class SettingsReader {
public:
    virtual ~SettingsReader() = default;

    // "" when the key or its section is missing.
    virtual QString ReadSetting(const QString& stem, const QString& section, const QString& key) = 0;
    virtual bool WriteSetting(const QString& stem, const QString& section, const QString& key,
                              const QString& value) = 0;
};

}  // namespace nelk
