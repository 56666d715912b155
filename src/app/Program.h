#pragma once

#include <QObject>
#include <QStringList>

#include <memory>

class QLocalServer;
class QSocketNotifier;

namespace nelk {

class Desktop;
class Station;
class DBusExport;

// The running nelk program: one Station in the program folder, started from the command line,
// ended by RodiZudedi.Terminate, the tray menu's "Выход", SIGTERM or SIGINT, all the same way;
// SIGHUP reloads the task list, the users and the reporting, scheduler and log settings.
class Program : public QObject {
    Q_OBJECT
public:
    Program();
    ~Program() override;

    // Runs until the program ends; the result is the exit code.
    int run(const QStringList& arguments);

    // True when a desktop is there to show a tray icon and windows.
    static bool hasDesktop();

private:
    bool watchSignals();
    void onSignal();
    // Puts the automation objects on the session bus; false when another program owns the
    // service name. Without a (local) session bus the program runs without automation.
    bool startAutomation();
    // One program per program folder: an exclusive lock on its "nelk.lock", held until exit.
    bool lockProgramFolder(const QString& folder);
    // A second copy started with the same folder asks this one to show itself.
    void listenForSecondCopies(const QString& folder);
    // This is the second copy: asks the first to show itself; false when it could not be reached.
    bool raiseFirstCopy(const QString& folder);
    // On stderr, and in a message box on a desktop.
    void tellUser(const QString& text);
    // Headless, reports and error events also go to stderr, for a service manager's journal.
    void startupFailure(const QString& en, const QString& ru);
    void reportOnStderr();

    std::unique_ptr<Desktop> m_desktop;  // outlives the Station, whose views it made
    std::unique_ptr<Station> m_station;
    std::unique_ptr<DBusExport> m_automation;  // ends before the Station it exports
    int m_signalPipe[2] = {-1, -1};
    int m_folderLock = -1;
    // The end was asked for (SIGTERM, Terminate) while the start-up still ran, perhaps under a
    // message box's own event loop: the main loop must not start after it.
    bool m_quitAsked = false;
    QSocketNotifier* m_signalNotifier = nullptr;
    QLocalServer* m_raiseServer = nullptr;
};

}  // namespace nelk
