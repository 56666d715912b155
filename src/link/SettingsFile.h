#pragma once

#include "store/SettingsReader.h"

#include <QString>

#include <map>
#include <memory>

namespace nelk {

class Station;
class clsINI;

// NELK.ini and TASKS.ini in the program folder, read and written key by key. A file is parsed
// once and again only when it changed on disk (another inode, size or modification time: an
// editor's save or an atomic replace) or after forget() (SIGHUP, a reload).
class SettingsFile : public SettingsReader {
public:
    explicit SettingsFile(Station& station);
    ~SettingsFile() override;

    // stem "NELK" or "TASKS"; "" when the key or its section is missing.
    QString ReadSetting(const QString& stem, const QString& section, const QString& key) override;
    bool WriteSetting(const QString& stem, const QString& section, const QString& key, const QString& value) override;

    QString pathOf(const QString& stem) const;
    // The next read parses the files again, whatever they look like.
    void forget();

private:
    struct Signature {
        bool exists = false;
        qint64 device = 0, inode = 0, size = 0, modifiedNs = 0;
        friend bool operator==(const Signature&, const Signature&) = default;
    };
    struct Loaded {
        Signature signature;
        std::unique_ptr<clsINI> ini;
    };
    static Signature signatureOf(const QString& path);
    clsINI& current(const QString& stem);

    Station& m_st;
    std::map<QString, Loaded> m_loaded;
};

}  // namespace nelk
