#include "protocol/LineLayer.h"
#include "link/Station.h"

namespace nelk {

// Placeholders until this part lands.
void LineLayer::OnLineTimer()
{
}

void LineLayer::ParseCommandsString()
{
}

void LineLayer::ParseReturnString()
{
}

void LineLayer::DefineCommand(const QString&)
{
}

void LineLayer::DefineReturn(const QString&)
{
}

void LineLayer::ExecuteCommand(const QString&)
{
}

void LineLayer::BackBuffer(const QByteArray&, bool)
{
}

void LineLayer::SetCommandMode(const QString&, bool, qint16)
{
}

void LineLayer::SetError(const QString&, int, const QString&)
{
}

void LineLayer::TerminalPrint(const QString&)
{
}

void LineLayer::SendIfAutoExchange(const QString&)
{
}

void LineLayer::Send(const QString&)
{
}

}  // namespace nelk
