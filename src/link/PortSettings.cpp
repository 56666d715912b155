#include "link/PortSettings.h"
#include "link/Station.h"

namespace nelk {

// Placeholders until this part lands.
void PortSettings::SplitSettings(const QString&, CommProps&)
{
}

bool PortSettings::ReadCommProps(CommProps&, bool)
{
    return false;
}

bool PortSettings::ApplyCommProps(const CommProps&)
{
    return false;
}

bool PortSettings::SaveCommProps(const CommProps&)
{
    return false;
}

bool PortSettings::ChangePort(const CommProps&, int&, QString&)
{
    return false;
}

}  // namespace nelk
