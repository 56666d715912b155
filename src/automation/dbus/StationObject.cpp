/*
 * Reports the state of the line, the logged-on user and the current transfer, read afresh from the
 * station on each property read. Nothing is cached or changed here. Plain fields are returned
 * directly, while reads that call into the serial port or the user data run inside guard.
 */
#include "automation/dbus/StationObject.h"

#include "automation/dbus/DBusExport.h"
#include "link/Station.h"
#include "store/User.h"
#include "store/UserData.h"

namespace nelk {

qint32 StationObject::LinkMode()
{
    return station().link.LinkMode;
}

bool StationObject::PortOpen()
{
    return guard<bool>([&] { return station().serial().portOpen(); });
}

bool StationObject::Carrier()
{
    // The carrier line is asked for only when the port is open; a closed port reads as no carrier.
    return guard<bool>([&] { return station().serial().portOpen() && station().serial().cdHolding(); });
}

bool StationObject::LoggedOn()
{
    return station().proto.LoggedOn;
}

QString StationObject::CurrentUser()
{
    return guard<QString>([&] {
        const std::shared_ptr<User> user = station().userData().currentUserPeek();
        return user ? user->UserName() : QString();
    });
}

qint32 StationObject::TransferDirection()
{
    // FileNumber 0 means no transfer, so the direction reads 0 whatever Transfer.Direction holds.
    return station().Transfer.FileNumber != 0 ? station().Transfer.Direction : 0;
}

QString StationObject::TransferFile()
{
    return station().Transfer.FileNumber != 0 ? station().Transfer.FileName : QString();
}

quint8 StationObject::TransferPercent()
{
    return station().Transfer.FileNumber != 0 ? station().Transfer.Percent : 0;
}

QString StationObject::ProgramFolder()
{
    return station().programFolder();
}

}  // namespace nelk
