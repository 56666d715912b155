#include "platform/TtySerialPort.h"

#include "platform/RunTimeError.h"
#include "platform/SerialControl.h"

#include <QDeadlineTimer>
#include <QFileInfo>

#include <algorithm>

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace nelk {

namespace {

RunTimeError refused(const QString& what)
{
    return RunTimeError(Err::InvalidSettings, QStringLiteral("Invalid setting: %1").arg(what));
}

}  // namespace

TtySerialPort::TtySerialPort(TimerService& timers, QString device, bool carrierAlways)
    : m_timers(timers), m_device(std::move(device)), m_carrierAlways(carrierAlways)
{
    m_port.setPortName(m_device);
    connect(&m_port, &QSerialPort::readyRead, this, [this] {
        const QByteArray bytes = m_port.readAll();
        if (m_listener && !bytes.isEmpty())
            m_listener->lineReceived(bytes);
    });
    // bytesWritten comes for each chunk, so the listener is told only once QSerialPort's own
    // buffer is empty.
    connect(&m_port, &QSerialPort::bytesWritten, this, [this] {
        if (m_listener && m_port.bytesToWrite() == 0)
            m_listener->lineSent();
    });
    connect(&m_port, &QSerialPort::errorOccurred, this, &TtySerialPort::onError);
}

TtySerialPort::~TtySerialPort()
{
    // The poll callback captures this, so it must not outlive the object.
    m_timers.stop(m_pollTimer);
}

void TtySerialPort::open(SerialBackendListener& listener, const LineSettings& settings, int handshaking, bool dtr)
{
    if (!QFileInfo::exists(m_device))
        throw RunTimeError(Err::InvalidPortNumber, QStringLiteral("Invalid Port Number: no device %1").arg(m_device));
    if (!m_port.open(QIODevice::ReadWrite)) {
        const QSerialPort::SerialPortError error = m_port.error();
        const QString why = m_port.errorString();
        m_port.clearError();
        if (error == QSerialPort::DeviceNotFoundError)
            throw RunTimeError(Err::InvalidPortNumber,
                               QStringLiteral("Invalid Port Number: no device %1").arg(m_device));
        if (error == QSerialPort::PermissionError) {
            // Held by someone (lock file or TIOCEXCL), unless we may not touch the device at all.
            const QByteArray path = QFile::encodeName(m_device);
            if (::access(path.constData(), R_OK | W_OK) != 0)
                throw RunTimeError(Err::PermissionDenied, QStringLiteral("Permission denied: %1").arg(m_device));
            throw RunTimeError(Err::PortAlreadyOpen, QStringLiteral("Port already open: %1 (%2)").arg(m_device, why));
        }
        throw RunTimeError(Err::InvalidPortNumber, QStringLiteral("Invalid Port Number: %1 (%2)").arg(m_device, why));
    }
    try {
        applySettings(settings);
        applyHandshaking(handshaking);
    } catch (...) {
        m_port.close();
        throw;
    }
    m_port.setDataTerminalReady(dtr);
    m_port.clearError();

    m_last = snapshot();
    m_hasModemLines = m_last.hasLines;
    m_listener = &listener;
    if (m_last.hasLines || m_last.hasCounts)
        m_pollTimer = m_timers.startPeriodic(PollMs, [this] { poll(); });
}

void TtySerialPort::close()
{
    m_timers.stop(m_pollTimer);
    m_pollTimer = 0;
    m_listener = nullptr;
    if (m_port.isOpen()) {
        // What the program wrote last (the modem's settings, a hang-up) still goes out: the
        // port holds it until the event loop runs, and closing would drop it. The wait is
        // bounded by what the line speed needs for it, and a little.
        const qint64 pending = m_port.bytesToWrite();
        const qint64 baud = std::max<qint64>(m_port.baudRate(), 300);
        QDeadlineTimer limit(std::clamp<qint64>(pending * 10000 / baud + 500, 500, 5000));
        while (m_port.bytesToWrite() > 0 && !limit.hasExpired()
               && m_port.waitForBytesWritten(int(limit.remainingTime()))) {
        }
        m_port.close();
    }
    m_port.clearError();
    m_last = {};
}

namespace {

// The four values are kept together so that applySettings() can save the old set and restore it
// whole.
struct PortValues {
    qint32 speed;
    QSerialPort::DataBits dataBits;
    QSerialPort::Parity parity;
    QSerialPort::StopBits stopBits;
};

// Settings of the string form in QSerialPort's terms, or the reason they cannot be had.
PortValues portValues(const LineSettings& s)
{
    PortValues v{s.speed, QSerialPort::Data8, QSerialPort::NoParity, QSerialPort::OneStop};
    switch (s.dataBits) {
    case 5:
        v.dataBits = QSerialPort::Data5;
        break;
    case 6:
        v.dataBits = QSerialPort::Data6;
        break;
    case 7:
        v.dataBits = QSerialPort::Data7;
        break;
    case 8:
        v.dataBits = QSerialPort::Data8;
        break;
    default:
        throw refused(QStringLiteral("%1 data bits").arg(s.dataBits));
    }
    switch (s.parity) {
    case 'e':
        v.parity = QSerialPort::EvenParity;
        break;
    case 'o':
        v.parity = QSerialPort::OddParity;
        break;
    case 'm':
        v.parity = QSerialPort::MarkParity;
        break;
    case 's':
        v.parity = QSerialPort::SpaceParity;
        break;
    default:
        break;
    }
    // A UART sends 1.5 stop bits only with 5 data bits, where two are asked for; and 2 stop
    // bits with 5 data bits cannot be had at all.
    if (s.stopBits == QLatin1String("1.5")) {
        if (s.dataBits != 5)
            throw refused(QStringLiteral("1.5 stop bits need 5 data bits"));
        v.stopBits = QSerialPort::TwoStop;
    } else if (s.stopBits == QLatin1String("2")) {
        if (s.dataBits == 5)
            throw refused(QStringLiteral("2 stop bits with 5 data bits"));
        v.stopBits = QSerialPort::TwoStop;
    }
    return v;
}

bool setAll(QSerialPort& port, const PortValues& v)
{
    // Stops at the first refusal, so the values before it may already be in effect; the caller has
    // to put them back.
    return port.setBaudRate(v.speed) && port.setDataBits(v.dataBits) && port.setParity(v.parity)
           && port.setStopBits(v.stopBits);
}

}  // namespace

void TtySerialPort::applySettings(const LineSettings& s)
{
    // Translated before anything else, so an impossible combination throws even while the port is
    // closed and leaves an open device untouched.
    const PortValues wanted = portValues(s);
    if (!m_port.isOpen())
        return;
    const PortValues old{m_port.baudRate(), m_port.dataBits(), m_port.parity(), m_port.stopBits()};
    if (!setAll(m_port, wanted)) {
        // The device refused one of them: put back what it had, every part of it.
        const QString why = m_port.errorString();
        // Restoring may raise an error of its own, so the reason for the refusal was read before
        // this.
        setAll(m_port, old);
        m_port.clearError();
        throw refused(QStringLiteral("%1 (%2)").arg(s.toString(), why));
    }
}

void TtySerialPort::applyHandshaking(int mode)
{
    if (!m_port.isOpen())
        return;
    const QSerialPort::FlowControl flow = mode == 1   ? QSerialPort::SoftwareControl
                                          : mode >= 2 ? QSerialPort::HardwareControl
                                                      : QSerialPort::NoFlowControl;
    if (!m_port.setFlowControl(flow)) {
        const QString why = m_port.errorString();
        m_port.clearError();
        throw refused(QStringLiteral("handshaking %1 (%2)").arg(mode).arg(why));
    }
    if (mode == 3) {
        // Both at once is not one of QSerialPort's choices: add XON/XOFF by hand.
        termios tio{};
        if (::tcgetattr(m_port.handle(), &tio) == 0) {
            tio.c_iflag |= IXON | IXOFF;
            ::tcsetattr(m_port.handle(), TCSANOW, &tio);
        }
    }
}

LineSettings TtySerialPort::currentSettings() const
{
    LineSettings s;
    s.speed = m_port.baudRate();
    s.dataBits = int(m_port.dataBits());
    switch (m_port.parity()) {
    case QSerialPort::EvenParity:
        s.parity = 'e';
        break;
    case QSerialPort::OddParity:
        s.parity = 'o';
        break;
    case QSerialPort::MarkParity:
        s.parity = 'm';
        break;
    case QSerialPort::SpaceParity:
        s.parity = 's';
        break;
    default:
        s.parity = 'n';
        break;
    }
    if (m_port.stopBits() == QSerialPort::TwoStop)
        s.stopBits = s.dataBits == 5 ? QStringLiteral("1.5") : QStringLiteral("2");
    return s;
}

void TtySerialPort::setDtr(bool on)
{
    if (m_port.isOpen()) {
        m_port.setDataTerminalReady(on);  // refused quietly where there are no modem lines
        m_port.clearError();
    }
}

void TtySerialPort::write(const QByteArray& bytes)
{
    if (m_port.isOpen())
        m_port.write(bytes);
}

int TtySerialPort::pendingOutput() const
{
    // Counts what QSerialPort still holds; bytes already handed to the kernel are not included.
    return m_port.isOpen() ? int(m_port.bytesToWrite()) : 0;
}

bool TtySerialPort::carrier() const
{
    // Comes before the carrierAlways test, so even a direct cable has no carrier while the port is
    // closed.
    if (!m_port.isOpen())
        return false;
    if (m_carrierAlways || !m_hasModemLines)
        return true;
    return (m_last.lines & TIOCM_CAR) != 0;
}

TtySerialPort::LineSnapshot TtySerialPort::snapshot() const
{
    LineSnapshot now;
    const int fd = m_port.handle();
    // The two requests succeed or fail separately: a device may have modem lines but no counters,
    // and each flag tells whether its own values mean anything.
    now.hasLines = ::ioctl(fd, TIOCMGET, &now.lines) == 0;
    serial_icounter_struct ic{};
    now.hasCounts = ::ioctl(fd, TIOCGICOUNT, &ic) == 0;
    if (now.hasCounts) {
        now.rng = ic.rng;
        now.frame = ic.frame;
        now.overrun = ic.overrun;
        now.parity = ic.parity;
        now.brk = ic.brk;
        now.bufOverrun = ic.buf_overrun;
    }
    return now;
}

QList<int> TtySerialPort::eventsBetween(const LineSnapshot& before, const LineSnapshot& after, bool carrierAlways)
{
    QList<int> events;
    // Counters are compared only when both snapshots have them; otherwise the zeros of a missing
    // set would look like a change.
    const bool counts = before.hasCounts && after.hasCounts;
    if (counts) {
        // The error counters are tested for change, not for amount: three framing errors between
        // two polls give one ErFrame.
        if (after.brk != before.brk)
            events << SerialControl::ErBreak;
        if (after.frame != before.frame)
            events << SerialControl::ErFrame;
        if (after.parity != before.parity)
            events << SerialControl::ErRxParity;
        if (after.overrun != before.overrun)
            events << SerialControl::ErOverrun;
        if (after.bufOverrun != before.bufOverrun)
            events << SerialControl::ErRxOver;
    }
    if (before.hasLines && after.hasLines) {
        // A set bit is a line that differs. If CTS stays on while DCD drops, only TIOCM_CAR is set
        // and only EvCD follows.
        const int changed = before.lines ^ after.lines;
        if (changed & TIOCM_CTS)
            events << SerialControl::EvCTS;
        if (changed & TIOCM_DSR)
            events << SerialControl::EvDSR;
        if ((changed & TIOCM_CAR) && !carrierAlways)
            events << SerialControl::EvCD;
        // The kernel counts each ring once, so a ring shorter than a poll is not missed;
        // without counters, a ring is the ring indicator coming on.
        if (!counts && (changed & TIOCM_RNG) && (after.lines & TIOCM_RNG))
            events << SerialControl::EvRing;
    }
    if (counts) {
        // One event for each ring: a count going from 4 to 6 gives two. A count that went down
        // gives none.
        for (int i = before.rng; i < after.rng; ++i)
            events << SerialControl::EvRing;
    }
    return events;
}

void TtySerialPort::poll()
{
    if (!m_port.isOpen() || !m_listener)
        return;
    LineSnapshot now = snapshot();
    if (!now.hasLines) {  // a failed read is not a change of the lines
        now.hasLines = m_last.hasLines;
        now.lines = m_last.lines;
    }
    if (!now.hasCounts)
        now = LineSnapshot{now.hasLines,   now.lines,     m_last.hasCounts, m_last.rng,       m_last.frame,
                           m_last.overrun, m_last.parity, m_last.brk,       m_last.bufOverrun};
    const LineSnapshot before = m_last;
    m_last = now;
    for (const int event : eventsBetween(before, now, m_carrierAlways))
        m_listener->lineEvent(event);
}

void TtySerialPort::onError(QSerialPort::SerialPortError error)
{
    // Failures of opening or of a setting are handled where the call was made, so they are passed
    // over here.
    if (error != QSerialPort::ResourceError)
        return;
    // The device went away (a USB adapter pulled out): the line is dead, the carrier gone.
    const bool hadCarrier = carrier();
    m_timers.stop(m_pollTimer);
    m_pollTimer = 0;
    m_port.close();
    m_port.clearError();
    // Sent even with carrierAlways, for which eventsBetween() never reports EvCD; the listener now
    // finds carrier() false.
    if (hadCarrier && m_listener)
        m_listener->lineEvent(SerialControl::EvCD);
}

}  // namespace nelk
