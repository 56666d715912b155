#include "link/Station.h"

#include "automation/RodiZudedi.h"
#include "automation/Sheduler.h"
#include "automation/Task.h"
#include "automation/Tasks.h"
#include "link/CallStatistics.h"
#include "link/FileStreams.h"
#include "link/FrameEngine.h"
#include "link/LinkMode.h"
#include "link/OfferCrc.h"
#include "link/PortEvents.h"
#include "link/PortSettings.h"
#include "link/SettingsFile.h"
#include "link/StationHooks.h"
#include "link/clsTimer.h"
#include "platform/CodePage.h"
#include "platform/Dialogs.h"
#include "platform/EntryGuard.h"
#include "platform/QtTimerService.h"
#include "platform/RoutedSerialControl.h"
#include "platform/RunTimeError.h"
#include "platform/Views.h"
#include "protocol/ClientExchange.h"
#include "protocol/Dialer.h"
#include "protocol/LineLayer.h"
#include "protocol/ServerAdmin.h"
#include "protocol/ServerFiles.h"
#include "protocol/ServerSession.h"
#include "station/Startup.h"
#include "store/Connection.h"
#include "store/Status.h"
#include "store/UserData.h"

#include <QDir>
#include <QStandardPaths>

namespace nelk {

namespace {

// The link's hooks, answered by the parts above it.
class ComposedHooks final : public StationHooks {
public:
    explicit ComposedHooks(Station& station) : m_st(station) {}

