#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>

namespace nelk {

class Station;

// The program's life: the command line, the start-up sequence, the install mode, the tray
// menu's handlers and the delayed end after RodiZudedi.Terminate.
class Startup {
public:
    // Exit codes of the program.
    enum ExitCode : int { ExitOk = 0, ExitInstallFailed = 1, ExitUsage = 2, ExitFolderInUse = 3 };

    explicit Startup(Station& station);
    ~Startup();
    Startup(const Startup&) = delete;
    Startup& operator=(const Startup&) = delete;

    // The form load: "" or "-Embedding" (exactly, blanks around it allowed) start normally
    // and return true; anything else goes to the install mode, which leaves exitCode() set
    // and returns false: the program ends at once.
    bool FormLoad(const QString& commandLine);
    // True for the command lines that start the program rather than the install mode.
    static bool startsNormally(const QString& commandLine);
    void StartUp();
    void InstallMode(const QString& commandLine);
    QString CopyFile(const QString& source, const QString& destination, bool withSysFPath, const QString& nq);
    int exitCode() const { return m_exitCode; }

    // The end of RodiZudedi.Terminate, also reached by SIGTERM and SIGINT: writes the settings
    // back, saves the task list, releases the scheduler and the user database, removes the
    // tray icon, stops the four timers and starts Timer1, whose third tick ends the program
    // through the quit routine. A second call while the end is pending does nothing.
    void Shutdown();
    // SIGHUP: reads TASKS.ini, the users and the [Sheduler], [Log] and [Messages] settings
    // again, with a status event saying so. Never under a call: it waits for the call to end.
    void Reload();
    // The last step of the end: sets ShutdownPending and starts Timer1 (1 ms); its third
    // tick ends the program. Called again while pending, it does nothing.
    void BeginDelayedEnd();
    bool ShutdownPending() const { return m_shutdownPending; }
    // What ends the program (default: QCoreApplication::exit with ExitOk).
    void setQuitRoutine(std::function<void()> quit) { m_quit = std::move(quit); }

    // A failure of the program's own start (the automation bus, the signals) written to
    // comm.log as an error line; the log is set up from NELK.ini first if need be.
    void logStartupFailure(const QString& en, const QString& ru);
    // [Properties] PortRetry: seconds between tries to open a port that should be open and
    // is not (30 by default; 0 never tries again).
    int portRetrySeconds();
    // One look of the port watch: reports the first failure to keep the port open and the
    // recovery, not every try; opens the port again when it is due. Runs every PortRetry
    // seconds from the start-up on.
    void WatchPort(bool tryNow);

    // The application title (AppTitle, "NELK" when none is set).
    QString applicationTitle() const { return m_applicationTitle; }
    // The folder the install mode copies the automation service's activation file into:
    // the session bus's service folder of this user.
    static QString systemFolder();
    // The two companion files of the install mode.
    static QString addinLibraryName() { return QStringLiteral("libcourel.so"); }
    static QString serviceFileName() { return QStringLiteral("org.nelk.NELK.service"); }
    // Where the install mode looks, in order, for a companion file the users' root folder
    // lacks (where the build or an install put it); none by default.
    void setCompanionFolders(const QString& fileName, QStringList folders);

    // Tray mouse messages (513 left button down, 517 right button up open the menu); one that
    // arrives while an earlier one is still being handled is ignored.
    void TrayMouseMessage(int message);
    // Menu items.
    void mAbout();
    void mEnabledDisabled();
    void mSettings();
    void mUsers();
    void mDebug();
    void mExit();

    // What the desktop side fills in; empty, the items do nothing.
    struct MenuWindows {
        std::function<void()> popMenu;       // shows mnuPopMenu (modal until an item is chosen)
        std::function<void()> showSettings;  // the connection settings dialog
        std::function<void()> showUsers;     // the Users window
        std::function<void()> showTerminal;  // the Terminal window
        std::function<void()> showAbout;     // the About box; empty: a message box
        // The end of the program closes the open windows first, before the settings are written
        // (a window may hold a setting of its own for as long as it is open).
        std::function<void()> closeWindows;
    };
    MenuWindows& windows() { return m_windows; }

private:
    void onTimer1();
    void guard(const char* where, const std::function<void()>& handler);
    QString usersRootFolder();
    QString companionSource(const QString& fileName);

    Station& m_st;
    QString m_applicationTitle;
    int m_exitCode = ExitOk;
    bool m_shutdownPending = false;
    int m_timer1Ticks = 0;
    int m_timer1 = 0;
    int m_reloadTimer = 0;  // a reload waiting for the call to end
    int m_portWatch = 0;
    bool m_portDown = false;  // the port should be open and is not; reported
    // Steps 2 to 6 of the start-up: the reporting switches, the users, the scheduler and its
    // tasks, the log.
    void readSettingsAndLists();
    // [Log]: the switch and the rotation.
    void configureLog();
    bool m_inMouseMessage = false;
    MenuWindows m_windows;
    QHash<QString, QStringList> m_companionFolders;
    std::function<void()> m_quit;
};

}  // namespace nelk
