#pragma once

#include "store/FileCrcCache.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace nelk {

class Station;
class Connection;

// The whole-file CRC-32 that an offer carries, read on a worker thread of the station's own so
// that the station goes on serving while a large file is read: timers, the bus, the line.
// Files below OnTheSpotBelow bytes are read on the spot. While a larger one is read, this
// side's own inactivity count is held (it is busy, not idle), and what the peer says before the
// offer is out answers nothing of it and is dropped. The receiver, which waits for the offer,
// sees an idle line and ends the call after its inactivity limit: a read that takes longer
// than MaxReadMs is abandoned well before that, and the file is offered without a CRC, as an
// unreadable one is (sequenced frames still carry a CRC each, and the size is checked). A file
// that changed while it was read is read again, at most MaxReads times; after that it is
// offered without a CRC too. A hang-up, a lost carrier or the end of the transfer cancels the
// read: no offer is made on a call that has gone.
class OfferCrc {
public:
    static constexpr int MaxReadMs = 40000;
    static constexpr int MaxReads = 3;
    // A smaller file is read on the spot.
    static constexpr qint64 OnTheSpotBelow = FileCrcCache::MinSize;
    // Reads a file's CRC-32 on the worker; nullopt when it cannot be read or was cancelled.
    using Reader = std::function<std::optional<quint32>(const QString& path, const std::atomic_bool& cancelled)>;
    // Called on the station's thread with the CRC, or nullopt when there is none to offer, and
    // the size of the content it covers (the file may have grown while it was read).
    using Ready = std::function<void(std::optional<quint32> crc, qint64 size)>;

    explicit OfferCrc(Station& station);
    ~OfferCrc();
    OfferCrc(const OfferCrc&) = delete;
    OfferCrc& operator=(const OfferCrc&) = delete;

    // The CRC for the offer of path in the call in progress: ready runs at once when it is
    // known (kept from an earlier offer of the same content), else once the worker has read it.
    void start(const QString& path, Ready ready);
    bool pending() const { return m_pending.has_value(); }
    // The read in progress is abandoned; its ready never runs.
    void cancel();
    // What reads a file; the tests hold it back to watch the station in the meantime.
    void setReader(Reader reader) { m_reader = std::move(reader); }
    static std::optional<quint32> readFile(const QString& path, const std::atomic_bool& cancelled);

private:
    struct Pending {
        QString path;
        FileCrcCache::Stamp before;
        std::weak_ptr<Connection> call;
        Ready ready;
        int reads = 0;
        quint64 job = 0;
    };
    void read();
    void finished(quint64 job, std::optional<quint32> crc);
    void watch();
    void stopWatch();
    void joinWorker();

    Station& m_st;
    Reader m_reader = readFile;
    std::optional<Pending> m_pending;
    quint64 m_jobs = 0;
    // Results come back through the station's event loop to this object; gone with it, a late
    // result is never delivered.
    std::unique_ptr<QObject> m_context;
    std::thread m_worker;
    std::shared_ptr<std::atomic_bool> m_cancelled;
    int m_watch = 0;
    qint64 m_startedMs = 0;
};

}  // namespace nelk
