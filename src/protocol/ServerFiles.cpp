#include "protocol/ServerFiles.h"
#include "link/Station.h"

namespace nelk {

// Placeholders until the user database lands.
bool ServerFiles::CheckFile(const QString&)
{
    return false;
}

bool ServerFiles::GetFile()
{
    return false;
}

bool ServerFiles::GetAllFiles()
{
    return false;
}

void ServerFiles::ReceiveFile(const QString&)
{
}

bool ServerFiles::ParseFileHeader(const QString&)
{
    return false;
}

QString ServerFiles::MakeInBoxPath(QString&, const QString&)
{
    return {};
}

void ServerFiles::ListFolder(const QString&, bool, bool)
{
}

void ServerFiles::TakeAwaySended()
{
}

QString ServerFiles::currentFolderPath()
{
    return {};
}

}  // namespace nelk
