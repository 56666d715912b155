#pragma once

#include "platform/SerialBackend.h"
#include "platform/TimerService.h"
#include "platform/TlsLine.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>

#include <array>
#include <functional>
#include <vector>

class QSslSocket;
class QTcpServer;
class QTcpSocket;

namespace nelk {

// Where a virtual modem takes its line and how it behaves on it; read again at every open of
// the port, except `listen`, which only counts until the line is taken.
struct VirtualModemConfig {
    static constexpr quint16 DefaultListenPort = 7460;

    QString listen = QStringLiteral("127.0.0.1:7460");  // host:port; port 0 = any free port
    int ringIntervalMs = 3000;
    qint32 speed = 0;  // bits per second on the line; 0 = unpaced
    // How long the carrier outlives a line that went dead, in ms; -1: S10 tenths of a second.
    int carrierLossDelayMs = -1;
    // A dialled number to its phone-book entry (see DialTarget); empty when it is not there.
    std::function<QString(const QString& number)> phonebook;

    // TLS beneath the modem. With `tls` every caller must speak it and is shown the station's
    // certificate; the same certificate, when there is one, is the station's own when it calls.
    bool tls = false;
    QString certificateFile;  // full paths
    QString keyFile;
    bool requireClientCertificate = false;
    int handshakeTimeoutMs = 10000;
    // A file an entry names (ca=) as a full path.
    std::function<QString(const QString& file)> resolvePath;
    // Why a TLS call was refused, for the station's events (English, Russian).
    std::function<void(const QString& en, const QString& ru)> report;
};

// A Hayes-style modem whose telephone line is TCP.
//
// Towards the port it speaks the AT command set in command mode (echo, result codes in words)
// and passes bytes unchanged in data mode. Towards the line:
//   - it listens on `listen`; an incoming TCP connection is a call that rings;
//   - answering sends the one line "CONNECT <speed>" CR LF to the caller, then data follows;
//   - a modem that is ringing or dialling answers "BUSY" CR LF and closes;
//   - a closed connection is a hang-up, seen by the other side as a lost carrier: what the
//     line carried before it closed is delivered first, and the carrier drops S10 tenths of
//     a second later (the power-on S10 is [VirtualModem] CarrierLossDelay, in ms, when set);
//   - a caller who comes during a call waits for it to end, up to two seconds, then hears
//     BUSY; one who comes while the carrier outlives the last line ends that wait at once.
//     The drop is reported, and the waiting caller hears nothing (not even a ring) until the
//     program has been handed that report. One call, one caller: nobody is ever joined to a
//     call whose end the program has not taken.
// So a caller needs nothing but TCP: `nc host port` sees CONNECT, then what the station sends.
// In a call, "+++" with a second of silence before and after (S12) returns the modem to
// command mode with the call kept: ATH hangs up, ATO goes back to data.
// The calling modem waits for that CONNECT line for S7 seconds; anything else before it is
// line noise and ignored.
//
// With TLS the bytes of the call pass through a TLS session on the TCP connection, and nothing
// else changes: the answering modem rings only once a caller's handshake is done (and its
// client certificate, where one is required, is there), the calling modem hears CONNECT only
// from a peer whose certificate passed (its pin or its CA). A refused TLS call is, on the port,
// a call that never came or a dial that ends in NO CARRIER; the report says why.
//
// Like a real modem it outlives the port: registers and echo survive closing and reopening,
// and the listening line, once taken, is kept until the modem is destroyed. With the port
// closed (or DTR down) it rings without answering.
class VirtualModem final : public QObject, public SerialBackend {
    Q_OBJECT
public:
    // OnlineCommand: a call is up, but the modem listens for commands (after the "+++" escape).
    enum class State { Idle, Dialling, Ringing, Online, OnlineCommand };

    VirtualModem(TimerService& timers, std::function<VirtualModemConfig()> config);
    ~VirtualModem() override;

    void open(SerialBackendListener& listener, const LineSettings& settings, int handshaking, bool dtr) override;
    void close() override;
    void applySettings(const LineSettings& settings) override { m_lineSettings = settings; }
    void applyHandshaking(int) override {}
    void setDtr(bool on) override;
    void write(const QByteArray& bytes) override;
    int pendingOutput() const override;
    bool carrier() const override { return inCall(); }
    QString peerCertificate() const override;

    State state() const { return m_state; }
    bool lineTaken() const;
    // False once the far end is gone, also while the carrier still outlives it (S10).
    bool hasLine() const;
    QHostAddress listenAddress() const;
    quint16 listenPort() const;  // 0 until the line is taken
    int ringCount() const { return m_s[1]; }

