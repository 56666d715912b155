#pragma once

#include "platform/SerialBackend.h"
#include "platform/TimerService.h"

#include <QList>
#include <QObject>
#include <QSerialPort>

namespace nelk {

// A real tty: QSerialPort for settings, reading and writing; the modem lines (DCD, RI, DSR,
// CTS) and the line error counters (break, framing, parity, overrun) polled from the kernel
// on the timer service, since the port itself reports neither. Opening takes QSerialPort's
// UUCP-style lock file ("LCK..<name>" in /var/lock, or the first writable of its fallbacks)
// and sets TIOCEXCL, so a second program, or a second control in this one, gets 8005.
//
// A device without modem lines (a pseudo-terminal, or carrierAlways for a direct cable) is a
// line whose carrier is always present: the program on the other end starts a session by
// sending "CONNECT " itself.
class TtySerialPort final : public QObject, public SerialBackend {
    Q_OBJECT
public:
    TtySerialPort(TimerService& timers, QString device, bool carrierAlways = false);
    ~TtySerialPort() override;

    void open(SerialBackendListener& listener, const LineSettings& settings, int handshaking, bool dtr) override;
    void close() override;
    void applySettings(const LineSettings& settings) override;
    void applyHandshaking(int mode) override;
    void setDtr(bool on) override;
    void write(const QByteArray& bytes) override;
    int pendingOutput() const override;
    bool carrier() const override;

    const QString& device() const { return m_device; }
    bool hasModemLines() const { return m_hasModemLines; }
    // The settings as the device has them now.
    LineSettings currentSettings() const;

    static constexpr int PollMs = 50;

    // What the kernel said at one poll: the modem lines (TIOCM_* bits of TIOCMGET) and the
    // counters of TIOCGICOUNT, where the device has them.
    struct LineSnapshot {
        bool hasLines = false;
        int lines = 0;
        bool hasCounts = false;
        int rng = 0, frame = 0, overrun = 0, parity = 0, brk = 0, bufOverrun = 0;
    };
    // The events between two polls, in the order the program gets them.
    static QList<int> eventsBetween(const LineSnapshot& before, const LineSnapshot& after, bool carrierAlways);

private:
    LineSnapshot snapshot() const;
    void poll();
    void onError(QSerialPort::SerialPortError error);

    TimerService& m_timers;
    QString m_device;
    bool m_carrierAlways;
    QSerialPort m_port;
    SerialBackendListener* m_listener = nullptr;
    TimerService::TimerId m_pollTimer = 0;
    bool m_hasModemLines = false;
    LineSnapshot m_last;
};

}  // namespace nelk
