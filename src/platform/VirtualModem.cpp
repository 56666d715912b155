#include "platform/VirtualModem.h"

#include "platform/RunTimeError.h"
#include "platform/SerialControl.h"

#include <QHostInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace nelk {

namespace {

constexpr int PaceTickMs = 10;
constexpr int MinRingIntervalMs = 100;
constexpr qsizetype MaxCommandLine = 255;
constexpr qsizetype MaxDialNoise = 4096;
constexpr qsizetype MaxHeld = 1 << 20;
// Bytes waiting to go out on the line (paced or in the socket) before the modem stops reading
// what the line brings: a caller that sends but does not read would otherwise make the program
// hold every answer it wrote. Reading goes on once half of it has left.
constexpr qint64 MaxLineBacklog = SerialControl::MaxOutputBacklog;
constexpr qint64 LineReadBuffer = 64 << 10;
// A hung-up line still delivers what was written before; to a caller that reads nothing it is
// given up after this long.
constexpr int LingerMs = 30000;

enum class Step { Continue, Error, Done };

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
        throw RunTimeError(Err::InvalidPortNumber, QStringLiteral("Invalid Port Number: [VirtualModem] Listen = %1").arg(listen));
    QHostAddress address;
    if (host.isEmpty() || host == QLatin1String("*")) {
        address = QHostAddress::Any;
    } else if (!address.setAddress(host)) {
        const QHostInfo info = QHostInfo::fromName(host);
        if (info.addresses().isEmpty())
            throw RunTimeError(Err::InvalidPortNumber, QStringLiteral("Invalid Port Number: unknown host %1").arg(host));
        address = info.addresses().first();
    }
    auto* server = new QTcpServer(this);
    if (!server->listen(address, port)) {
        const bool taken = server->serverError() == QAbstractSocket::AddressInUseError;
        const QString why = server->errorString();
        delete server;
        if (taken)
            throw RunTimeError(Err::PortAlreadyOpen, QStringLiteral("Port already open: %1 is taken (%2)").arg(listen, why));
        throw RunTimeError(Err::InvalidPortNumber, QStringLiteral("Invalid Port Number: cannot listen on %1 (%2)").arg(listen, why));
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
}

void VirtualModem::setDtr(bool on)
{
    m_dtr = on;
    if (!on && (inCall() || m_state == State::Dialling))
        endCall(true);
}

int VirtualModem::pendingOutput() const
{
    return int(m_tx.size() + (m_line ? m_line->bytesToWrite() : 0));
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
        if (dialled.startsWith(QLatin1Char('T'), Qt::CaseInsensitive) || dialled.startsWith(QLatin1Char('P'), Qt::CaseInsensitive))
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
        // A call whose line is already gone cannot go on: a new caller (the one called back
        // at once, say) ends the wait for the carrier to drop. Quietly: a "NO CARRIER" read
        // with the new ring would be taken for a failed dial.
        if (inCall() && !m_line)
            endCall(true);
        if (m_state != State::Idle || m_line) {
            sock->write("BUSY\r\n");
            connect(sock, &QAbstractSocket::disconnected, sock, &QObject::deleteLater);
            sock->disconnectFromHost();
            continue;
        }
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
    QString target = m_config.phonebook ? m_config.phonebook(number).trimmed() : QString();
    if (target.isEmpty())
        target = number;
    QString host;
    quint16 port = 0;
    if (number.isEmpty() || !splitHostPort(target, host, port) || port == 0 || host.isEmpty()) {
        result("NO CARRIER");
        return;
    }
    auto* sock = new QTcpSocket(this);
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
    connect(sock, &QAbstractSocket::connected, sock, [sock] { sock->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    sock->connectToHost(host, port);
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
    }
    if (m_tx.isEmpty()) {
        m_timers.stop(m_paceTimer);
        m_paceTimer = 0;
        // The last byte sent leaves the line when the time it needs has passed.
        m_paceIdleSince = m_paceStart + (m_paceSent * 10000 + m_config.speed - 1) / m_config.speed;
    }
}

}  // namespace nelk
