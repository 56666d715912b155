#include "store/FileCrcCache.h"

#include <QDateTime>
#include <QFile>

#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace nelk {

namespace {

constexpr qint64 kSettledNs = 2'000'000'000;

}  // namespace

std::optional<quint32> FileCrcCache::crcOf(const QString& path, const Compute& compute)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        m_entries.erase(path);
        return compute(path);
    }
    Entry now;
    now.device = qint64(info.st_dev);
    now.inode = qint64(info.st_ino);
    now.size = qint64(info.st_size);
    now.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    now.used = ++m_uses;
    if (const auto it = m_entries.find(path); it != m_entries.end() && it->second.sameFile(now)) {
        it->second.used = now.used;
        return it->second.crc;
    }
    const std::optional<quint32> crc = compute(path);
    const qint64 nowNs = QDateTime::currentMSecsSinceEpoch() * 1000000;
    if (!crc || now.size < MinSize || nowNs - now.modifiedNs <= kSettledNs) {
        m_entries.erase(path);
        return crc;
    }
    now.crc = *crc;
    if (m_entries.size() >= Capacity && m_entries.find(path) == m_entries.end()) {
        // The least recently used half goes.
        std::vector<quint64> uses;
        uses.reserve(m_entries.size());
        for (const auto& [name, entry] : m_entries)
            uses.push_back(entry.used);
        std::nth_element(uses.begin(), uses.begin() + qsizetype(uses.size() / 2), uses.end());
        const quint64 limit = uses[uses.size() / 2];
        std::erase_if(m_entries, [&](const auto& item) { return item.second.used < limit; });
    }
    m_entries[path] = now;
    return crc;
}

}  // namespace nelk
