#pragma once

#include "link/Station.h"

#include <memory>

class QTranslator;

namespace nelk {

class TrayIcon;
class GuiDialogs;
class frmMenu;
class frmTerminal;
class UsersWindowHost;

// The desktop face of one Station: the real dialogs, the tray entry and the windows. Made
// before the Station (its views are the Station's services), attached once the Station exists.
class Desktop {
public:
    // True when a GUI runs on a real display (not the offscreen platform a test or a failed
    // display falls back to).
    static bool available();

    // The real dialogs, and the tray entry when a tray host is there.
    Desktop();
    // Tests hand in scripted dialogs and say whether the tray entry is made.
    Desktop(std::unique_ptr<Dialogs> dialogs, bool trayHost);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // The services of the Station this desktop shows; taken once, before the Station is made.
    StationServices services();
    // Gives the windows their Station and the tray menu its handlers; before the start-up runs.
    void attach(Station& station);

    TrayIcon& tray() { return *m_tray; }
    frmTerminal& terminal() { return *m_terminal; }
    // The window with the tray's items, where no tray host is; null otherwise.
    frmMenu* menuWindow() const { return m_menuWindow.get(); }

    // A second copy of the program asked this one to show itself: the window with the tray's
    // items where there is no tray, else the Terminal.
    void raise();

    // The tray menu's window items.
    void showSettings();
    void showUsersWindow();
    void showTerminal();

private:
    Station* m_st = nullptr;
    // The Station owns its views; these point into it.
    TrayIcon* m_tray = nullptr;
    frmTerminal* m_terminal = nullptr;
    UsersWindowHost* m_usersWindow = nullptr;
    std::unique_ptr<Dialogs> m_dialogs;
    GuiDialogs* m_guiDialogs = nullptr;  // the real dialogs, once the Station owns them
    std::unique_ptr<QTranslator> m_qtTexts;
    std::unique_ptr<frmMenu> m_menuWindow;
    bool m_trayHost = false;
};

}  // namespace nelk
