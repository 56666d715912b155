#pragma once

#include "link/Station.h"

#include <memory>

namespace nelk {

class UsersWindowHost;

// The desktop face of one Station: the real dialogs, the tray entry and the windows. Made
// before the Station (its views are the Station's services), attached once the Station exists.
class Desktop {
public:
    // True when a GUI runs on a real display (not the offscreen platform a test or a failed
    // display falls back to).
    static bool available();

    // Tests hand in scripted dialogs; the program gets the real ones.
    explicit Desktop(std::unique_ptr<Dialogs> dialogs = nullptr);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // The services of the Station this desktop shows; taken once, before the Station is made.
    StationServices services();
    // Gives the windows their Station and the tray menu its handlers; before the start-up runs.
    void attach(Station& station);

    // The tray menu's window items.
    void showSettings();
    void showUsersWindow();
    void showTerminal();

private:
    Station* m_st = nullptr;
    std::unique_ptr<Dialogs> m_dialogs;
    // Owned by the Station as its usersWindow view.
    UsersWindowHost* m_usersWindow = nullptr;
};

}  // namespace nelk
