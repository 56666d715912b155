#include "protocol/ClientExchange.h"
#include "link/Station.h"

namespace nelk {

// Placeholders until this part lands.
void ClientExchange::TreatReturn(const QString&)
{
}

void ClientExchange::NextClientStep()
{
}

bool ClientExchange::GiveFile(bool)
{
    return false;
}

bool ClientExchange::FindOutgoingFile(const QString&, QString&, QString&, qint32&)
{
    return false;
}

}  // namespace nelk
