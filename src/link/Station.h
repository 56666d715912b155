#pragma once

#include "link/CommProps.h"
#include "link/Frame.h"
#include "link/LinkState.h"
#include "link/ProtocolState.h"
#include "link/SettingsFile.h"
#include "link/TransferState.h"
#include "platform/Dialogs.h"
#include "platform/SerialControl.h"
#include "platform/TimerService.h"
#include "platform/Views.h"
#include "store/FileCrcCache.h"
#include "store/FileSelection.h"
#include "store/StoreServices.h"

#include <QString>

#include <functional>
#include <memory>

namespace nelk {

class CodePage;

class clsTimer;
class RodiZudedi;
class UserData;
class Connection;
class FrameEngine;
class LinkMode;
class FileStreams;
class PortEvents;
class PortSettings;
class LineLayer;
class ServerSession;
class ServerFiles;
class ServerAdmin;
class ClientExchange;
class Dialer;
class Sheduler;
class Startup;
class StationHooks;
class CallStatistics;
class OfferCrc;

// The platform services one Station runs on. Anything left empty gets the headless default:
// Qt timers, stderr dialogs, recording (invisible) views, the routed serial control.
struct StationServices {
    std::unique_ptr<TimerService> timers;
    std::unique_ptr<Dialogs> dialogs;
    std::unique_ptr<TerminalView> terminal;
    std::unique_ptr<TrayView> tray;
    std::unique_ptr<SerialControl> serial;
    std::unique_ptr<UsersWindowView> usersWindow;
};

// One running program: its program folder, its platform services, every program-wide record of
// the link (frame, transfer, link and protocol state, the call in progress) and the objects
// that act on them. Nothing mutable lives outside it, so two Stations in one process are two
// independent programs, for instance a server and a client talking over two virtual modems.
class Station : public StoreServices {
public:
    Station(QString programFolder, StationServices services = {});
    ~Station() override;
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // The folder of NELK.ini, TASKS.ini, comm.log and the default users folder; ends without "/".
    const QString& programFolder() const override { return m_programFolder; }
    // $NELK_HOME, else $XDG_DATA_HOME/nelk, else ~/.local/share/nelk; created when missing.
    static QString defaultProgramFolder();

    TimerService& timers() override { return *m_timers; }
    Dialogs& dialogs() override { return *m_dialogs; }
    TerminalView& terminal() { return *m_terminal; }
    TrayView& tray() { return *m_tray; }
    UsersWindowView& usersWindow() { return *m_usersWindow; }
    SerialControl& serial() { return *m_serial; }
    const CodePage& codePage() const { return *m_codePage; }

    // The four timers of the link.
    clsTimer& LineTimer() { return *m_lineTimer; }
    clsTimer& FrameTimer() { return *m_frameTimer; }
    clsTimer& TickTimer() { return *m_tickTimer; }
    clsTimer& InactivityTimer() { return *m_inactivityTimer; }

    // The global automation object; every report and status event goes through it.
    RodiZudedi& rodi() { return *m_rodi; }
    SettingsFile& settings() override { return *m_settings; }
    // What the user store is handed: reports go to the automation object.
    Reporter& reporter() override;
    FileSelection& selection() override { return fileSelection; }
    void callPhone(const QString& phone) override;
    void enableAutoExchange() override { proto.AutoExchange = true; }
    // The scheduler (RodiZudedi.Sheduler).
    Sheduler& sheduler() { return *m_sheduler; }
    void setSheduler(std::unique_ptr<Sheduler> sheduler);
    // Created on first use (start-up creates it early on purpose).
    UserData& userData();
    bool hasUserData() const { return m_userData != nullptr; }
    void releaseUserData();

