#include "ui/Desktop.h"

#include "station/Startup.h"
#include "ui/GuiDialogs.h"
#include "ui/TrayIcon.h"
#include "ui/frmMenu.h"
#include "ui/frmProperties.h"
#include "ui/frmTerminal.h"
#include "ui/frmUsers.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QSystemTrayIcon>
#include <QTextStream>
#include <QTimer>
#include <QTranslator>

namespace nelk {

bool Desktop::available()
{
    // A plain QCoreApplication fails the cast, and the offscreen platform has no visible windows.
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr
           && QGuiApplication::platformName() != QLatin1String("offscreen");
}

Desktop::Desktop() : Desktop(std::make_unique<GuiDialogs>(), QSystemTrayIcon::isSystemTrayAvailable())
{
    m_guiDialogs = static_cast<GuiDialogs*>(m_dialogs.get());
}

Desktop::Desktop(std::unique_ptr<Dialogs> dialogs, bool trayHost)
    : m_dialogs(std::move(dialogs)), m_qtTexts(std::make_unique<QTranslator>()), m_trayHost(trayHost)
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    // The station lives in the tray: closing its last window or message box must not end it.
    // Only the tray's "Выход", Terminate or a signal do.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QGuiApplication::setWindowIcon(TrayIcon::image(0));
    // The interface speaks Russian, so Qt's own texts (standard buttons, the file dialog) do too.
    if (m_qtTexts->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(m_qtTexts.get());
}

Desktop::~Desktop() = default;

StationServices Desktop::services()
{
    StationServices services;
    // Moved out, so a second call would hand over null dialogs.
    services.dialogs = std::move(m_dialogs);
    auto tray = std::make_unique<TrayIcon>(m_trayHost);
    m_tray = tray.get();
    services.tray = std::move(tray);
    auto terminal = std::make_unique<frmTerminal>();
    m_terminal = terminal.get();
    services.terminal = std::move(terminal);
    auto users = std::make_unique<UsersWindowHost>();
    m_usersWindow = users.get();
    services.usersWindow = std::move(users);
    return services;
}

void Desktop::attach(Station& station)
{
    m_st = &station;
    // A box without a title of its own bears the application's ("NELK office"), as the
    // program's own questions do.
    if (m_guiDialogs)
        m_guiDialogs->setDefaultTitle([this] { return m_st->startup().applicationTitle(); });
    Startup::MenuWindows& windows = station.startup().windows();
    windows.showSettings = [this] { showSettings(); };
    windows.showUsers = [this] { showUsersWindow(); };
    windows.showTerminal = [this] { showTerminal(); };
    windows.closeWindows = [this] {
        if (m_usersWindow)
            m_usersWindow->closeForShutdown();
    };
    if (m_terminal)
        m_terminal->attach(station);
    if (m_tray) {
        m_tray->attach(station);
        if (!m_tray->entry()) {
            // Without a tray host an icon would never show: the program shows a window instead.
            QTextStream(stderr) << "NELK: no system tray on this desktop, showing the program's window instead"
                                << Qt::endl;
            m_menuWindow = std::make_unique<frmMenu>(*m_tray);
            // Once the start-up has run: the window bears the application's title.
            QTimer::singleShot(0, m_menuWindow.get(), [this] {
                m_menuWindow->setWindowTitle(m_st->startup().applicationTitle());
                m_menuWindow->showWindow();
            });
        }
    }
}

void Desktop::raise()
{
    if (m_menuWindow)
        m_menuWindow->showWindow();
    else
        showTerminal();
}

void Desktop::showSettings()
{
    frmProperties dialog(*m_st);
    // A failed load shows nothing; otherwise exec() blocks until the dialog closes.
    if (dialog.load())
        dialog.exec();
}

void Desktop::showUsersWindow()
{
    if (m_st && m_usersWindow)
        m_usersWindow->open(*m_st);
}

void Desktop::showTerminal()
{
    if (m_terminal)
        m_terminal->showWindow();
}

}  // namespace nelk
