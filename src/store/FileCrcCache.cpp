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

std::optional<FileCrcCache::Stamp> FileCrcCache::stampOf(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    Stamp s;
    s.device = qint64(info.st_dev);
    s.inode = qint64(info.st_ino);
    s.size = qint64(info.st_size);
    s.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return s;
}

std::optional<quint32> FileCrcCache::known(const QString& path, const Stamp& stamp)
{
    const auto it = m_entries.find(path);
    if (it == m_entries.end())
        return std::nullopt;
    if (!(it->second.stamp == stamp)) {
        m_entries.erase(it);
        return std::nullopt;
    }
    it->second.used = ++m_uses;
    return it->second.crc;
}

void FileCrcCache::keep(const QString& path, const Stamp& stamp, quint32 crc)
{
    const qint64 nowNs = QDateTime::currentMSecsSinceEpoch() * 1000000;
    if (stamp.size < MinSize || nowNs - stamp.modifiedNs <= kSettledNs) {
        m_entries.erase(path);
        return;
    }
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
    m_entries[path] = Entry{stamp, crc, ++m_uses};
}

std::optional<quint32> FileCrcCache::crcOf(const QString& path, const Compute& compute)
{
    const std::optional<Stamp> stamp = stampOf(path);
    if (!stamp) {
        m_entries.erase(path);
        return compute(path);
    }
    if (const std::optional<quint32> crc = known(path, *stamp))
        return crc;
    const std::optional<quint32> crc = compute(path);
    if (crc)
        keep(path, *stamp, *crc);
    else
        m_entries.erase(path);
    return crc;
}

}  // namespace nelk