    // "host:port", "[v6]:port"; false when it is not of that form.
    static bool splitHostPort(const QString& text, QString& host, quint16& port);

private:
    bool inCall() const { return m_state == State::Online || m_state == State::OnlineCommand; }
    void takeLine(const QString& listen);
    void dataFromPort(const QByteArray& bytes);
    void onIncoming();
    void startRinging(QTcpSocket* sock);
    void ringWaitingCaller();
    static void refuse(QTcpSocket* sock);
    void admit(QTcpSocket* sock);
    void answerHandshake(QSslSocket* sock);
    void callerEncrypted(QSslSocket* sock);
    void refuseCaller(QSslSocket* sock, const QString& en, const QString& ru);
    void loadIdentity();
    QTcpSocket* dialSocket(const DialTarget& target, const QString& number);
    void dialEncrypted();
    void refuseDial(const QString& en, const QString& ru);
    bool dialTlsFailed();
    void report(const QString& en, const QString& ru);
    void commandByte(char c);
    void execute(const QByteArray& line);
    bool executeOne(const QByteArray& cmd, int& i);
    void result(const char* text);
    void result(const QString& text);
    void toPort(const QByteArray& bytes);
    void resetRegisters();

    void dial(const QString& number);
    void onDialConnected();
    void onDialBytes();
    void onDialFailed();
    void ring();
    void answer();
    void goOnline(const QString& speedText, const QByteArray& firstData);
    void lineBytes();
    void lineLost();
    void carrierFading();
    void hangUp();
    void endCall(bool quiet);
    void watchLine(QTcpSocket* sock);
    void retireSocket();
    void stopCallTimers();
    QString connectSpeed() const;

    struct LineSignal {
        explicit LineSignal(VirtualModem& modem) : m_modem(modem) { ++m_modem.m_lineSignals; }
        ~LineSignal();
        VirtualModem& m_modem;
    };
    void bury(QTcpSocket* sock);
    void resumeReading();

    void sendToLine(const QByteArray& bytes);
    void pace();

    TimerService& m_timers;
    std::function<VirtualModemConfig()> m_configSource;
    VirtualModemConfig m_config;
    LineSettings m_lineSettings;
    SerialBackendListener* m_listener = nullptr;  // set while the port is open
    bool m_dtr = true;

    QTcpServer* m_server = nullptr;
    QPointer<QTcpSocket> m_line;
    QPointer<QTcpSocket> m_waiting;  // a caller held until the program has taken the last drop
    TimerService::TimerId m_holdTimer = 0;
    TlsIdentity m_identity;                                  // the station's certificate and key, when it has them
    QHash<QSslSocket*, TimerService::TimerId> m_handshakes;  // callers not yet through TLS
    // The TLS peer being dialled: which entry, and what went wrong with it so far.
    struct DialTls {
        QString entry;
        QString where;
        QByteArray pin;
        bool tcpUp = false;
        QString failure;
    } m_dialTls;
    State m_state = State::Idle;
    QByteArray m_dialBuffer;

    // Command mode.
    QByteArray m_cmd;
    bool m_echo = true;
    bool m_quiet = false;
    int m_speaker = 1;
    int m_monitor = 1;
    std::array<int, 256> m_s{};

    TimerService::TimerId m_ringTimer = 0;
    TimerService::TimerId m_limitTimer = 0;    // S7: answer time-out while dialling or ringing
    TimerService::TimerId m_carrierTimer = 0;  // S10: the line is gone, the carrier not yet
    int m_carrierLossMs = 1400;
    int m_configuredCarrierLossMs = -1;  // the configured power-on value last applied

    // The escape from data mode.
    int m_escapeCount = 0;
    qint64 m_lastData = 0;
    TimerService::TimerId m_escapeTimer = 0;
    QString m_callSpeed;
    QByteArray m_held;  // what the line said while the modem listened for commands

    int m_lineSignals = 0;                       // signals of line sockets running now
    bool m_readHeld = false;                     // the line's bytes wait while too much waits to go out
    std::vector<QPointer<QTcpSocket>> m_doomed;  // retired while one ran

    // Pacing of what goes out on the line.
    QByteArray m_tx;
    TimerService::TimerId m_paceTimer = 0;
    qint64 m_paceStart = 0;
    qint64 m_paceSent = 0;
    qint64 m_paceIdleSince = -1;  // when the paced line last ran out of bytes
};

}  // namespace nelk
