#pragma once

#include <QString>

#include <functional>
#include <map>
#include <optional>

namespace nelk {

// The whole-file CRC-32 of files offered before, kept with what identifies their content on
// disk (inode, size, modification time), so that a file offered again, in this call or a
// later one, is not read again. A file changed in the last seconds is not kept: the file
// system's clock may not tell two changes within its tick apart. Only files of MinSize bytes
// or more are kept (a smaller one is read again in less time than a look-up saves), at most
// Capacity of them.
class FileCrcCache {
public:
    static constexpr std::size_t Capacity = 1024;
    static constexpr qint64 MinSize = 1 << 20;
    // Reads a file and gives its CRC-32; nullopt when it cannot be read.
    using Compute = std::function<std::optional<quint32>(const QString& path)>;

    // What tells one content of a file on disk from another.
    struct Stamp {
        qint64 device = 0, inode = 0, size = 0, modifiedNs = 0;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };
    static std::optional<Stamp> stampOf(const QString& path);

    // The CRC kept for the file as stamp finds it, if any.
    std::optional<quint32> known(const QString& path, const Stamp& stamp);
    // Keeps the CRC of a read that began and ended with the file as stamp found it.
    void keep(const QString& path, const Stamp& stamp, quint32 crc);
    // Both around a read on the spot.
    std::optional<quint32> crcOf(const QString& path, const Compute& compute);
    std::size_t size() const { return m_entries.size(); }

private:
    struct Entry {
        Stamp stamp;
        quint32 crc = 0;
        quint64 used = 0;
    };
    std::map<QString, Entry> m_entries;
    quint64 m_uses = 0;
};

}  // namespace nelk
