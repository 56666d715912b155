#pragma once

#include "platform/LineSettings.h"

#include <QByteArray>

#include <functional>

namespace nelk {

// What a backend reports to the control that drives it. Calls come from the event loop or
// from inside the control's own calls; the control queues them before the program sees them.
class SerialBackendListener {
public:
    virtual void lineReceived(const QByteArray& bytes) = 0;
    virtual void lineEvent(int code) = 0;  // SerialControl::Event codes other than data and send
    virtual void lineSent() = 0;           // the output buffer shrank
    // Runs `then` once everything reported so far has reached the program, its handler done
    // with each report; a listener that hands reports on at once runs it at once. Dropped
    // when the port closes first.
    virtual void whenDelivered(std::function<void()> then) { then(); }

protected:
    ~SerialBackendListener() = default;
};

// One kind of line behind the serial control: a real tty or the virtual modem. Failures are
// RunTimeError with the control's numbers (8002, 8005, 8015, ...).
class SerialBackend {
public:
    virtual ~SerialBackend() = default;

    virtual void open(SerialBackendListener& listener, const LineSettings& settings, int handshaking, bool dtr) = 0;
    virtual void close() = 0;
    // While open; the old settings stay when the new ones are refused.
    virtual void applySettings(const LineSettings& settings) = 0;
    virtual void applyHandshaking(int mode) = 0;
    virtual void setDtr(bool on) = 0;
    virtual void write(const QByteArray& bytes) = 0;
    virtual int pendingOutput() const = 0;
    virtual bool carrier() const = 0;
    // The fingerprint of the certificate the far end showed on a TLS line; "" otherwise.
    virtual QString peerCertificate() const { return QString(); }
};

}  // namespace nelk