    void removeEmptySessionFolders() override { m_st.serverSession().RemoveEmptySessionFolders(); }
    // A lost carrier counts as a failed attempt of the task's call.
    void taskCallFailed() override { m_st.sheduler().TaskCallFailed(true); }
    void saveAndReloadTasks() override
    {
        Tasks& tasks = m_st.sheduler().tasks();
        if (tasks.Save())
            tasks.Load();
    }
    void shedulerTick() override { m_st.sheduler().RunTick(); }
    bool tasksScheduled() override
    {
        Sheduler& sheduler = m_st.sheduler();
        return sheduler.Enabled() && sheduler.tasks().Count() > 0;
    }
    void shutdown() override { m_st.startup().Shutdown(); }

private:
    Station& m_st;
};

}  // namespace

Station::Station(QString programFolder, StationServices services)
    : m_programFolder(QDir::cleanPath(QDir(programFolder).absolutePath())),
      m_timers(std::move(services.timers)),
      m_dialogs(std::move(services.dialogs)),
      m_terminal(std::move(services.terminal)),
      m_tray(std::move(services.tray)),
      m_usersWindow(std::move(services.usersWindow)),
      m_serial(std::move(services.serial))
{
    QDir().mkpath(m_programFolder);
    if (!m_timers)
        m_timers = std::make_unique<QtTimerService>();
    if (!m_dialogs)
        m_dialogs = std::make_unique<HeadlessDialogs>();
    if (!m_terminal)
        m_terminal = std::make_unique<RecordingTerminalView>();
    if (!m_tray)
        m_tray = std::make_unique<RecordingTrayView>();
    if (!m_usersWindow)
        m_usersWindow = std::make_unique<RecordingUsersWindowView>();

    // The automation object first: every later part reports through it.
    // Every status event asks it for the call's name, from the first to the last.
    m_statistics = std::make_unique<CallStatistics>(*this);
    m_rodi = std::make_unique<RodiZudedi>(*this);
    m_settings = std::make_unique<SettingsFile>(*this);
    m_sheduler = std::make_unique<Sheduler>(*this);
    m_codePage = std::make_unique<CodePage>(
        m_settings->ReadSetting(QStringLiteral("NELK"), QStringLiteral("Link"), QStringLiteral("CodePage")));
    if (!m_serial)
        m_serial = std::make_unique<RoutedSerialControl>(
            *m_timers,
            [this](const QString& section, const QString& key) {
                return m_settings->ReadSetting(QStringLiteral("NELK"), section, key);
            },
            m_programFolder,
            [this](const QString& en, const QString& ru) {
                m_rodi->RaiseEventChangeStatus(StatusTypes::Error, 0, en, ru);
            });

    m_lineTimer = std::make_unique<clsTimer>(*m_timers);
    m_frameTimer = std::make_unique<clsTimer>(*m_timers);
    m_tickTimer = std::make_unique<clsTimer>(*m_timers);
    m_inactivityTimer = std::make_unique<clsTimer>(*m_timers);

    m_linkMode = std::make_unique<LinkMode>(*this);
    m_frameEngine = std::make_unique<FrameEngine>(*this);
    m_fileStreams = std::make_unique<FileStreams>(*this);
    m_portEvents = std::make_unique<PortEvents>(*this);
    m_portSettings = std::make_unique<PortSettings>(*this);
    m_lineLayer = std::make_unique<LineLayer>(*this);
    m_serverSession = std::make_unique<ServerSession>(*this);
    m_serverFiles = std::make_unique<ServerFiles>(*this);
    m_serverAdmin = std::make_unique<ServerAdmin>(*this);
    m_clientExchange = std::make_unique<ClientExchange>(*this);
    m_dialer = std::make_unique<Dialer>(*this);
    m_startup = std::make_unique<Startup>(*this);
    m_hooks = std::make_unique<ComposedHooks>(*this);
    m_offerCrc = std::make_unique<OfferCrc>(*this);

    // The engine reports to the command layer above it; both read the line between ticks.
    m_frameEngine->setListener(*m_lineLayer);
    m_linkMode->setReaders(*m_lineLayer, *m_frameEngine);

    attachTimerRoutines();
}

Station::~Station()
{
    // Timers first: nothing may tick into half-destroyed parts. A CRC still being read is
    // abandoned and its worker joined.
    m_offerCrc.reset();
    m_lineTimer->stop();
    m_frameTimer->stop();
    m_tickTimer->stop();
    m_inactivityTimer->stop();
    m_serial->setOnComm({});
    LinkSession.reset();
    // The user database saves and reports as it goes; its reports reach parts declared after
    // it (the call's statistics), which must still be there.
    m_userData.reset();
}

QString Station::defaultProgramFolder()
{
    QString folder = qEnvironmentVariable("NELK_HOME");
    if (folder.isEmpty()) {
        QString data = qEnvironmentVariable("XDG_DATA_HOME");
        if (data.isEmpty())
            data = QDir::homePath() + QStringLiteral("/.local/share");
        folder = data + QStringLiteral("/nelk");
    }
    QDir().mkpath(folder);
    return QDir::cleanPath(QDir(folder).absolutePath());
}

UserData& Station::userData()
{
    if (!m_userData)
        m_userData = std::make_unique<UserData>(*this);
    return *m_userData;
}

void Station::setSheduler(std::unique_ptr<Sheduler> sheduler)
{
    if (sheduler)
        m_sheduler = std::move(sheduler);
}

Reporter& Station::reporter()
{
    return *m_rodi;
}

void Station::callPhone(const QString& phone)
{
    m_rodi->CallPhone(phone);
}

void Station::releaseUserData()
{
    m_userData.reset();
}

void Station::guard(const char* where, const std::function<void()>& routine)
{
    guardEntry(routine, [&](int number, const QString& description) {
        m_rodi->OptionalMsgBox(QStringLiteral("%1: (%2) %3").arg(QLatin1String(where)).arg(number).arg(description),
                               QString(), 11, 0, description);
    });
}

void Station::attachTimerRoutines()
{
    const auto guarded = [this](const char* where, std::function<void()> routine) {
        return [this, where, routine = std::move(routine)] { guard(where, routine); };
    };
    m_lineTimer->GetAddressOf(guarded("OnLineTimer", [this] { m_lineLayer->OnLineTimer(); }));
    m_frameTimer->GetAddressOf(guarded("OnFrameTimer", [this] { m_frameEngine->OnFrameTimer(); }));
    m_tickTimer->GetAddressOf(guarded("OnTickTimer", [this] { m_portEvents->OnTickTimer(); }));
    m_inactivityTimer->GetAddressOf(guarded("OnInactivityTimer", [this] { m_dialer->OnInactivityTimer(); }));
    m_serial->setOnComm(guarded("OnComm", [this] { m_portEvents->OnComm(); }));
}

}  // namespace nelk
