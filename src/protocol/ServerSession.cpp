#include "protocol/ServerSession.h"
#include "link/Station.h"

namespace nelk {

// Placeholders until the user database lands.
bool ServerSession::OnCD()
{
    return false;
}

bool ServerSession::Logon(const QString&)
{
    return true;
}

std::shared_ptr<User> ServerSession::FindLogonUser(const QString&, const QString&)
{
    return {};
}

void ServerSession::CallBack(const QString&)
{
}

void ServerSession::RemoveEmptySessionFolders()
{
}

void ServerSession::LogOff()
{
}

void ServerSession::EndCall()
{
}

void ServerSession::Disable()
{
}

bool ServerSession::hasCurrentUser()
{
    return false;
}

void ServerSession::FulfilCallTask()
{
}

void ServerSession::AddCallBackTask(const QString&)
{
}

}  // namespace nelk
