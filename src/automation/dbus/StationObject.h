#pragma once

#include "automation/dbus/ExportedObject.h"

namespace nelk {

// org.nelk.Station at /RodiZudedi/Station: the state of the line at a glance, for operators'
// tools (nelkctl status). Read-only; nothing here is a member of the automation object.
class StationObject : public ExportedObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.nelk.Station")
    Q_PROPERTY(qint32 LinkMode READ LinkMode)
    Q_PROPERTY(bool PortOpen READ PortOpen)
    Q_PROPERTY(bool Carrier READ Carrier)
    Q_PROPERTY(bool LoggedOn READ LoggedOn)
    Q_PROPERTY(QString CurrentUser READ CurrentUser)
    Q_PROPERTY(qint32 TransferDirection READ TransferDirection)
    Q_PROPERTY(QString TransferFile READ TransferFile)
    Q_PROPERTY(quint8 TransferPercent READ TransferPercent)
    Q_PROPERTY(QString ProgramFolder READ ProgramFolder)

public:
    explicit StationObject(DBusExport& exporter) : ExportedObject(exporter) {}

    qint32 LinkMode();
    bool PortOpen();
    bool Carrier();
    bool LoggedOn();
    QString CurrentUser();
    // 0 none, 1 sending, 2 receiving.
    qint32 TransferDirection();
    QString TransferFile();
    quint8 TransferPercent();
    QString ProgramFolder();
};

}  // namespace nelk
