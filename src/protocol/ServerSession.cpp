#include "protocol/ServerSession.h"
#include "link/Station.h"

namespace nelk {

// Placeholders until this part lands.
bool ServerSession::OnCD()
{
    return false;
}

void ServerSession::Logon(const QString&)
{
}

bool ServerSession::FindLogonUser()
{
    return false;
}

void ServerSession::CallBack(const QString&)
{
}

void ServerSession::RemoveEmptySessionFolders()
{
}

}  // namespace nelk
