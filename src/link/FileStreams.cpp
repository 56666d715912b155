#include "link/FileStreams.h"
#include "link/Station.h"

namespace nelk {

// Placeholders until this part lands.
bool FileStreams::OpenSendStream(const QString&)
{
    return false;
}

quint8 FileStreams::ReadData(quint8&)
{
    return 0;
}

bool FileStreams::OpenStream(QString&)
{
    return false;
}

bool FileStreams::CloseStream(QString&)
{
    return false;
}

bool FileStreams::WriteData(const Frame&, QString&)
{
    return false;
}

quint8 FileStreams::WriteFrame()
{
    return 0;
}

void FileStreams::CloseTransferFile()
{
}

}  // namespace nelk
