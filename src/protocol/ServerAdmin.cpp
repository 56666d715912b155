#include "protocol/ServerAdmin.h"
#include "link/Station.h"

namespace nelk {

// Placeholders until this part lands.
void ServerAdmin::ChangeFolder(const QString&)
{
}

void ServerAdmin::ChangeToLastSent()
{
}

void ServerAdmin::ChangeToOutBox()
{
}

void ServerAdmin::ListDirectory(const QString&)
{
}

void ServerAdmin::ListDrives()
{
}

bool ServerAdmin::RunShell(const QString&)
{
    return false;
}

void ServerAdmin::CurrentDirectory()
{
}

void ServerAdmin::AddTaskCommand(const QString&)
{
}

void ServerAdmin::ListTasks()
{
}

void ServerAdmin::ShowDate()
{
}

}  // namespace nelk
