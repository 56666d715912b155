#include "platform/VirtualModem.h"

#include "platform/RunTimeError.h"
#include "platform/SerialControl.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHostInfo>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

#include <unistd.h>

namespace nelk {

namespace {

constexpr int PaceTickMs = 10;
constexpr int MinRingIntervalMs = 100;
constexpr qsizetype MaxCommandLine = 255;
constexpr qsizetype MaxDialNoise = 4096;
constexpr qsizetype MaxHeld = 1 << 20;
// How long a caller who comes during a call waits for it to end before it hears BUSY.
constexpr int HoldCallerMs = 2000;
// Bytes waiting to go out on the line (paced or in the socket) before the modem stops reading
// what the line brings: a caller that sends but does not read would otherwise make the program
// hold every answer it wrote. Reading goes on once half of it has left.
constexpr qint64 MaxLineBacklog = SerialControl::MaxOutputBacklog;
constexpr qint64 LineReadBuffer = 64 << 10;
// A hung-up line still delivers what was written before; to a caller that reads nothing it is
// given up after this long.
constexpr int LingerMs = 30000;

constexpr int MaxHandshakes = 8;  // callers in their TLS handshake at once; more are dropped

enum class Step { Continue, Error, Done };

// Takes each incoming connection as a TLS socket while the line runs TLS, else as a plain one.
class LineServer final : public QTcpServer {
public:
    LineServer(QObject* parent, std::function<bool()> tls) : QTcpServer(parent), m_tls(std::move(tls)) {}

protected:
    void incomingConnection(qintptr fd) override
    {
        QTcpSocket* sock = m_tls() ? new QSslSocket(this) : new QTcpSocket(this);
        if (!sock->setSocketDescriptor(fd)) {
            delete sock;
            ::close(int(fd));
            return;
        }
        addPendingConnection(sock);
    }

private:
    std::function<bool()> m_tls;
};

QString peerOf(const QAbstractSocket* sock)
{
    const QHostAddress a = sock->peerAddress();
    const QString host = a.protocol() == QAbstractSocket::IPv6Protocol && !a.toIPv4Address()
                             ? QStringLiteral("[%1]").arg(a.toString())
                             : QHostAddress(a.toIPv4Address()).toString();
    return QStringLiteral("%1:%2").arg(host).arg(sock->peerPort());
}

// OpenSSL's words for bytes that are no TLS record at all.
bool notTls(const QString& error)
{
    for (const char* sign : {"wrong version number", "http request", "unknown protocol", "packet length too long",
                             "record layer failure", "record length", "proxy request"})
        if (error.contains(QLatin1String(sign), Qt::CaseInsensitive))
            return true;
    return false;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

}  // namespace

VirtualModem::VirtualModem(TimerService& timers, std::function<VirtualModemConfig()> config)
    : m_timers(timers), m_configSource(std::move(config))
{
    resetRegisters();
}

VirtualModem::~VirtualModem()
{
    m_timers.stop(m_holdTimer);
    for (auto it = m_handshakes.begin(); it != m_handshakes.end(); ++it)
        m_timers.stop(it.value());
    m_handshakes.clear();
    stopCallTimers();
    m_timers.stop(m_paceTimer);
    m_timers.stop(m_escapeTimer);
    if (m_line) {
        // Whatever the station said last still reaches the peer.
        m_line->write(m_tx);
        m_line->flush();
        m_line->disconnectFromHost();
    }
}

void VirtualModem::resetRegisters()
{
    m_s.fill(0);
    m_s[2] = 43;  // escape character
    m_s[3] = 13;  // CR
    m_s[4] = 10;  // LF
    m_s[5] = 8;   // BS
    m_s[6] = 2;
    m_s[7] = 60;  // seconds to wait for an answer
    m_s[8] = 2;
    m_s[10] = 14;
    m_carrierLossMs = m_s[10] * 100;
    if (m_configuredCarrierLossMs >= 0) {
        m_carrierLossMs = m_configuredCarrierLossMs;
        m_s[10] = std::min((m_carrierLossMs + 50) / 100, 255);
    }
    m_s[12] = 50;
    m_echo = true;
    m_quiet = false;
    m_speaker = 1;
    m_monitor = 1;
}

bool VirtualModem::splitHostPort(const QString& text, QString& host, quint16& port)
{
    const QString t = text.trimmed();
    QString portText;
    if (t.startsWith(QLatin1Char('['))) {
        const qsizetype close = t.indexOf(QLatin1Char(']'));
        if (close < 0 || t.mid(close + 1, 1) != QLatin1String(":"))
            return false;
        host = t.mid(1, close - 1);
        portText = t.mid(close + 2);
    } else {
        const qsizetype colon = t.lastIndexOf(QLatin1Char(':'));
        if (colon < 0)
            return false;
        host = t.left(colon);
        portText = t.mid(colon + 1);
        if (host.contains(QLatin1Char(':')))  // a bare IPv6 address is ambiguous
            return false;
    }
    bool ok = false;
    const uint value = portText.toUInt(&ok);
    if (!ok || value > 65535 || portText.isEmpty())
        return false;
    port = quint16(value);
    return true;
}

bool VirtualModem::lineTaken() const
{
    return m_server != nullptr;
}

bool VirtualModem::hasLine() const
{
    return m_line != nullptr;
}

QHostAddress VirtualModem::listenAddress() const
{
    return m_server ? m_server->serverAddress() : QHostAddress();
}

quint16 VirtualModem::listenPort() const
{
    return m_server ? m_server->serverPort() : 0;
}

void VirtualModem::takeLine(const QString& listen)
{
    QString host;
    quint16 port = 0;
    if (!splitHostPort(listen, host, port))
        throw RunTimeError(Err::InvalidPortNumber,
                           QStringLiteral("Invalid Port Number: [VirtualModem] Listen = %1").arg(listen));
    QHostAddress address;
    if (host.isEmpty() || host == QLatin1String("*")) {
        address = QHostAddress::Any;
    } else if (!address.setAddress(host)) {
        const QHostInfo info = QHostInfo::fromName(host);
        if (info.addresses().isEmpty())
            throw RunTimeError(Err::InvalidPortNumber,
                               QStringLiteral("Invalid Port Number: unknown host %1").arg(host));
        address = info.addresses().first();
    }
    auto* server = new LineServer(this, [this] { return m_config.tls; });
    if (!server->listen(address, port)) {
        const bool taken = server->serverError() == QAbstractSocket::AddressInUseError;
        const QString why = server->errorString();
        delete server;
        if (taken)
            throw RunTimeError(Err::PortAlreadyOpen,
                               QStringLiteral("Port already open: %1 is taken (%2)").arg(listen, why));
        throw RunTimeError(Err::InvalidPortNumber,
                           QStringLiteral("Invalid Port Number: cannot listen on %1 (%2)").arg(listen, why));
    }
    connect(server, &QTcpServer::newConnection, this, &VirtualModem::onIncoming);
    m_server = server;
}

void VirtualModem::open(SerialBackendListener& listener, const LineSettings& settings, int, bool dtr)
{
    m_config = m_configSource ? m_configSource() : VirtualModemConfig{};
    // A changed setting is a new power-on value; otherwise what ATS10 set stays.
    if (m_config.carrierLossDelayMs >= 0 && m_config.carrierLossDelayMs != m_configuredCarrierLossMs) {
        m_configuredCarrierLossMs = m_config.carrierLossDelayMs;
        m_carrierLossMs = m_configuredCarrierLossMs;
        m_s[10] = std::min((m_carrierLossMs + 50) / 100, 255);
    }
    // A TLS line with no usable certificate must not answer in the clear: the port stays shut.
    loadIdentity();
    if (!lineTaken())
        takeLine(m_config.listen);
    m_listener = &listener;
    m_lineSettings = settings;
    m_dtr = dtr;
    m_cmd.clear();
}

void VirtualModem::close()
{
    // A ringing call keeps ringing: the caller hears it until someone opens the port or S7 ends it.
    if (inCall() || m_state == State::Dialling)
        endCall(true);
    m_listener = nullptr;
    m_cmd.clear();
    // Nobody is left to take the drop the held caller waits for: it rings like any other.
    ringWaitingCaller();
}

void VirtualModem::setDtr(bool on)
{
    m_dtr = on;
    if (!on && (inCall() || m_state == State::Dialling))
        endCall(true);
}

int VirtualModem::pendingOutput() const
{
    qint64 pending = m_tx.size();
    if (m_line) {
        pending += m_line->bytesToWrite();
        if (const auto* tls = qobject_cast<const QSslSocket*>(m_line.data()))
            pending += tls->encryptedBytesToWrite();
    }
    return int(pending);
}

void VirtualModem::toPort(const QByteArray& bytes)
{
    if (m_listener && !bytes.isEmpty())
        m_listener->lineReceived(bytes);
}

void VirtualModem::result(const char* text)
{
    result(QString::fromLatin1(text));
}

void VirtualModem::result(const QString& text)
{
    if (m_quiet)
        return;
    toPort("\r\n" + text.toLatin1() + "\r\n");
}

// --- The port side -------------------------------------------------------------------------

void VirtualModem::write(const QByteArray& bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (m_state == State::Online) {
            dataFromPort(bytes.mid(i));
            return;
        }
        const char c = bytes[i];
        if (m_state == State::Dialling) {
            // Any key but the line end of the dial command itself abandons the call.
            if (c != '\r' && c != '\n') {
                endCall(true);
                result("NO CARRIER");
            }
            continue;
        }
        commandByte(c);
    }
}

void VirtualModem::dataFromPort(const QByteArray& bytes)
{
    // The escape characters go out as data like any other; only the silence around them
    // tells them apart.
    const qint64 now = m_timers.elapsedMs();
    const qint64 guard = qint64(m_s[12]) * 20;  // S12 counts fiftieths of a second
    const char escape = char(m_s[2]);
    if (guard > 0 && m_s[2] < 128) {
        for (const char c : bytes) {
            if (c == escape && (m_escapeCount == 0 ? now - m_lastData >= guard : m_escapeCount < 3))
                ++m_escapeCount;
            else
                m_escapeCount = 0;
            m_lastData = now;
        }
    } else if (!bytes.isEmpty()) {
        // The escape is off: no byte can be one.
        m_escapeCount = 0;
        m_lastData = now;
    }
    if (m_escapeTimer) {
        m_timers.stop(m_escapeTimer);
        m_escapeTimer = 0;
    }
    if (m_escapeCount == 3) {
        m_escapeTimer = m_timers.startSingleShot(int(guard), [this] {
            m_escapeTimer = 0;
            if (m_state != State::Online || m_escapeCount != 3)
                return;
            m_escapeCount = 0;
            m_state = State::OnlineCommand;
            m_cmd.clear();
            result("OK");
        });
    }
    sendToLine(bytes);
}

void VirtualModem::commandByte(char c)
{
    if (m_echo)
        toPort(QByteArray(1, c));
    if (c == '\r') {
        const QByteArray line = m_cmd;
        m_cmd.clear();
        if (line.size() >= 2)
            execute(line);
        return;
    }
    if (c == '\n')
        return;
    if (c == '\b' || c == 127) {
        m_cmd.chop(1);
        return;
    }
    // Everything before "AT" is noise on the line.
    if (m_cmd.isEmpty()) {
        if (upper(c) == 'A')
            m_cmd.append(c);
        return;
    }
    if (m_cmd.size() == 1) {
        if (upper(c) == 'T')
            m_cmd.append(c);
        else if (upper(c) != 'A')
            m_cmd.clear();
        return;
    }
    if (m_cmd.size() <= MaxCommandLine)
        m_cmd.append(c);
}

void VirtualModem::execute(const QByteArray& line)
{
    if (line.size() > MaxCommandLine) {
        result("ERROR");
        return;
    }
    const QByteArray body = line.mid(2);
    int i = 0;
    while (i < body.size()) {
        if (!executeOne(body, i)) {
            result("ERROR");
            return;
        }
        if (i < 0)  // the command gave its own result
            return;
    }
    result("OK");
}

// Runs the command at body[i] and moves i past it; i < 0 when the command answered itself.
bool VirtualModem::executeOne(const QByteArray& body, int& i)
{
    auto number = [&](int fallback) {
        if (i >= body.size() || !isDigit(body[i]))
            return fallback;
        int n = 0;
        while (i < body.size() && isDigit(body[i]) && n < 100000)
            n = n * 10 + (body[i++] - '0');
        return n;
    };

    const char c = upper(body[i++]);
    switch (c) {
    case ' ':
        return true;
    case 'A':
        answer();
        i = -1;
        return true;
    case 'D': {
        QString dialled = QString::fromLatin1(body.mid(i)).trimmed();
        if (dialled.startsWith(QLatin1Char('T'), Qt::CaseInsensitive)
            || dialled.startsWith(QLatin1Char('P'), Qt::CaseInsensitive))
            dialled = dialled.mid(1).trimmed();
        if (dialled.endsWith(QLatin1Char(';')))
            dialled.chop(1);
        i = -1;
        if (m_state == State::Ringing) {
            result("NO DIALTONE");  // the line is taken by the incoming call
            return true;
        }
        if (m_state != State::Idle)
            return false;
        dial(dialled.trimmed());
        return true;
    }
    case 'E': {
        const int n = number(0);
        if (n > 1)
            return false;
        m_echo = n == 1;
        return true;
    }
    case 'H':
        if (number(0) != 0)
            return false;
        hangUp();
        return true;
    case 'L':
    case 'M': {
        const int n = number(0);
        if (n > 3)
            return false;
        (c == 'L' ? m_speaker : m_monitor) = n;
        return true;
    }
    case 'Q': {
        const int n = number(0);
        if (n > 1)
            return false;
        m_quiet = n == 1;
        return true;
    }
    case 'V':
        return number(1) == 1;  // result codes in words only
    case 'X':
        return number(0) <= 4;
    case 'O': {
        if (number(0) != 0 || m_state != State::OnlineCommand)
            return false;
        m_state = State::Online;
        m_lastData = m_timers.elapsedMs();
        result(QStringLiteral("CONNECT ") + m_callSpeed);
        toPort(m_held);
        m_held.clear();
        i = -1;
        return true;
    }
    case 'Z':
        number(0);
        hangUp();
        resetRegisters();
        return true;
    case 'I':
        number(0);
        toPort("\r\nNELK virtual modem\r\n");
        return true;
    case 'S': {
        const int reg = number(-1);
        if (reg < 0 || reg > 255 || i >= body.size())
            return false;
        if (body[i] == '=') {
            ++i;
            const int value = number(0);
            if (value > 255)
                return false;
            m_s[reg] = value;
            if (reg == 10)
                m_carrierLossMs = value * 100;
            return true;
        }
        if (body[i] == '?') {
            ++i;
            toPort(QStringLiteral("\r\n%1\r\n").arg(m_s[reg], 3, 10, QLatin1Char('0')).toLatin1());
            return true;
        }
        return false;
    }
    case '&': {
        if (i >= body.size())
            return false;
        const char what = upper(body[i++]);
        number(0);
        if (what == 'F')
            resetRegisters();
        return QByteArrayLiteral("CDFKW").contains(what);
    }
    default:
        return false;
    }
}

// --- The line side -------------------------------------------------------------------------

void VirtualModem::onIncoming()
{
    while (m_server->hasPendingConnections()) {
        QTcpSocket* sock = m_server->nextPendingConnection();
        if (auto* tls = qobject_cast<QSslSocket*>(sock))
            answerHandshake(tls);
        else
            admit(sock);
    }
}

// A caller whose line is up (through TLS, on a TLS line) rings, waits, or hears BUSY.
void VirtualModem::admit(QTcpSocket* sock)
{
    // A caller who comes during a call waits for it a while: its line may be gone already
    // (the carrier outlives it for S10) or about to go (the last caller has just hung up, and
    // the line has not said so yet). A call whose line is gone ends at once, quietly: a
    // "NO CARRIER" read with the new ring would be taken for a failed dial. Either way the
    // caller rings only once the program has been handed the drop, so that nothing the last
    // call's session says or expects ever meets the new caller.
    if (inCall() && !m_waiting && m_listener) {
        m_waiting = sock;
        connect(sock, &QAbstractSocket::disconnected, this, [this, sock] {
            if (sock == m_waiting) {
                m_waiting = nullptr;
                m_timers.stop(m_holdTimer);
                m_holdTimer = 0;
                sock->deleteLater();
            }
        });
        if (!m_line) {
            endCall(true);
            return;
        }
        m_holdTimer = m_timers.startSingleShot(HoldCallerMs, [this] {
            m_holdTimer = 0;
            // The call goes on: this caller hears the line busy.
            if (QTcpSocket* held = m_waiting) {
                m_waiting = nullptr;
                QObject::disconnect(held, nullptr, this, nullptr);
                refuse(held);
            }
        });
        return;
    }
    if (m_state != State::Idle || m_line || m_waiting) {
        refuse(sock);
        return;
    }
    startRinging(sock);
}

void VirtualModem::refuse(QTcpSocket* sock)
{
    sock->write("BUSY\r\n");
    connect(sock, &QAbstractSocket::disconnected, sock, &QObject::deleteLater);
    sock->disconnectFromHost();
}

void VirtualModem::ringWaitingCaller()
{
    QTcpSocket* sock = m_waiting;
    m_waiting = nullptr;
    if (!sock)
        return;
    QObject::disconnect(sock, nullptr, this, nullptr);
    if (sock->state() != QAbstractSocket::ConnectedState) {
        sock->deleteLater();
        return;
    }
    if (m_state != State::Idle || m_line) {
        refuse(sock);
        return;
    }
    startRinging(sock);
}

void VirtualModem::startRinging(QTcpSocket* sock)
{
    m_line = sock;
    // A modem line carries single control bytes that must not wait for company.
    sock->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    watchLine(sock);
    m_state = State::Ringing;
    m_s[1] = 0;
    m_ringTimer = m_timers.startPeriodic(std::max(m_config.ringIntervalMs, MinRingIntervalMs), [this] { ring(); });
    m_limitTimer = m_timers.startSingleShot(std::max(m_s[7], 1) * 1000, [this] {
        // Nobody answered: the exchange drops the call.
        if (m_state == State::Ringing)
            endCall(true);
    });
    ring();
}

// --- TLS -----------------------------------------------------------------------------------

void VirtualModem::report(const QString& en, const QString& ru)
{
    if (!m_config.report)
        return;
    try {
        m_config.report(en, ru);
    } catch (...) {
        // A report that fails must not take the line with it.
    }
}

void VirtualModem::loadIdentity()
{
    m_identity = TlsIdentity();
    const bool named = !m_config.certificateFile.isEmpty() && !m_config.keyFile.isEmpty();
    // A station that only calls may have no certificate at all; then it shows none.
    if (!m_config.tls && (!named || (!QFile::exists(m_config.certificateFile) && !QFile::exists(m_config.keyFile))))
        return;
    QString why = QStringLiteral("NO CERTIFICATE OR KEY NAMED");
    if (named)
        m_identity = loadTlsIdentity(m_config.certificateFile, m_config.keyFile, why);
    if (m_identity.isNull()) {
        if (m_config.tls)
            throw RunTimeError(Err::InvalidSettings,
                               QStringLiteral("Invalid setting: [VirtualModem] Tls = True, but %1").arg(why));
        report(QStringLiteral("TLS: THE STATION'S CERTIFICATE CANNOT BE USED: %1").arg(why),
               QStringLiteral("TLS: сертификат станции непригоден: %1").arg(why));
        return;
    }
    const QString problem = certificateDateProblem(m_identity.certificate, QDateTime::currentDateTimeUtc());
    if (!problem.isEmpty())
        report(QStringLiteral("TLS: THE STATION'S CERTIFICATE %1 %2")
                   .arg(certificateFingerprint(m_identity.certificate), problem),
               QStringLiteral("TLS: сертификат станции %1 недействителен (%2)")
                   .arg(certificateFingerprint(m_identity.certificate), problem));
}

QString VirtualModem::peerCertificate() const
{
    const auto* sock = qobject_cast<const QSslSocket*>(m_line.data());
    return sock && sock->isEncrypted() ? certificateFingerprint(sock->peerCertificate()) : QString();
}

void VirtualModem::answerHandshake(QSslSocket* sock)
{
    if (m_identity.isNull()) {
        refuseCaller(sock, QStringLiteral("THE STATION HAS NO USABLE CERTIFICATE"),
                     QStringLiteral("у станции нет пригодного сертификата"));
        return;
    }
    if (m_handshakes.size() >= MaxHandshakes) {
        refuseCaller(sock, QStringLiteral("%1 CALLERS ALREADY IN THEIR TLS HANDSHAKE").arg(MaxHandshakes),
                     QStringLiteral("уже %1 вызовов в рукопожатии TLS").arg(MaxHandshakes));
        return;
    }
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setLocalCertificate(m_identity.certificate);
    c.setPrivateKey(m_identity.key);
    // The caller's certificate is asked for and judged here (there, in its dates) and at the
    // logon (the user's pin); no CA stands behind it.
    c.setPeerVerifyMode(QSslSocket::QueryPeer);
    sock->setSslConfiguration(c);
    const int limitMs = std::max(m_config.handshakeTimeoutMs, 100);
    m_handshakes.insert(sock, m_timers.startSingleShot(limitMs, [this, sock, limitMs] {
        if (!m_handshakes.contains(sock))
            return;
        m_handshakes[sock] = 0;
        const QString s = QString::number((limitMs + 500) / 1000);
        refuseCaller(sock, QStringLiteral("NO TLS HANDSHAKE WITHIN %1 S: THE CALLER DOES NOT SPEAK TLS").arg(s),
                     QStringLiteral("нет рукопожатия TLS за %1 с: вызывающий не использует TLS").arg(s));
    }));
    connect(sock, &QSslSocket::encrypted, this, [this, sock] { callerEncrypted(sock); });
    const auto failed = [this, sock] {
        if (!m_handshakes.contains(sock))
            return;
        const QString error = sock->errorString();
        if (sock->error() == QAbstractSocket::RemoteHostClosedError)
            refuseCaller(sock, QStringLiteral("THE CALLER LEFT DURING THE TLS HANDSHAKE"),
                         QStringLiteral("вызывающий ушёл во время рукопожатия TLS"));
        else if (notTls(error))
            refuseCaller(sock, QStringLiteral("THE CALLER DOES NOT SPEAK TLS (%1)").arg(error),
                         QStringLiteral("вызывающий не использует TLS (%1)").arg(error));
        else
            refuseCaller(sock, QStringLiteral("TLS HANDSHAKE FAILED (%1)").arg(error),
                         QStringLiteral("ошибка рукопожатия TLS (%1)").arg(error));
    };
    connect(sock, &QAbstractSocket::errorOccurred, this, failed);
    connect(sock, &QAbstractSocket::disconnected, this, failed);
    sock->startServerEncryption();
}

void VirtualModem::callerEncrypted(QSslSocket* sock)
{
    if (!m_handshakes.contains(sock))
        return;
    m_timers.stop(m_handshakes.take(sock));
    QObject::disconnect(sock, nullptr, this, nullptr);
    const QSslCertificate cert = sock->peerCertificate();
    if (cert.isNull()) {
        if (m_config.requireClientCertificate) {
            refuseCaller(sock, QStringLiteral("NO CLIENT CERTIFICATE"), QStringLiteral("нет сертификата клиента"));
            return;
        }
    } else if (const QString problem = certificateDateProblem(cert, QDateTime::currentDateTimeUtc());
               !problem.isEmpty()) {
        refuseCaller(
            sock, QStringLiteral("CLIENT CERTIFICATE %1 %2").arg(certificateFingerprint(cert), problem),
            QStringLiteral("сертификат клиента %1 недействителен (%2)").arg(certificateFingerprint(cert), problem));
        return;
    }
    admit(sock);
}

void VirtualModem::refuseCaller(QSslSocket* sock, const QString& en, const QString& ru)
{
    if (m_handshakes.contains(sock))
        m_timers.stop(m_handshakes.take(sock));
    QObject::disconnect(sock, nullptr, this, nullptr);
    const QString who = peerOf(sock);
    sock->abort();
    sock->deleteLater();
    report(QStringLiteral("TLS CALLER REFUSED (%1): %2").arg(who, en),
           QStringLiteral("TLS: вызов отклонён (%1): %2").arg(who, ru));
}

QTcpSocket* VirtualModem::dialSocket(const DialTarget& target, const QString& number)
{
    m_dialTls = DialTls{};
    if (!target.tls)
        return new QTcpSocket(this);
    m_dialTls.entry = number;
    m_dialTls.where = QStringLiteral("%1:%2").arg(target.host).arg(target.port);
    m_dialTls.pin = target.pin;
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    if (!m_identity.isNull()) {
        c.setLocalCertificate(m_identity.certificate);
        c.setPrivateKey(m_identity.key);
    }
    if (!target.pin.isEmpty()) {
        // The pin is the whole trust: the certificate is compared once the handshake is done,
        // before the peer hears a byte of the call.
        c.setPeerVerifyMode(QSslSocket::QueryPeer);
    } else {
        c.setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (!target.caFile.isEmpty()) {
            const QString path = m_config.resolvePath ? m_config.resolvePath(target.caFile) : target.caFile;
            QFile file(path);
            const QList<QSslCertificate> cas = file.open(QIODevice::ReadOnly)
                                                   ? QSslCertificate::fromData(file.readAll(), QSsl::Pem)
                                                   : QList<QSslCertificate>();
            if (cas.isEmpty()) {
                report(QStringLiteral("TLS REFUSED: PHONEBOOK %1 (%2): NO CA CERTIFICATE IN %3")
                           .arg(number, m_dialTls.where, path),
                       QStringLiteral("TLS: отказ, запись %1 (%2): нет сертификата CA в %3")
                           .arg(number, m_dialTls.where, path));
                return nullptr;
            }
            c.setCaCertificates(cas);
        }
    }
    auto* sock = new QSslSocket(this);
    sock->setSslConfiguration(c);
    connect(sock, &QAbstractSocket::connected, this, [this, sock] {
        if (sock == m_line)
            m_dialTls.tcpUp = true;
    });
    connect(sock, &QSslSocket::encrypted, this, [this, sock] {
        if (sock == m_line)
            dialEncrypted();
    });
    connect(sock, &QSslSocket::sslErrors, this, [this, sock](const QList<QSslError>& errors) {
        if (sock != m_line)
            return;
        QStringList words;
        for (const QSslError& e : errors)
            words << e.errorString();
        m_dialTls.failure = words.join(QStringLiteral("; "));
    });
    connect(sock, &QSslSocket::alertReceived, this,
            [this, sock](QSsl::AlertLevel level, QSsl::AlertType, const QString& description) {
                if (sock == m_line && level == QSsl::AlertLevel::Fatal && m_dialTls.failure.isEmpty())
                    m_dialTls.failure = QStringLiteral("the line sent the alert: ") + description;
            });
    return sock;
}

void VirtualModem::dialEncrypted()
{
    auto* sock = qobject_cast<QSslSocket*>(m_line.data());
    if (m_state != State::Dialling || !sock || m_dialTls.pin.isEmpty())
        return;
    const QSslCertificate cert = sock->peerCertificate();
    const QString seen = cert.isNull() ? QStringLiteral("(NONE)") : certificateFingerprint(cert);
    if (cert.isNull() || cert.digest(QCryptographicHash::Sha256) != m_dialTls.pin) {
        refuseDial(
            QStringLiteral("CERTIFICATE %1 IS NOT THE PINNED %2").arg(seen, formatFingerprint(m_dialTls.pin)),
            QStringLiteral("сертификат %1 не совпадает с закреплённым %2").arg(seen, formatFingerprint(m_dialTls.pin)));
        return;
    }
    if (const QString problem = certificateDateProblem(cert, QDateTime::currentDateTimeUtc()); !problem.isEmpty())
        refuseDial(QStringLiteral("CERTIFICATE %1 %2").arg(seen, problem),
                   QStringLiteral("сертификат %1 недействителен (%2)").arg(seen, problem));
}

void VirtualModem::refuseDial(const QString& en, const QString& ru)
{
    const DialTls dialled = m_dialTls;
    endCall(true);
    result("NO CARRIER");
    report(QStringLiteral("TLS REFUSED: PHONEBOOK %1 (%2): %3").arg(dialled.entry, dialled.where, en),
           QStringLiteral("TLS: отказ, запись %1 (%2): %3").arg(dialled.entry, dialled.where, ru));
}

// The dialled line answered on TCP but no TLS session came of it: refused, with the reason.
bool VirtualModem::dialTlsFailed()
{
    auto* sock = qobject_cast<QSslSocket*>(m_line.data());
    if (!sock || !m_dialTls.tcpUp || sock->isEncrypted())
        return false;
    const QString detail = m_dialTls.failure.isEmpty() ? sock->errorString() : m_dialTls.failure;
    if (notTls(detail))
        refuseDial(QStringLiteral("THE LINE DOES NOT SPEAK TLS (%1)").arg(detail),
                   QStringLiteral("линия не использует TLS (%1)").arg(detail));
    else
        refuseDial(QStringLiteral("TLS HANDSHAKE FAILED (%1)").arg(detail),
                   QStringLiteral("ошибка рукопожатия TLS (%1)").arg(detail));
    return true;
}

void VirtualModem::ring()
{
    if (m_state != State::Ringing)
        return;
    ++m_s[1];
    if (!m_listener)
        return;
    m_listener->lineEvent(SerialControl::EvRing);
    result("RING");
    if (m_dtr && m_s[0] > 0 && m_s[1] >= m_s[0])
        answer();
}

QString VirtualModem::connectSpeed() const
{
    return QString::number(m_config.speed > 0 ? m_config.speed : m_lineSettings.speed);
}

void VirtualModem::answer()
{
    if (m_state != State::Ringing || !m_line) {
        result("NO CARRIER");
        return;
    }
    stopCallTimers();
    m_line->readAll();  // what the caller said before the answer was never heard
    const QString speed = connectSpeed();
    m_line->write("CONNECT " + speed.toLatin1() + "\r\n");
    goOnline(speed, {});
}

void VirtualModem::dial(const QString& number)
{
    const QString entry = m_config.phonebook ? m_config.phonebook(number).trimmed() : QString();
    DialTarget target;
    QString why;
    if (number.isEmpty() || !parseDialTarget(entry.isEmpty() ? number : entry, target, why)) {
        if (!entry.isEmpty())
            report(QStringLiteral("PHONEBOOK %1: NOT A LINE: %2").arg(number, why),
                   QStringLiteral("Телефонная книга, %1: неверная запись: %2").arg(number, why));
        result("NO CARRIER");
        return;
    }
    QTcpSocket* sock = dialSocket(target, number);
    if (!sock) {
        result("NO CARRIER");
        return;
    }
    m_line = sock;
    m_state = State::Dialling;
    m_dialBuffer.clear();
    watchLine(sock);
    m_limitTimer = m_timers.startSingleShot(std::max(m_s[7], 1) * 1000, [this] {
        if (m_state != State::Dialling)
            return;
        endCall(true);
        result("NO CARRIER");
    });
    // Set once connected too: with a host name to look up, there is no socket to set it on yet.
    connect(sock, &QAbstractSocket::connected, sock,
            [sock] { sock->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    if (auto* tls = qobject_cast<QSslSocket*>(sock))
        tls->connectToHostEncrypted(target.host, target.port);
    else
        sock->connectToHost(target.host, target.port);
    sock->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

void VirtualModem::onDialBytes()
{
    m_dialBuffer += m_line->readAll();
    for (;;) {
        const qsizetype eol = m_dialBuffer.indexOf('\n');
        if (eol < 0)
            break;
        const QByteArray line = m_dialBuffer.left(eol).trimmed();
        const QByteArray rest = m_dialBuffer.mid(eol + 1);
        m_dialBuffer = rest;
        if (line.startsWith("CONNECT")) {
            stopCallTimers();
            const int remote = line.mid(7).trimmed().toInt();
            const int own = connectSpeed().toInt();
            const int shown = remote > 0 ? std::min(remote, own) : own;
            m_dialBuffer.clear();
            goOnline(QString::number(shown), rest);
            return;
        }
        if (line == "BUSY" || line == "NO CARRIER") {
            endCall(true);
            result(QString::fromLatin1(line));
            return;
        }
    }
    if (m_dialBuffer.size() > MaxDialNoise)
        m_dialBuffer = m_dialBuffer.right(MaxDialNoise / 16);
}

void VirtualModem::goOnline(const QString& speedText, const QByteArray& firstData)
{
    m_state = State::Online;
    m_callSpeed = speedText;
    m_escapeCount = 0;
    m_lastData = m_timers.elapsedMs();
    m_held.clear();
    m_tx.clear();
    // Carrier first: the link discards text that arrives without it.
    if (m_listener)
        m_listener->lineEvent(SerialControl::EvCD);
    result(QStringLiteral("CONNECT ") + speedText);
    toPort(firstData);
}

void VirtualModem::lineBytes()
{
    switch (m_state) {
    case State::Online:
        if (pendingOutput() > MaxLineBacklog) {
            // The kernel holds the rest, and the caller's sending stalls.
            m_readHeld = true;
            m_line->setReadBufferSize(LineReadBuffer);
            break;
        }
        toPort(m_line->readAll());
        break;
    case State::OnlineCommand:
        m_held += m_line->readAll();
        if (m_held.size() > MaxHeld)
            m_held = m_held.right(MaxHeld);
        break;
    case State::Dialling:
        onDialBytes();
        break;
    default:
        m_line->readAll();
        break;
    }
}

void VirtualModem::lineLost()
{
    switch (m_state) {
    case State::Dialling: {
        if (dialTlsFailed())
            break;
        const bool noLine = m_line && m_line->error() == QAbstractSocket::NetworkError;
        endCall(true);
        result(noLine ? "NO DIALTONE" : "NO CARRIER");
        break;
    }
    case State::Ringing:
        endCall(true);  // the caller gave up
        break;
    case State::Online:
    case State::OnlineCommand:
        carrierFading();
        break;
    case State::Idle:
        retireSocket();
        break;
    }
}

// Like a modem that hears the far end go: what the line carried is delivered, the carrier
// is held for S10, and only then does the call end.
void VirtualModem::carrierFading()
{
    if (!m_line)
        return;
    lineBytes();
    retireSocket();
    m_timers.stop(m_paceTimer);
    m_paceTimer = 0;
    m_paceIdleSince = -1;
    m_tx.clear();  // nothing more reaches the other side
    if (m_waiting) {
        endCall(true);  // a caller waits for this line: the call is over now
        return;
    }
    if (m_carrierLossMs <= 0) {
        endCall(false);
        return;
    }
    m_carrierTimer = m_timers.startSingleShot(m_carrierLossMs, [this] {
        m_carrierTimer = 0;
        if (inCall())
            endCall(false);
    });
}

void VirtualModem::hangUp()
{
    if (m_state != State::Idle)
        endCall(true);
}

// local: this side hung up (no "NO CARRIER" to its own port).
void VirtualModem::endCall(bool local)
{
    const bool wasOnline = inCall();
    stopCallTimers();
    m_timers.stop(m_escapeTimer);
    m_escapeTimer = 0;
    m_escapeCount = 0;
    m_held.clear();
    if (wasOnline && local && m_line && !m_tx.isEmpty())
        m_line->write(m_tx);  // bytes already accepted from the port still leave
    m_timers.stop(m_paceTimer);
    m_paceTimer = 0;
    m_paceIdleSince = -1;
    m_tx.clear();
    retireSocket();
    m_state = State::Idle;
    m_dialBuffer.clear();
    if (wasOnline && m_listener) {
        m_listener->lineEvent(SerialControl::EvCD);
        if (!local)
            result("NO CARRIER");
    }
    if (m_waiting) {
        m_timers.stop(m_holdTimer);
        m_holdTimer = 0;
        if (m_listener)
            m_listener->whenDelivered([this] { ringWaitingCaller(); });
    }
}

// Events of the socket that is the line now; a retired socket's late events are ignored.
// What arrives reaches the port within the socket's own signal, and the program may pump
// events there: a socket retired meanwhile is deleted only once no signal of a line is
// running, or Qt would go on emitting from a deleted socket.
void VirtualModem::watchLine(QTcpSocket* sock)
{
    connect(sock, &QTcpSocket::readyRead, this, [this, sock] {
        const LineSignal scope(*this);
        if (sock == m_line)
            lineBytes();
    });
    connect(sock, &QAbstractSocket::disconnected, this, [this, sock] {
        const LineSignal scope(*this);
        if (sock == m_line)
            lineLost();
    });
    connect(sock, &QAbstractSocket::errorOccurred, this, [this, sock] {
        const LineSignal scope(*this);
        if (sock == m_line)
            lineLost();
    });
    connect(sock, &QAbstractSocket::bytesWritten, this, [this, sock] {
        const LineSignal scope(*this);
        if (sock != m_line)
            return;
        if (m_readHeld && pendingOutput() <= MaxLineBacklog / 2)
            resumeReading();
        if (m_line && m_listener && pendingOutput() == 0)
            m_listener->lineSent();
    });
    // Through TLS a byte has left only when its record has.
    if (auto* tls = qobject_cast<QSslSocket*>(sock))
        connect(tls, &QSslSocket::encryptedBytesWritten, this, [this, sock] {
            if (sock == m_line && m_listener && pendingOutput() == 0)
                m_listener->lineSent();
        });
}

VirtualModem::LineSignal::~LineSignal()
{
    if (--m_modem.m_lineSignals > 0)
        return;
    std::vector<QPointer<QTcpSocket>> doomed;
    doomed.swap(m_modem.m_doomed);
    for (const QPointer<QTcpSocket>& sock : doomed)
        if (sock)
            sock->deleteLater();
}

void VirtualModem::resumeReading()
{
    m_readHeld = false;
    if (!m_line)
        return;
    m_line->setReadBufferSize(0);
    if (m_line->bytesAvailable() > 0)
        lineBytes();
}

void VirtualModem::bury(QTcpSocket* sock)
{
    if (m_lineSignals > 0)
        m_doomed.emplace_back(sock);
    else
        sock->deleteLater();
}

void VirtualModem::retireSocket()
{
    if (!m_line)
        return;
    QTcpSocket* sock = m_line;
    m_line = nullptr;
    m_readHeld = false;
    QObject::disconnect(sock, nullptr, this, nullptr);
    if (sock->state() != QAbstractSocket::ConnectedState) {
        sock->abort();
        bury(sock);
        return;
    }
    connect(sock, &QAbstractSocket::disconnected, this, [this, sock] { bury(sock); });
    connect(sock, &QAbstractSocket::errorOccurred, this, [this, sock] { bury(sock); });
    QTimer::singleShot(LingerMs, sock, [this, sock] {
        sock->abort();
        bury(sock);
    });
    sock->disconnectFromHost();
    if (sock->state() == QAbstractSocket::UnconnectedState)
        bury(sock);
}

void VirtualModem::stopCallTimers()
{
    m_timers.stop(m_ringTimer);
    m_timers.stop(m_limitTimer);
    m_timers.stop(m_carrierTimer);
    m_ringTimer = 0;
    m_limitTimer = 0;
    m_carrierTimer = 0;
}

// --- Pacing --------------------------------------------------------------------------------

void VirtualModem::sendToLine(const QByteArray& bytes)
{
    if (!m_line || bytes.isEmpty())
        return;
    if (m_config.speed <= 0) {
        // Out now, not on the event loop's next pass.
        m_line->write(bytes);
        m_line->flush();
        return;
    }
    m_tx += bytes;
    if (!m_paceTimer) {
        // A line that stood idle sends the first bytes at once, as a modem does: it is given the
        // time it stood idle, up to one step, so no burst waits a whole step for its first byte
        // and the line still never carries more than its rate.
        const qint64 now = m_timers.elapsedMs();
        const qint64 idle = m_paceIdleSince < 0 ? PaceTickMs : std::min<qint64>(PaceTickMs, now - m_paceIdleSince);
        m_paceStart = now - idle;
        m_paceSent = 0;
        m_paceTimer = m_timers.startPeriodic(PaceTickMs, [this] { pace(); });
        pace();
    }
}

void VirtualModem::pace()
{
    // Ten bits a byte: start, eight data, stop.
    const qint64 allowed = (m_timers.elapsedMs() - m_paceStart) * m_config.speed / 10000 - m_paceSent;
    const qint64 n = std::min<qint64>(allowed, m_tx.size());
    if (n > 0 && m_line) {
        m_line->write(m_tx.left(n));
        m_line->flush();
        m_tx.remove(0, n);
        m_paceSent += n;
        // The socket reports its write inside flush(), while these bytes still counted here.
        if (m_readHeld && pendingOutput() <= MaxLineBacklog / 2)
            resumeReading();
    }
    if (m_tx.isEmpty()) {
        m_timers.stop(m_paceTimer);
        m_paceTimer = 0;
        // The last byte sent leaves the line when the time it needs has passed.
        m_paceIdleSince = m_paceStart + (m_paceSent * 10000 + m_config.speed - 1) / m_config.speed;
    }
}

}  // namespace nelk
