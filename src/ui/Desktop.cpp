#include "ui/Desktop.h"

#include "link/Startup.h"
#include "ui/GuiDialogs.h"

#include <QApplication>

namespace nelk {

bool Desktop::available()
{
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr
           && QGuiApplication::platformName() != QLatin1String("offscreen");
}

Desktop::Desktop(std::unique_ptr<Dialogs> dialogs) : m_dialogs(std::move(dialogs))
{
    if (!m_dialogs)
        m_dialogs = std::make_unique<GuiDialogs>();
}

Desktop::~Desktop() = default;

StationServices Desktop::services()
{
    StationServices services;
    services.dialogs = std::move(m_dialogs);
    // The Users window, when it exists, is the Station's usersWindow view: made here, given
    // its Station in attach(), opened by showUsersWindow().
    return services;
}

void Desktop::attach(Station& station)
{
    m_st = &station;
    Startup::MenuWindows& windows = station.startup().windows();
    windows.showSettings = [this] { showSettings(); };
    windows.showUsers = [this] { showUsersWindow(); };
    windows.showTerminal = [this] { showTerminal(); };
}

void Desktop::showSettings() {}

// "Пользователи" opens the Users window here.
void Desktop::showUsersWindow() {}

void Desktop::showTerminal() {}

}  // namespace nelk
