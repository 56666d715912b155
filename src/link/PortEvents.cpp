#include "link/PortEvents.h"
#include "link/Station.h"

namespace nelk {

// Placeholders until this part lands.
void PortEvents::OnComm()
{
}

void PortEvents::OnTickTimer()
{
}

void PortEvents::SetTrayIcon(qint16)
{
}

void PortEvents::RefreshTrayMenu()
{
}

void PortEvents::RemoveTrayIcon()
{
}

void PortEvents::RefreshTerminalCaption()
{
}

void PortEvents::RefreshTerminalButtons()
{
}

void PortEvents::TerminalEcho(const QString&)
{
}

bool PortEvents::Enabled() const
{
    return false;
}

void PortEvents::setEnabled(bool)
{
}

QString PortEvents::BuildBannerText()
{
    return {};
}

}  // namespace nelk
