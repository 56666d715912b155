#include "protocol/Dialer.h"
#include "link/Station.h"

namespace nelk {

// Placeholders until this part lands.
void Dialer::CheckErrorBeforeCD(const QByteArray&)
{
}

void Dialer::OnInactivityTimer()
{
}

}  // namespace nelk
