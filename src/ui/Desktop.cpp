#include "ui/Desktop.h"

#include "link/Startup.h"
#include "ui/GuiDialogs.h"
#include "ui/UsersWindow.h"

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
    auto users = std::make_unique<UsersWindowHost>();
    m_usersWindow = users.get();
    services.usersWindow = std::move(users);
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

void Desktop::showUsersWindow()
{
    if (m_st && m_usersWindow)
        m_usersWindow->open(*m_st);
}

void Desktop::showTerminal() {}

}  // namespace nelk
