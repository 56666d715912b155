#include "support/FakeSerialControl.h"

#include "platform/RunTimeError.h"

namespace nelk::test {

void FakeSerialControl::setCommPort(qint16 port)
{
    if (port < 1 || port > 16 || refusedPorts.contains(port))
        throw RunTimeError(Err::InvalidPortNumber, QStringLiteral("Invalid Port Number"));
    if (m_open)
        throw RunTimeError(Err::PortAlreadyOpen, QStringLiteral("Port already open"));
    m_port = port;
}

void FakeSerialControl::setSettings(const QString& s)
{
    if (failSettingsWith)
        throw RunTimeError(failSettingsWith, QStringLiteral("Invalid setting"));
    m_settings = s;
    settingsApplied << s;
}

void FakeSerialControl::setPortOpen(bool open)
{
    if (open == m_open)
        return;
    if (open && failOpenWith)
        throw RunTimeError(failOpenWith, failOpenWith == Err::PortAlreadyOpen ? QStringLiteral("Port already open")
                                                                              : QStringLiteral("Invalid Port Number"));
    m_open = open;
    ++openCount;
    if (!open) {
        m_in.clear();
        m_carrier = false;
    }
}

QByteArray FakeSerialControl::input()
{
    QByteArray bytes = m_in;
    m_in.clear();
    return bytes;
}

void FakeSerialControl::output(const QByteArray& bytes)
{
    written += bytes;
}

void FakeSerialControl::feed(const QByteArray& bytes, bool notify)
{
    m_in += bytes;
    if (notify)
        raise(EvReceive);
}

void FakeSerialControl::setCarrier(bool on, bool notify)
{
    m_carrier = on;
    if (notify)
        raise(EvCD);
}

void FakeSerialControl::raise(int event)
{
    // Stored first, so a handler reading commEvent() sees this event.
    m_event = event;
    raiseOnComm();
}

QByteArray FakeSerialControl::takeWritten()
{
    // m_taken marks how far written was handed out; written itself stays whole.
    QByteArray fresh = written.mid(m_taken);
    m_taken = written.size();
    return fresh;
}

}  // namespace nelk::test
