#include "automation/dbus/StationObject.h"

#include "automation/dbus/DBusExport.h"
#include "link/CallStatistics.h"
#include "link/Station.h"
#include "store/User.h"
#include "store/UserData.h"

#include <QDBusMessage>
#include <QVariantMap>

#include <algorithm>
#include <limits>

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

qint64 StationObject::TransferBytes()
{
    return station().statistics().progress().position;
}

qint64 StationObject::TransferSize()
{
    return station().statistics().progress().size;
}

qint64 StationObject::TransferRate()
{
    return station().statistics().progress().bytesPerSecond;
}

qint32 StationObject::TransferSecondsLeft()
{
    const CallStatistics::Progress p = station().statistics().progress();
    return p.active ? qint32(std::min<qint64>(p.secondsLeft, std::numeric_limits<qint32>::max())) : 0;
}

QString StationObject::Session()
{
    return station().statistics().sessionName();
}

void StationObject::announceTransfer()
{
    const CallStatistics::Progress p = station().statistics().progress();
    QVariantMap changed;
    changed.insert(QStringLiteral("TransferDirection"), TransferDirection());
    changed.insert(QStringLiteral("TransferFile"), TransferFile());
    changed.insert(QStringLiteral("TransferPercent"), QVariant::fromValue(TransferPercent()));
    changed.insert(QStringLiteral("TransferBytes"), QVariant::fromValue(p.position));
    changed.insert(QStringLiteral("TransferSize"), QVariant::fromValue(p.size));
    changed.insert(QStringLiteral("TransferRate"), QVariant::fromValue(p.bytesPerSecond));
    changed.insert(QStringLiteral("TransferSecondsLeft"), TransferSecondsLeft());
    changed.insert(QStringLiteral("Session"), Session());
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/RodiZudedi/Station"),
                                                     QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    signal << QStringLiteral("org.nelk.Station") << changed << QStringList();
    m_export.connection().send(signal);
}

QString StationObject::ProgramFolder()
{
    return station().programFolder();
}

}  // namespace nelk
