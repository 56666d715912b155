#include "platform/RoutedSerialControl.h"

#include "platform/RunTimeError.h"

namespace nelk {

RoutedSerialControl::RoutedSerialControl(Station& station) : m_st(station) {}

RoutedSerialControl::~RoutedSerialControl() = default;

void RoutedSerialControl::setCommPort(qint16 port)
{
    if (port < 1 || port > 16)
        throw RunTimeError(Err::InvalidPortNumber, QStringLiteral("Invalid Port Number"));
    if (m_open)
        throw RunTimeError(Err::PortAlreadyOpen, QStringLiteral("Port already open"));
    m_port = port;
}

void RoutedSerialControl::setPortOpen(bool open)
{
    if (open)
        throw RunTimeError(Err::InvalidPortNumber, QStringLiteral("Invalid Port Number"));
    m_open = false;
}

}  // namespace nelk
