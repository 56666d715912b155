#include "link/OfferCrc.h"

#include "link/Extension.h"
#include "link/Station.h"
#include "store/Connection.h"

#include <QFile>
#include <QMetaObject>

namespace nelk {

namespace {

constexpr int kWatchMs = 1000;

}  // namespace

OfferCrc::OfferCrc(Station& station) : m_st(station), m_context(std::make_unique<QObject>()) {}

OfferCrc::~OfferCrc()
{
    cancel();
    joinWorker();
}

std::optional<quint32> OfferCrc::readFile(const QString& path, const std::atomic_bool& cancelled)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    quint32 crc = 0;
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (;;) {
        if (cancelled)
            return std::nullopt;
        const qint64 n = file.read(block.data(), block.size());
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return crc;
        crc = Ext::crc32Bytes(block.constData(), n, crc);
    }
}

void OfferCrc::start(const QString& path, Ready ready)
{
    cancel();
    const std::optional<FileCrcCache::Stamp> stamp = FileCrcCache::stampOf(path);
    if (!stamp) {
        ready(std::nullopt, -1);
        return;
    }
    if (const std::optional<quint32> crc = m_st.fileCrcs.known(path, *stamp)) {
        ready(crc, stamp->size);
        return;
    }
    if (stamp->size < OnTheSpotBelow) {
        // Read in less time than a thread costs.
        const std::atomic_bool never{false};
        ready(m_reader(path, never), stamp->size);
        return;
    }
    m_pending = Pending{path, *stamp, m_st.LinkSession, std::move(ready)};
    m_startedMs = m_st.timers().elapsedMs();
    m_watch = m_st.timers().startPeriodic(kWatchMs, [this] { watch(); });
    read();
}

void OfferCrc::read()
{
    joinWorker();
    Pending& p = *m_pending;
    ++p.reads;
    p.job = ++m_jobs;
    m_cancelled = std::make_shared<std::atomic_bool>(false);
    // The worker is joined before the context goes, so the pointer outlives every use.
    QObject* context = m_context.get();
    m_worker = std::thread([context, reader = m_reader, path = p.path, job = p.job, cancelled = m_cancelled, this] {
        std::optional<quint32> crc;
        try {
            crc = reader(path, *cancelled);
        } catch (...) {
            // An unreadable file: offered without a CRC.
        }
        if (*cancelled)
            return;
        // Delivered on the station's thread, and only while the context lives there.
        QMetaObject::invokeMethod(
            context, [this, job, crc] { finished(job, crc); }, Qt::QueuedConnection);
    });
}

void OfferCrc::finished(quint64 job, std::optional<quint32> crc)
{
    m_st.guard("OfferCrc", [&] {
        if (!m_pending || m_pending->job != job)
            return;
        joinWorker();
        Pending& p = *m_pending;
        if (p.call.expired() || p.call.lock() != m_st.LinkSession) {
            cancel();
            return;
        }
        const std::optional<FileCrcCache::Stamp> after = FileCrcCache::stampOf(p.path);
        if (crc && after && *after == p.before) {
            m_st.fileCrcs.keep(p.path, p.before, *crc);
        } else if (crc && after && p.reads < MaxReads) {
            // Written to while it was read: the CRC may be of neither content.
            p.before = *after;
            read();
            return;
        } else {
            crc.reset();
        }
        const Ready ready = std::move(p.ready);
        const qint64 size = p.before.size;
        stopWatch();
        m_pending.reset();
        ready(crc, size);
    });
}

void OfferCrc::watch()
{
    m_st.guard("OfferCrc", [&] {
        if (!m_pending || m_pending->call.lock() != m_st.LinkSession) {
            cancel();
            return;
        }
        m_st.proto.InactivityCounter = 0;
        if (m_st.timers().elapsedMs() - m_startedMs < MaxReadMs)
            return;
        // The receiver would give the call up before the read ends.
        const Ready ready = std::move(m_pending->ready);
        const qint64 size = m_pending->before.size;
        cancel();
        ready(std::nullopt, size);
    });
}

void OfferCrc::cancel()
{
    if (m_cancelled)
        *m_cancelled = true;
    stopWatch();
    m_pending.reset();
}

void OfferCrc::stopWatch()
{
    if (m_watch != 0)
        m_st.timers().stop(std::exchange(m_watch, 0));
}

void OfferCrc::joinWorker()
{
    if (m_worker.joinable())
        m_worker.join();
}

}  // namespace nelk
