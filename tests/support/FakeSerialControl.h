#pragma once

#include "platform/SerialControl.h"

#include <QStringList>

namespace nelk::test {

// A serial control the test drives by hand: it records every write, holds fed bytes until the
// program reads them, and raises events only when the test says so.
class FakeSerialControl final : public SerialControl {
public:
    qint16 commPort() const override { return m_port; }
    void setCommPort(qint16 port) override;
    QString settings() const override { return m_settings; }
    void setSettings(const QString& s) override;
    bool portOpen() const override { return m_open; }
    void setPortOpen(bool open) override;
    int handshaking() const override { return m_handshaking; }
    void setHandshaking(int mode) override { m_handshaking = mode; }
    int rThreshold() const override { return m_rThreshold; }
    void setRThreshold(int bytes) override { m_rThreshold = bytes; }
    int sThreshold() const override { return m_sThreshold; }
    void setSThreshold(int bytes) override { m_sThreshold = bytes; }
    int inBufferCount() const override { return int(m_in.size()); }
    int outBufferCount() const override { return pendingOutput; }
    QByteArray input() override;
    QByteArray peek() const override { return m_in; }
    void output(const QByteArray& bytes) override;
    bool cdHolding() const override { return m_carrier; }
    bool dtrEnable() const override { return m_dtr; }
    void setDtrEnable(bool on) override { m_dtr = on; }
    int commEvent() const override { return m_event; }

    // Bytes become readable; with notify, the data-received event is raised as well.
    void feed(const QByteArray& bytes, bool notify = true);
    void setCarrier(bool on, bool notify = true);
    void raise(int event);
    // Everything written since the last take, and forget it.
    QByteArray takeWritten();

    QByteArray written;  // every write, in order
    QStringList settingsApplied;
    int openCount = 0;           // how often setPortOpen actually changed the state
    int failOpenWith = 0;        // 8002 or 8005: the next opens fail with it
    int failSettingsWith = 0;    // 8015: settings are refused
    int pendingOutput = 0;       // what outBufferCount says still waits to go out
    QList<qint16> refusedPorts;  // setCommPort to these throws 8002

private:
    qint16 m_port = 1;
    QString m_settings = QStringLiteral("9600,n,8,1");
    bool m_open = false;
    int m_handshaking = 0;
    int m_rThreshold = 1;
    int m_sThreshold = 0;
    bool m_carrier = false;
    bool m_dtr = true;
    int m_event = 0;
    QByteArray m_in;
    qsizetype m_taken = 0;
};

}  // namespace nelk::test
