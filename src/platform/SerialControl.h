#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace nelk {

// The serial communications control the link core drives: the surface of the classic
// communications control, nothing more. Property setters that the port refuses throw
// RunTimeError 8002 (no such port), 8005 (already open, also by another program) or
// 8015 (settings refused). Events are delivered from the event loop, never from inside a
// call the program makes on the control: the handler reads commEvent() to learn which.
class SerialControl {
public:
    // Values of commEvent().
    enum Event : int {
        EvSend = 1,     // send buffer low
        EvReceive = 2,  // data received (RThreshold bytes or more)
        EvCTS = 3,
        EvDSR = 4,
        EvCD = 5,  // carrier changed; read cdHolding()
        EvRing = 6,
        EvEOF = 7,
        ErBreak = 1001,
        ErCTSTO = 1002,
        ErDSRTO = 1003,
        ErFrame = 1004,
        ErOverrun = 1006,
        ErCDTO = 1007,
        ErRxOver = 1008,
        ErRxParity = 1009,
        ErTxFull = 1010,
        ErDCB = 1011,
    };

    // Bytes waiting to go out (outBufferCount) beyond which the program stops answering and
    // the line stops being read; both go on once half of it has left.
    static constexpr int MaxOutputBacklog = 1 << 20;

    virtual ~SerialControl() = default;

    virtual qint16 commPort() const = 0;
    virtual void setCommPort(qint16 port) = 0;       // 8002 outside 1..16; 8005 while open
    virtual QString settings() const = 0;            // "9600,n,8,1"
    virtual void setSettings(const QString& s) = 0;  // 8015 when refused
    virtual bool portOpen() const = 0;
    virtual void setPortOpen(bool open) = 0;
    virtual int handshaking() const = 0;  // 0 none, 1 XON/XOFF, 2 RTS/CTS, 3 both
    virtual void setHandshaking(int mode) = 0;
    virtual int rThreshold() const = 0;
    virtual void setRThreshold(int bytes) = 0;
    virtual int sThreshold() const = 0;
    virtual void setSThreshold(int bytes) = 0;
    virtual int inBufferCount() const = 0;
    virtual int outBufferCount() const = 0;
    virtual QByteArray input() = 0;  // every waiting byte
    // Every waiting byte, left waiting: the link looks whether what it waits for is complete
    // before it takes the chunk.
    virtual QByteArray peek() const = 0;
    virtual void output(const QByteArray& bytes) = 0;
    virtual bool cdHolding() const = 0;
    virtual bool dtrEnable() const = 0;
    virtual void setDtrEnable(bool on) = 0;
    virtual int commEvent() const = 0;
    // Not of the classic control: the fingerprint of the certificate the far end of the call
    // showed, on a line that runs TLS; "" on any other line.
    virtual QString peerCertificate() const { return QString(); }

    void setOnComm(std::function<void()> handler) { m_onComm = std::move(handler); }

protected:
    // Implementations call this from the event loop after setting the event code.
    void raiseOnComm()
    {
        if (m_onComm)
            m_onComm();
    }

private:
    std::function<void()> m_onComm;
};

}  // namespace nelk
