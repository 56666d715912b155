#pragma once

#include "platform/SerialControl.h"

namespace nelk {

class Station;

// The serial control of a running program: port N is the built-in virtual modem or a real
// tty, as [Ports] ComN says.
class RoutedSerialControl final : public SerialControl {
public:
    explicit RoutedSerialControl(Station& station);
    ~RoutedSerialControl() override;

    qint16 commPort() const override { return m_port; }
    void setCommPort(qint16 port) override;
    QString settings() const override { return m_settings; }
    void setSettings(const QString& s) override { m_settings = s; }
    bool portOpen() const override { return m_open; }
    void setPortOpen(bool open) override;
    int handshaking() const override { return m_handshaking; }
    void setHandshaking(int mode) override { m_handshaking = mode; }
    int rThreshold() const override { return m_rThreshold; }
    void setRThreshold(int bytes) override { m_rThreshold = bytes; }
    int sThreshold() const override { return m_sThreshold; }
    void setSThreshold(int bytes) override { m_sThreshold = bytes; }
    int inBufferCount() const override { return 0; }
    int outBufferCount() const override { return 0; }
    QByteArray input() override { return {}; }
    void output(const QByteArray&) override {}
    bool cdHolding() const override { return false; }
    bool dtrEnable() const override { return m_dtr; }
    void setDtrEnable(bool on) override { m_dtr = on; }
    int commEvent() const override { return m_event; }

private:
    Station& m_st;
    qint16 m_port = 1;
    QString m_settings = QStringLiteral("9600,n,8,1");
    bool m_open = false;
    int m_handshaking = 0;
    int m_rThreshold = 0;
    int m_sThreshold = 0;
    bool m_dtr = false;
    int m_event = 0;
};

}  // namespace nelk
