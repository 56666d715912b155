#pragma once

#include "platform/SerialBackend.h"
#include "platform/SerialControl.h"

#include <QObject>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>

namespace nelk {

class TimerService;
class TtySerialPort;
class VirtualModem;

// The serial control of a running program. Port N goes where [Ports] ComN of NELK.ini says,
// looked up at every open:
//   virtual          the built-in virtual modem (also Com1 when ComN is not set);
//   /dev/...         a real tty; [Ports] ComNCarrier = always for a line without DCD;
//   (not set)        ports 2 to 16 are /dev/ttyS<N-1>.
// The virtual modem is created at its first open and lives as long as the control, like a
// modem that stays powered while the port is closed.
//
// Events reach the handler from the event loop only, in the order they happened; a call the
// program makes on the control never runs the handler inside it.
class RoutedSerialControl final : public SerialControl, private SerialBackendListener {
public:
    // A key of NELK.ini, "" when absent.
    using SettingReader = std::function<QString(const QString& section, const QString& key)>;
    // Why the line refused a call, for the station's events (English, Russian).
    using LineReport = std::function<void(const QString& en, const QString& ru)>;

    // Files named in the settings (the virtual modem's certificate and key, a CA of the
    // phonebook) are relative to programFolder.
    RoutedSerialControl(TimerService& timers, SettingReader settings, QString programFolder = QString(),
                        LineReport report = {});
    ~RoutedSerialControl() override;

    qint16 commPort() const override { return m_port; }
    void setCommPort(qint16 port) override;
    QString settings() const override { return m_settings.toString(); }
    void setSettings(const QString& s) override;
    bool portOpen() const override { return m_open; }
    void setPortOpen(bool open) override;
    int handshaking() const override { return m_handshaking; }
    void setHandshaking(int mode) override;
    int rThreshold() const override { return m_rThreshold; }
    void setRThreshold(int bytes) override { m_rThreshold = std::max(bytes, 0); }
    int sThreshold() const override { return m_sThreshold; }
    void setSThreshold(int bytes) override { m_sThreshold = std::max(bytes, 0); }
    int inBufferCount() const override { return int(m_in.size()); }
    int outBufferCount() const override;
    QByteArray input() override;
    QByteArray peek() const override { return m_in; }
    // Bytes that have become readable since the control was made, like a port's receive counter.
    qint64 receivedCount() const { return m_received; }
    void output(const QByteArray& bytes) override;
    bool cdHolding() const override;
    bool dtrEnable() const override { return m_dtr; }
    void setDtrEnable(bool on) override;
    int commEvent() const override { return m_event; }
    QString peerCertificate() const override { return m_active ? m_active->peerCertificate() : QString(); }

    // Bytes held for the program before the rest is lost (and ErRxOver raised).
    static constexpr qsizetype InBufferSize = 1 << 20;

    // The built-in modem, once a virtual port has been opened; null before.
    VirtualModem* virtualModem() const { return m_modem.get(); }
    // Where port N goes: "virtual" or a device path.
    QString routeOf(qint16 port) const;

private:
    void lineReceived(const QByteArray& bytes) override;
    void queueReceived(const QByteArray& bytes);
    void dropUnreadPartialLine();
    void lineEvent(int code) override;
    void lineSent() override;
    void whenDelivered(std::function<void()> then) override;
    struct Pending {
        int code;
        QByteArray bytes;            // data events: what arrived with it
        std::function<void()> then;  // no event: a backend waits for the ones before it
    };
    void post(Pending event);
    void deliver();
    SerialBackend& backendFor(qint16 port);

    TimerService& m_timers;
    SettingReader m_read;
    QString m_programFolder;
    LineReport m_report;
    QObject m_context;  // owns the queued deliveries; they die with the control
    std::unique_ptr<VirtualModem> m_modem;
    std::unique_ptr<TtySerialPort> m_tty;
    SerialBackend* m_active = nullptr;

    qint16 m_port = 1;
    LineSettings m_settings;
    bool m_open = false;
    int m_handshaking = 0;
    int m_rThreshold = 1;
    int m_sThreshold = 0;
    bool m_dtr = true;
    int m_event = 0;
    QByteArray m_in;
    qint64 m_received = 0;
    std::deque<Pending> m_events;
    qsizetype m_queuedBytes = 0;  // received, not yet readable
    bool m_overflowReported = false;
    bool m_discardingLine = false;  // the rest of a line the limit cut is still coming
    bool m_deliveryPosted = false;
    int m_calls = 0;  // depth of the program's calls into the backend
    struct InCall {
        explicit InCall(int& depth) : m_depth(depth) { ++m_depth; }
        ~InCall() { --m_depth; }
        int& m_depth;
    };
    bool m_sendArmed = false;
};

}  // namespace nelk
