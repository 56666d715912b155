#include "support/StationPair.h"

#include "automation/RodiZudedi.h"
#include "link/PortEvents.h"
#include "link/SettingsFile.h"
#include "link/Startup.h"
#include "link/clsTimer.h"
#include "store/User.h"
#include "store/UserData.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>

namespace nelk::test {

QStringList PairStation::events() const
{
    QStringList texts;
    for (const auto& e : messenger.events)
        texts << e.descrEn;
    return texts;
}

QString PairStation::onlySession(const QString& userFolder, const QString& box) const
{
    const QDir dir(userFolder + QLatin1Char('/') + box);
    for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!QDir(dir.filePath(name)).entryList(QDir::Files).isEmpty())
            return dir.filePath(name);
    }
    return QString();
}

quint16 StationPair::freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

namespace {

void build(PairStation& side, ManualClock& clock, const QString& ownNumber, const QString& peerNumber,
           quint16 peerPort)
{
    StationServices services;
    services.timers = std::make_unique<SharedClock>(clock);
    auto dialogs = std::make_unique<ScriptedDialogs>();
    side.dialogs = dialogs.get();
    services.dialogs = std::move(dialogs);
    side.station = std::make_unique<Station>(side.dir.path(), std::move(services));
    Station& st = *side.station;
    SettingsFile& ini = st.settings();
    const QString nelk = QStringLiteral("NELK");
    ini.WriteSetting(nelk, QStringLiteral("Ports"), QStringLiteral("Com1"), QStringLiteral("virtual"));
    ini.WriteSetting(nelk, QStringLiteral("VirtualModem"), QStringLiteral("Listen"),
                     QStringLiteral("127.0.0.1:%1").arg(side.listenPort));
    // Longer than the tick: every ring restarts it, and only the tick answers.
    ini.WriteSetting(nelk, QStringLiteral("VirtualModem"), QStringLiteral("RingInterval"), QStringLiteral("1500"));
    ini.WriteSetting(nelk, QStringLiteral("Phonebook"), peerNumber, QStringLiteral("127.0.0.1:%1").arg(peerPort));
    ini.WriteSetting(nelk, QStringLiteral("Messages"), QStringLiteral("EnabledMessages"), QStringLiteral("False"));
    ini.WriteSetting(nelk, QStringLiteral("Messages"), QStringLiteral("EnabledEvents"), QStringLiteral("True"));
    Q_UNUSED(ownNumber);
    st.rodi().setExtCourel(&side.messenger);
    // Into USERS.ini: the start reads the user list from there.
    st.userData().Add(1, QStringLiteral("alpha"), QStringLiteral("secret"), QString(), peerNumber);
    st.userData().SaveUsers();
}

}  // namespace

StationPair::StationPair()
{
    server.listenPort = freePort();
    client.listenPort = freePort();
    while (client.listenPort == server.listenPort)
        client.listenPort = freePort();
    build(server, clock, QStringLiteral("100"), QStringLiteral("200"), client.listenPort);
    build(client, clock, QStringLiteral("200"), QStringLiteral("100"), server.listenPort);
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
    clock.pumpUntil([] { return false; }, ms);
}

QString StationPair::userFolder(PairStation& side)
{
    return side.st().userData().currentUserPeek()->UserFolderFullPath();
}

QByteArray StationPair::putInOutbox(PairStation& side, const QString& name, int size)
{
    QByteArray bytes;
    bytes.reserve(size);
    for (int i = 0; i < size; ++i)
        bytes.append(char((i * 7 + name.size() * 13) & 0xFF));
    QFile f(userFolder(side) + QStringLiteral("/OutBox/") + name);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
    return bytes;
}

}  // namespace nelk::test
