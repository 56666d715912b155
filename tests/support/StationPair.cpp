#include "support/StationPair.h"

#include "automation/RodiZudedi.h"
#include "link/PortEvents.h"
#include "link/SettingsFile.h"
#include "link/clsTimer.h"
#include "platform/RoutedSerialControl.h"
#include "platform/VirtualModem.h"
#include "station/Startup.h"
#include "store/User.h"
#include "store/UserData.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace nelk::test {

QStringList PairStation::events() const
{
    QStringList texts;
    for (const auto& e : messenger.events)
        texts << e.descrEn;
    return texts;
}

// Returns the first subfolder that directly holds a file, skipping empty ones; an empty string if
// there is none.
QString PairStation::onlySession(const QString& userFolder, const QString& box) const
{
    const QDir dir(userFolder + QLatin1Char('/') + box);
    for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!QDir(dir.filePath(name)).entryList(QDir::Files).isEmpty())
            return dir.filePath(name);
    }
    return QString();
}

namespace {

void build(PairStation& side, ManualClock& clock, const std::function<void(StationServices&)>& views = {})
{
    StationServices services;
    services.timers = std::make_unique<SharedClock>(clock);
    auto dialogs = std::make_unique<ScriptedDialogs>();
    // The station takes ownership, so this raw pointer is good only while the station lives.
    side.dialogs = dialogs.get();
    services.dialogs = std::move(dialogs);
    // Runs last, so the caller can still add or replace services before the station takes them.
    if (views)
        views(services);
    side.station = std::make_unique<Station>(side.dir.path(), std::move(services));
    Station& st = *side.station;
    SettingsFile& ini = st.settings();
    const QString nelk = QStringLiteral("NELK");
    ini.WriteSetting(nelk, QStringLiteral("Ports"), QStringLiteral("Com1"), QStringLiteral("virtual"));
    // Any free port: the modem takes it when the port opens, the peer learns it afterwards.
    ini.WriteSetting(nelk, QStringLiteral("VirtualModem"), QStringLiteral("Listen"), QStringLiteral("127.0.0.1:0"));
    // Longer than the tick: every ring restarts it, and only the tick answers.
    ini.WriteSetting(nelk, QStringLiteral("VirtualModem"), QStringLiteral("RingInterval"), QStringLiteral("1500"));
    ini.WriteSetting(nelk, QStringLiteral("Messages"), QStringLiteral("EnabledMessages"), QStringLiteral("False"));
    ini.WriteSetting(nelk, QStringLiteral("Messages"), QStringLiteral("EnabledEvents"), QStringLiteral("True"));
    st.rodi().setExtCourel(&side.messenger);
}

void know(PairStation& side, const QString& peerNumber, const PairStation& peer)
{
    Station& st = *side.station;
    // Needs peer.listenPort, so both ports must be open by now.
    st.settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Phonebook"), peerNumber,
                               QStringLiteral("127.0.0.1:%1").arg(peer.listenPort));
    // Into USERS.ini: the start reads the user list from there.
    st.userData().Add(1, QStringLiteral("alpha"), QStringLiteral("secret"), QString(), peerNumber);
    st.userData().SaveUsers();
}

}  // namespace

StationPair::StationPair(const std::function<void(StationServices&)>& clientViews)
{
    build(server, clock);
    build(client, clock, clientViews);
    for (PairStation* side : {&server, &client}) {
        // Enabling opens the port, and only then does the free port have a number; hence this loop
        // finishes before the first know().
        side->st().portEvents().setEnabled(true);
        const auto* serial = dynamic_cast<const RoutedSerialControl*>(&side->st().serial());
        side->listenPort = serial && serial->virtualModem() ? serial->virtualModem()->listenPort() : 0;
    }
    know(server, QStringLiteral("200"), client);
    know(client, QStringLiteral("100"), server);
    bringUp(server.st());
    bringUp(client.st());
}

StationPair::~StationPair()
{
    // Hang up both ends before the stations go, so no socket outlives its modem's owner.
    for (PairStation* side : {&client, &server}) {
        if (side->station)
            side->st().rodi().StopPort();
    }
    client.station.reset();
    server.station.reset();
}

void StationPair::bringUp(Station& st)
{
    st.startup().StartUp();
    st.userData().AssignCurrentUser(1, QString(), true);
}

void StationPair::pumpFor(qint64 ms)
{
    // The condition never holds, so only the time limit ends the wait.
    clock.pumpUntil([] { return false; }, ms);
}

QString StationPair::userFolder(PairStation& side)
{
    // Needs a current user, which bringUp() assigned.
    return side.st().userData().currentUserPeek()->UserFolderFullPath();
}

QByteArray StationPair::putInOutbox(PairStation& side, const QString& name, int size)
{
    QByteArray bytes;
    bytes.reserve(size);
    // Repeatable bytes from position and name length: for a five-letter name they start 65, 72,
    // 79. Names of equal length give equal content, so vary the length to tell files apart.
    for (int i = 0; i < size; ++i)
        bytes.append(char((i * 7 + name.size() * 13) & 0xFF));
    QFile f(userFolder(side) + QStringLiteral("/OutBox/") + name);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
    return bytes;
}

}  // namespace nelk::test
