#include "platform/RoutedSerialControl.h"

#include "platform/RunTimeError.h"
#include "platform/TtySerialPort.h"
#include "platform/VirtualModem.h"

#include <QDir>
#include <QMetaObject>

namespace nelk {

RoutedSerialControl::RoutedSerialControl(TimerService& timers, SettingReader settings, QString programFolder,
                                         LineReport report)
    : m_timers(timers),
      m_read(std::move(settings)),
      m_programFolder(std::move(programFolder)),
      m_report(std::move(report))
{}

RoutedSerialControl::~RoutedSerialControl()
{
    // No handler may run from here on, whatever the backends say while they go.
    setOnComm({});
    m_open = false;
    if (m_active)
        m_active->close();
    m_active = nullptr;
}

QString RoutedSerialControl::routeOf(qint16 port) const
{
    const QString key = QStringLiteral("Com%1").arg(port);
    const QString value = m_read ? m_read(QStringLiteral("Ports"), key).trimmed() : QString();
    if (value.isEmpty())
        return port == 1 ? QStringLiteral("virtual") : QStringLiteral("/dev/ttyS%1").arg(port - 1);
    if (value.compare(QLatin1String("virtual"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("virtual");
    return value;
}

SerialBackend& RoutedSerialControl::backendFor(qint16 port)
{
    const QString route = routeOf(port);
    if (route == QLatin1String("virtual")) {
        if (!m_modem) {
            m_modem = std::make_unique<VirtualModem>(m_timers, [this] {
                VirtualModemConfig c;
                auto value = [this](const QString& key) {
                    return m_read ? m_read(QStringLiteral("VirtualModem"), key).trimmed() : QString();
                };
                if (const QString listen = value(QStringLiteral("Listen")); !listen.isEmpty())
                    c.listen = listen;
                bool ok = false;
                if (const int ms = value(QStringLiteral("RingInterval")).toInt(&ok); ok && ms > 0)
                    c.ringIntervalMs = ms;
                if (const int bps = value(QStringLiteral("Speed")).toInt(&ok); ok && bps >= 0)
                    c.speed = bps;
                if (const int ms = value(QStringLiteral("CarrierLossDelay")).toInt(&ok); ok && ms >= 0)
                    c.carrierLossDelayMs = ms;
                c.phonebook = [this](const QString& number) {
                    return m_read ? m_read(QStringLiteral("Phonebook"), number) : QString();
                };
                const auto inFolder = [this](const QString& file) {
                    return file.isEmpty() || QDir::isAbsolutePath(file) || m_programFolder.isEmpty()
                               ? file
                               : QDir(m_programFolder).filePath(file);
                };
                const QString tls = value(QStringLiteral("Tls"));
                c.tls = tls.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0 || tls == QLatin1String("1");
                const QString require = value(QStringLiteral("RequireClientCertificate"));
                c.requireClientCertificate =
                    require.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0 || require == QLatin1String("1");
                const QString certificate = value(QStringLiteral("Certificate"));
                const QString key = value(QStringLiteral("Key"));
                c.certificateFile = inFolder(certificate.isEmpty() ? QStringLiteral("station.crt") : certificate);
                c.keyFile = inFolder(key.isEmpty() ? QStringLiteral("station.key") : key);
                if (const int ms = value(QStringLiteral("HandshakeTimeout")).toInt(&ok); ok && ms > 0)
                    c.handshakeTimeoutMs = ms;
                c.resolvePath = inFolder;
                c.report = m_report;
                return c;
            });
        }
        return *m_modem;
    }
    if (!route.startsWith(QLatin1Char('/')))
        throw RunTimeError(Err::InvalidPortNumber,
                           QStringLiteral("Invalid Port Number: [Ports] Com%1 = %2").arg(port).arg(route));
    const bool always = m_read
                        && m_read(QStringLiteral("Ports"), QStringLiteral("Com%1Carrier").arg(port))
                                   .trimmed()
                                   .compare(QLatin1String("always"), Qt::CaseInsensitive)
                               == 0;
    m_tty = std::make_unique<TtySerialPort>(m_timers, route, always);
    return *m_tty;
}

void RoutedSerialControl::setCommPort(qint16 port)
{
    if (port < 1 || port > 16)
        throw RunTimeError(Err::InvalidPortNumber, QStringLiteral("Invalid Port Number"));
    if (m_open)
        throw RunTimeError(Err::PortAlreadyOpen, QStringLiteral("Port already open"));
    m_port = port;
}

void RoutedSerialControl::setSettings(const QString& s)
{
    const std::optional<LineSettings> parsed = LineSettings::parse(s);
    if (!parsed)
        throw RunTimeError(Err::InvalidSettings, QStringLiteral("Invalid setting: \"%1\"").arg(s));
    const InCall inCall(m_calls);
    if (m_open)
        m_active->applySettings(*parsed);
    m_settings = *parsed;
}

void RoutedSerialControl::setHandshaking(int mode)
{
    if (mode < 0 || mode > 3)
        throw RunTimeError(Err::InvalidSettings, QStringLiteral("Invalid setting: handshaking %1").arg(mode));
    const InCall inCall(m_calls);
    if (m_open)
        m_active->applyHandshaking(mode);
    m_handshaking = mode;
}

void RoutedSerialControl::setPortOpen(bool open)
{
    if (open == m_open)
        return;
    const InCall inCall(m_calls);
    if (open) {
        SerialBackend& backend = backendFor(m_port);
        m_in.clear();
        m_events.clear();
        m_queuedBytes = 0;
        m_overflowReported = false;
        m_discardingLine = false;
        m_sendArmed = false;
        backend.open(*this, m_settings, m_handshaking, m_dtr);
        m_active = &backend;
        m_open = true;
        return;
    }
    m_open = false;
    SerialBackend* backend = m_active;
    m_active = nullptr;
    if (backend)
        backend->close();
    m_in.clear();
    m_events.clear();
    m_queuedBytes = 0;
}

int RoutedSerialControl::outBufferCount() const
{
    return m_active ? m_active->pendingOutput() : 0;
}

QByteArray RoutedSerialControl::input()
{
    QByteArray bytes;
    bytes.swap(m_in);
    m_overflowReported = false;
    return bytes;
}

void RoutedSerialControl::output(const QByteArray& bytes)
{
    // Bytes written to a closed port go nowhere, as on a cable that is not plugged in.
    if (!m_active || bytes.isEmpty())
        return;
    const InCall inCall(m_calls);
    m_active->write(bytes);
    if (m_sThreshold > 0)
        m_sendArmed = true;
    lineSent();
}

bool RoutedSerialControl::cdHolding() const
{
    return m_active && m_active->carrier();
}

void RoutedSerialControl::setDtrEnable(bool on)
{
    m_dtr = on;
    const InCall inCall(m_calls);
    if (m_active)
        m_active->setDtr(on);
}

namespace {

qsizetype firstLineEnd(const QByteArray& bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i)
        if (bytes.at(i) == '\r' || bytes.at(i) == '\n')
            return i;
    return -1;
}

qsizetype lastLineEnd(const QByteArray& bytes)
{
    for (qsizetype i = bytes.size() - 1; i >= 0; --i)
        if (bytes.at(i) == '\r' || bytes.at(i) == '\n')
            return i;
    return -1;
}

}  // namespace

void RoutedSerialControl::lineReceived(const QByteArray& incoming)
{
    if (!m_open || incoming.isEmpty())
        return;
    // A program that stops reading must not make the buffer grow without end: like a real
    // port, what does not fit is lost and reported once. What is lost is whole lines: the line
    // the limit cuts goes entirely, with its line end, so no command arrives without its tail.
    QByteArray bytes = incoming;
    while (!bytes.isEmpty()) {
        if (m_discardingLine) {
            const qsizetype end = firstLineEnd(bytes);
            if (end < 0)
                return;
            // The lost line goes with its end (CR LF counted as one); the next line is taken again.
            const bool pair = bytes.at(end) == '\r' && end + 1 < bytes.size() && bytes.at(end + 1) == '\n';
            bytes.remove(0, end + (pair ? 2 : 1));
            m_discardingLine = false;
            continue;
        }
        const qsizetype room = InBufferSize - m_in.size() - m_queuedBytes;
        if (bytes.size() <= room) {
            queueReceived(bytes);
            return;
        }
        if (!m_overflowReported) {
            m_overflowReported = true;
            post({ErRxOver, {}, {}});
        }
        const qsizetype keep = lastLineEnd(bytes.left(std::max<qsizetype>(room, 0))) + 1;
        if (keep > 0)
            queueReceived(bytes.left(keep));
        else
            dropUnreadPartialLine();
        bytes.remove(0, keep);
        m_discardingLine = true;
    }
}

void RoutedSerialControl::queueReceived(const QByteArray& bytes)
{
    m_queuedBytes += bytes.size();
    // Bytes become readable in their place among the events: text that followed a carrier
    // event is never there before that event has been delivered.
    if (!m_events.empty() && m_events.back().code == EvReceive) {
        m_events.back().bytes += bytes;
        return;
    }
    // Bytes the modem's line brought, with nothing before them, reach the program in the same
    // pass; within a call the program makes (an echo, a result), they wait for it. A tty's
    // wait for the next pass: the program may replace the port object while it handles them.
    if (m_events.empty() && m_calls == 0 && m_active && m_active == m_modem.get()) {
        m_events.push_back({EvReceive, bytes, {}});
        deliver();
        return;
    }
    post({EvReceive, bytes, {}});
}

// The unread bytes after their last line end belong to the line being cut.
void RoutedSerialControl::dropUnreadPartialLine()
{
    for (auto it = m_events.rbegin(); it != m_events.rend(); ++it) {
        if (it->code != EvReceive)
            continue;
        const qsizetype end = lastLineEnd(it->bytes);
        const qsizetype dropped = it->bytes.size() - (end + 1);
        m_queuedBytes -= dropped;
        it->bytes.truncate(end + 1);
        if (end >= 0)
            return;
    }
    m_in.truncate(lastLineEnd(m_in) + 1);
}

void RoutedSerialControl::lineEvent(int code)
{
    if (m_open)
        post({code, {}, {}});
}

void RoutedSerialControl::lineSent()
{
    if (m_sendArmed && m_sThreshold > 0 && outBufferCount() < m_sThreshold) {
        m_sendArmed = false;
        post({EvSend, {}, {}});
    }
}

void RoutedSerialControl::whenDelivered(std::function<void()> then)
{
    if (m_open && then)
        post({0, {}, std::move(then)});
}

void RoutedSerialControl::post(Pending event)
{
    m_events.push_back(std::move(event));
    if (m_deliveryPosted)
        return;
    m_deliveryPosted = true;
    QMetaObject::invokeMethod(
        &m_context, [this] { deliver(); }, Qt::QueuedConnection);
}

void RoutedSerialControl::deliver()
{
    m_deliveryPosted = false;
    // The handler may pump events and so run a later delivery inside this one; each event
    // still goes out once and in order.
    while (!m_events.empty()) {
        const Pending event = std::move(m_events.front());
        m_events.pop_front();
        if (!m_open)
            continue;
        if (event.then) {
            try {
                event.then();
            } catch (...) {
                // The Station's handler reports its own failures; nothing may reach the event loop.
            }
            continue;
        }
        if (event.code == EvReceive) {
            m_queuedBytes -= event.bytes.size();
            m_in += event.bytes;
            m_received += event.bytes.size();
            if (m_rThreshold == 0 || m_in.size() < m_rThreshold)
                continue;
        }
        m_event = event.code;
        try {
            raiseOnComm();
        } catch (...) {
            // The Station's handler reports its own failures; nothing may reach the event loop.
        }
    }
}

}  // namespace nelk
