#pragma once

#include "automation/dbus/ExportedObject.h"

namespace nelk {

// org.nelk.Station at /RodiZudedi/Station: the state of the line at a glance, for operators'
// tools (nelkctl status, nelkctl watch). Read-only; nothing here is a member of the automation
// object. While a file crosses, Progress is signalled at most once a second, and the transfer
// properties are announced with PropertiesChanged then and when a file begins or ends.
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
    Q_PROPERTY(qint64 TransferBytes READ TransferBytes)
    Q_PROPERTY(qint64 TransferSize READ TransferSize)
    Q_PROPERTY(qint64 TransferRate READ TransferRate)
    Q_PROPERTY(qint32 TransferSecondsLeft READ TransferSecondsLeft)
    Q_PROPERTY(QString Session READ Session)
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
    // Of the file crossing now: where its bytes have got to, its size, bytes per second since
    // its offer and the seconds that leaves (-1 while not known); 0 between files.
    qint64 TransferBytes();
    qint64 TransferSize();
    qint64 TransferRate();
    qint32 TransferSecondsLeft();
    // The name of the call in progress ("" between calls), as its events carry it.
    QString Session();
    QString ProgramFolder();

    // PropertiesChanged for the transfer properties.
    void announceTransfer();

Q_SIGNALS:
    // direction 1 sending, 2 receiving; bytes of size; seconds since the file's offer.
    void Progress(const QString& session, const QString& file, qint32 direction, qint64 bytes, qint64 size,
                  qint64 bytesPerSecond, double seconds);
};

}  // namespace nelk