    // Which reader owns the line: command mode, data mode, between calls.
    LinkMode& linkMode() { return *m_linkMode; }
    FrameEngine& frameEngine() { return *m_frameEngine; }
    FileStreams& fileStreams() { return *m_fileStreams; }
    PortEvents& portEvents() { return *m_portEvents; }
    PortSettings& portSettings() { return *m_portSettings; }
    LineLayer& lineLayer() { return *m_lineLayer; }
    ServerSession& serverSession() { return *m_serverSession; }
    ServerFiles& serverFiles() { return *m_serverFiles; }
    ServerAdmin& serverAdmin() { return *m_serverAdmin; }
    ClientExchange& clientExchange() { return *m_clientExchange; }
    Dialer& dialer() { return *m_dialer; }
    // Start-up, the tray menu and the end of the program.
    Startup& startup() { return *m_startup; }
    // What the call in progress moved: the statistics events, the summary, the progress.
    CallStatistics& statistics() { return *m_statistics; }
    // What the link asks of the parts above it.
    StationHooks& hooks() { return *m_hooks; }
    // The whole-file CRC of the next offer, read off the event loop.
    OfferCrc& offerCrc() { return *m_offerCrc; }

    // Program-wide records.
    Frame CurrentFrame;
    TransferState Transfer;
    TransferState SavedTransfer;
    LinkState link;
    ProtocolState proto;
    CommProps CurrentCommProps;
    FileSelection fileSelection;
    // Whole-file CRCs of offered files, so that an offer made again costs no reading.
    FileCrcCache fileCrcs;
    // The call in progress; empty between calls. Shared with the user's Sessions list.
    std::shared_ptr<Connection> LinkSession;

    // Periods of the timers and the two waiting limits.
    qint16 LineTimerInterval = 100;
    qint16 FrameTimerInterval = 100;
    qint16 TickInterval = 1000;
    static constexpr int InactivityTimerInterval = 10000;
    static constexpr int ConfirmTimeout = 10000;
    static constexpr int InactivityLimit = 60000;

    // Runs an entry point (a timer routine, the port event, a step between ticks): whatever it
    // fails with is reported under where's name and stops there.
    void guard(const char* where, const std::function<void()>& routine);

private:
    void attachTimerRoutines();

    QString m_programFolder;
    std::unique_ptr<TimerService> m_timers;
    std::unique_ptr<Dialogs> m_dialogs;
    std::unique_ptr<TerminalView> m_terminal;
    std::unique_ptr<TrayView> m_tray;
    std::unique_ptr<UsersWindowView> m_usersWindow;
    std::unique_ptr<SerialControl> m_serial;
    std::unique_ptr<CodePage> m_codePage;

    // Before the automation object: it outlives everything that raises an event.
    std::unique_ptr<CallStatistics> m_statistics;
    std::unique_ptr<RodiZudedi> m_rodi;
    std::unique_ptr<SettingsFile> m_settings;
    std::unique_ptr<Sheduler> m_sheduler;
    std::unique_ptr<clsTimer> m_lineTimer;
    std::unique_ptr<clsTimer> m_frameTimer;
    std::unique_ptr<clsTimer> m_tickTimer;
    std::unique_ptr<clsTimer> m_inactivityTimer;
    std::unique_ptr<UserData> m_userData;

    std::unique_ptr<LinkMode> m_linkMode;
    std::unique_ptr<FrameEngine> m_frameEngine;
    std::unique_ptr<FileStreams> m_fileStreams;
    std::unique_ptr<PortEvents> m_portEvents;
    std::unique_ptr<PortSettings> m_portSettings;
    std::unique_ptr<LineLayer> m_lineLayer;
    std::unique_ptr<ServerSession> m_serverSession;
    std::unique_ptr<ServerFiles> m_serverFiles;
    std::unique_ptr<ServerAdmin> m_serverAdmin;
    std::unique_ptr<ClientExchange> m_clientExchange;
    std::unique_ptr<Dialer> m_dialer;
    std::unique_ptr<Startup> m_startup;
    std::unique_ptr<StationHooks> m_hooks;
    std::unique_ptr<OfferCrc> m_offerCrc;
};

}  // namespace nelk
