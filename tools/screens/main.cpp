// Takes the screenshots of the desktop side: two stations in one process, the calling one shown
// on the desktop (tray entry, settings dialog, Terminal window during a call), the other
// answering over the virtual modem. Run under a display, normally by scripts/screenshots.
#include "automation/RodiZudedi.h"
#include "link/PortEvents.h"
#include "link/SettingsFile.h"
#include "station/Startup.h"
#include "link/Station.h"
#include "link/TransferState.h"
#include "link/clsTimer.h"
#include "platform/Dialogs.h"
#include "platform/RoutedSerialControl.h"
#include "platform/VirtualModem.h"
#include "store/User.h"
#include "store/UserData.h"
#include "store/Users.h"
#include "ui/Desktop.h"
#include "ui/TrayIcon.h"
#include "ui/frmProperties.h"
#include "ui/frmTerminal.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTemporaryDir>
#include <QKeyEvent>
#include <QListWidget>
#include <QTextStream>

#include <cstdio>
#include <cstring>
#include <functional>

using namespace nelk;

namespace {

// Messages go to stderr, and Qt::endl flushes each one as it is written, so progress stays visible
// during the long waits further down.
void say(const QString& text)
{
    QTextStream(stderr) << "nelk-screens: " << text << Qt::endl;
}

// Types text into a widget as keys would, then Enter.
void typeLine(QWidget* widget, const QString& text)
{
    // Each character goes out as a press without a release, under Key_unknown, so the receiving
    // widget has to work from the event's text and not its key code. sendEvent delivers at once,
    // so by the time this function returns the widget has been given the whole line.
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
    }
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QApplication::sendEvent(widget, &enter);
}

// Lets the event loop run until done() holds or the time is up.
bool waitUntil(const std::function<bool()>& done, int ms)
{
    QDeadlineTimer deadline(ms);
    // The condition is tested before the clock. One that already holds succeeds even with ms at 0,
    // and one that comes true during the last round of events still counts as success.
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        // The 50 ms limit bounds a round when events keep arriving, so the condition and the
        // deadline are looked at again regularly.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// Runs the event loop for the full time, since its condition never holds. Unlike a plain sleep,
// this lets windows paint and timers fire before a picture is taken.
void settle(int ms)
{
    waitUntil([] { return false; }, ms);
}

// Gives both stations the same settings apart from the listening address. It is called for each of
// them before its StartUp().
void configure(Station& st, const QString& listen)
{
    SettingsFile& ini = st.settings();
    const QString nelk = QStringLiteral("NELK");
    ini.WriteSetting(nelk, QStringLiteral("Ports"), QStringLiteral("Com1"), QStringLiteral("virtual"));
    ini.WriteSetting(nelk, QStringLiteral("VirtualModem"), QStringLiteral("Listen"), listen);
    // Slow enough for a transfer to be caught half-way.
    ini.WriteSetting(nelk, QStringLiteral("VirtualModem"), QStringLiteral("Speed"), QStringLiteral("19200"));
    ini.WriteSetting(nelk, QStringLiteral("Messages"), QStringLiteral("EnabledMessages"), QStringLiteral("False"));
    ini.WriteSetting(nelk, QStringLiteral("Properties"), QStringLiteral("Dialling"), QStringLiteral("T"));
    ini.WriteSetting(nelk, QStringLiteral("Properties"), QStringLiteral("CountTryOut"), QStringLiteral("3"));
    ini.WriteSetting(nelk, QStringLiteral("Properties"), QStringLiteral("CountInDial"), QStringLiteral("2"));
    ini.WriteSetting(nelk, QStringLiteral("Properties"), QStringLiteral("CarrierDetectTimeout"), QStringLiteral("60"));
    ini.WriteSetting(nelk, QStringLiteral("Properties"), QStringLiteral("SpeakerVolLevel"), QStringLiteral("2"));
}

// Creates the file or overwrites an existing one with the letters A to Z repeated, so byte 26 is
// an A again. The folder must already exist: QFile does not create it, and a file that cannot be
// opened is skipped silently.
void putFile(const QString& path, int size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return;
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes.append(char('A' + i % 26));
    f.write(bytes);
}

// A null pixmap counts as a failure just like an unwritable path. The result feeds the exit code
// of main().
bool save(const QPixmap& shot, const QString& path)
{
    const bool ok = !shot.isNull() && shot.save(path, "PNG");
    say((ok ? QStringLiteral("wrote ") : QStringLiteral("could not write ")) + path);
    return ok;
}

// A window as a desktop would frame it: Xvfb runs no window manager, so the caption is drawn here.
QPixmap framed(QWidget& window)
{
    const QPixmap inside = window.grab();
    const int bar = 26;
    // Leaves one pixel of frame at the left, right and bottom, and 26 for the caption on top: a
    // 400 by 300 window gives a picture of 402 by 327. The fill colour serves as both caption bar
    // and border.
    QPixmap shot(inside.width() + 2, inside.height() + bar + 1);
    shot.fill(QColor(0x2c, 0x43, 0x58));
    QPainter painter(&shot);
    QFont font = window.font();
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(10, 0, shot.width() - 20, bar), Qt::AlignVCenter | Qt::AlignLeft, window.windowTitle());
    painter.drawPixmap(1, bar, inside);
    // Painting is ended explicitly so that the pixmap is complete and no longer in use by a
    // painter when it is returned.
    painter.end();
    return shot;
}

// Copies what the screen shows, not one widget, so the tray icon and the menu beside it can land
// in the same picture.
QPixmap screenArea(const QRect& area)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
}

}  // namespace

int main(int argc, char** argv)
{
    // Answered before the application starts: no display is needed, no folder is made.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs("usage: nelk-screens [FOLDER]\n"
                   "       nelk-screens --help | --version\n"
                   "  Takes the screenshots of the desktop side into FOLDER (default docs/screenshots).\n"
                   "  Needs a display; scripts/screenshots runs it on Xvfb.\n",
                   stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        // NELK_VERSION_TEXT must expand to a string literal, because it is joined to its
        // neighbours at compile time.
        std::fputs("nelk-screens " NELK_VERSION_TEXT "\n", stdout);
        return 0;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("nelk"));
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots");
    QDir().mkpath(out);
    if (!Desktop::available()) {
        say(QStringLiteral("no display"));
        return 1;
    }

    // Both folders are declared ahead of the stations, so they are destroyed after them and still
    // exist while the stations shut down. They are then deleted, on the early error return too.
    QTemporaryDir serverDir;
    QTemporaryDir clientDir;
    // The answering station: headless, as on a server.
    Station server(serverDir.path());
    // Port 0 asks for any free port. The number to call is read back through listenPort() below
    // and written into the client's phonebook.
    configure(server, QStringLiteral("127.0.0.1:0"));
    server.portEvents().setEnabled(true);
    const auto* routed = dynamic_cast<const RoutedSerialControl*>(&server.serial());
    const quint16 serverLine = routed && routed->virtualModem() ? routed->virtualModem()->listenPort() : 0;
    server.userData().Add(1, QStringLiteral("alpha"), QStringLiteral("secret"), QString(), QStringLiteral("200"));
    server.userData().SaveUsers();

    // The calling station, shown on this desktop; its dialogs are scripted so nothing waits for a click.
    const bool trayHost = QSystemTrayIcon::isSystemTrayAvailable();
    auto scripted = std::make_unique<ScriptedDialogs>();
    // Ownership moves into the desktop on the next line. This plain pointer is kept so that an
    // answer can be queued later, before the file is fetched.
    ScriptedDialogs* dialogs = scripted.get();
    Desktop desktop(std::move(scripted), trayHost);
    // The client is built on the desktop's services, so the desktop has to exist first; attach()
    // then makes the link in the other direction.
    Station client(clientDir.path(), desktop.services());
    desktop.attach(client);
    configure(client, QStringLiteral("127.0.0.1:0"));
    client.settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Phonebook"), QStringLiteral("100"),
                                   QStringLiteral("127.0.0.1:%1").arg(serverLine));
    client.userData().Add(1, QStringLiteral("alpha"), QStringLiteral("secret"), QString(), QStringLiteral("100"));
    client.userData().Add(2, QStringLiteral("filial-2"), QStringLiteral("secret"), QString(), QStringLiteral("300"));
    client.userData().SaveUsers();

    server.startup().StartUp();
    // The current user has to be assigned before the OutBox files are made, because their path is
    // taken from currentUserPeek().
    server.userData().AssignCurrentUser(1, QString(), true);
    client.startup().StartUp();
    client.userData().AssignCurrentUser(1, QString(), true);
    putFile(server.userData().currentUserPeek()->UserFolderFullPath() + QStringLiteral("/OutBox/PRICES.DBF"), 60000);
    putFile(server.userData().currentUserPeek()->UserFolderFullPath() + QStringLiteral("/OutBox/REPORT.TXT"), 1800);
    say(trayHost ? QStringLiteral("tray host present") : QStringLiteral("no tray host: the windows alone"));
    // Shots are combined with &=, which still runs the right-hand side after a failure. One bad
    // picture therefore does not stop the later ones, but it does make the exit code 1.
    bool ok = true;

    // The tray entry with its menu open.
    TrayIcon& tray = desktop.tray();
    settle(1500);
    if (tray.entry()) {
        const QRect icon = tray.entry()->geometry();
        tray.menu().popup(icon.isValid() ? icon.bottomLeft() + QPoint(0, 4) : QPoint(40, 40));
        settle(500);
        // The position is read only after the menu has been shown, since a popup may be shifted to
        // fit the screen.
        QRect area = tray.menu().geometry();
        if (icon.isValid())
            area = area.united(icon);
        // Adds a margin of 24 pixels and cuts off whatever falls outside the screen: an area
        // starting at x = 10 would begin at -14 and is clipped to 0.
        ok &= save(screenArea(area.adjusted(-24, -24, 24, 24).intersected(QGuiApplication::primaryScreen()->geometry())),
                   out + QStringLiteral("/tray-menu.png"));
        tray.menu().close();
    } else {
        tray.menu().popup(QPoint(20, 20));
        settle(500);
        ok &= save(tray.menu().grab(), out + QStringLiteral("/tray-menu.png"));
        tray.menu().close();
    }

    // The connection settings dialog, both tabs.
    {
        frmProperties dialog(client);
        if (dialog.load()) {
            dialog.move(60, 60);
            dialog.show();
            settle(400);
            ok &= save(framed(dialog), out + QStringLiteral("/settings-port.png"));
            // The tab bar is looked up by object name, so the name here must match the one the
            // dialog sets.
            dialog.findChild<QTabBar*>(QStringLiteral("tabSettings"))->setCurrentIndex(1);
            settle(300);
            ok &= save(framed(dialog), out + QStringLiteral("/settings-link.png"));
            dialog.reject();
        }
    }

    // The Terminal window during a call: dialled by its button, a command typed, a file fetched.
    frmTerminal& term = desktop.terminal();
    term.move(40, 40);
    desktop.showTerminal();
    auto* text = term.findChild<QPlainTextEdit*>(QStringLiteral("txtTerm"));
    for (const char* name : {"Check2", "Check3"}) {
        auto* box = term.findChild<QCheckBox*>(QLatin1String(name));
        // click() toggles the box and emits clicked as a user's click would, so it is used only on
        // a box that is checked.
        if (box->isChecked())
            box->click();
    }
    term.findChild<QPushButton*>(QStringLiteral("Command3"))->click();
    // Everything after this needs the call, so a failed logon ends the run here instead of just
    // clearing ok.
    if (!waitUntil([&] { return client.proto.LoggedOn; }, 20000)) {
        say(QStringLiteral("the call did not come up"));
        return 1;
    }
    // Earlier prompts are still in the text, so the end of the listing is recognised by the count
    // going up, for example from 1 to 2.
    const int prompts = term.text().count(QStringLiteral("COMMAND:"));
    typeLine(text, QStringLiteral("dir"));
    waitUntil([&] { return term.text().count(QStringLiteral("COMMAND:")) > prompts; }, 10000);
    settle(300);
    ok &= save(framed(term), out + QStringLiteral("/terminal-call.png"));

    // The answer must be queued before the click, because click() runs the connected slots at once
    // and the file name may be asked for there.
    dialogs->inputAnswers.push_back(QStringLiteral("PRICES.DBF"));
    term.findChild<QPushButton*>(QStringLiteral("Command5"))->click();
    // At ten bits a byte, 19200 bits a second carry 1920 bytes, so 60000 bytes need about 31
    // seconds and 40 percent about 12.5, which fits into the 30 allowed.
    if (waitUntil([&] { return client.FrameTimer().isRunning() && client.Transfer.Percent >= 40; }, 30000)) {
        settle(100);
        ok &= save(framed(term), out + QStringLiteral("/terminal-transfer.png"));
    } else {
        say(QStringLiteral("no transfer to show"));
        ok = false;
    }
    // Lets the transfer finish before the port is stopped below.
    waitUntil([&] { return !client.FrameTimer().isRunning(); }, 60000);

    client.rodi().StopPort();
    // Both ends have to see the carrier drop before the window is closed and the Users window is
    // opened.
    waitUntil([&] { return !client.serial().cdHolding() && !server.serial().cdHolding(); }, 10000);
    term.close();

    // The Users window after the call: alpha's OutBox, the session just made and an earlier one.
    {
        const QString alpha = client.userData().Users()->GetUserFromName(QStringLiteral("alpha"))->UserFolderFullPath();
        putFile(alpha + QStringLiteral("/OutBox/ORDERS.DBF"), 4200);
        putFile(alpha + QStringLiteral("/OutBox/INVOICE.TXT"), 900);
        const QString earlier = QStringLiteral("2026.12.21 174510");
        // putFile() makes no folders, so the session folder is created first, under the same name
        // in InBox and Sent.
        QDir().mkpath(alpha + QStringLiteral("/InBox/") + earlier);
        QDir().mkpath(alpha + QStringLiteral("/Sent/") + earlier);
        putFile(alpha + QStringLiteral("/InBox/") + earlier + QStringLiteral("/STOCK.DBF"), 3000);
        putFile(alpha + QStringLiteral("/Sent/") + earlier + QStringLiteral("/ORDERS_1.DBF"), 2500);
        desktop.showUsersWindow();
        QWidget* users = nullptr;
        // The window is found among the application's top-level widgets by its object name, which
        // works only after showUsersWindow() has created it.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("frmUsers"))
                users = w;
        if (users) {
            users->move(40, 40);
            auto* sessions = users->findChild<QListWidget*>(QStringLiteral("Sessions"));
            sessions->selectAll();
            settle(400);
            ok &= save(framed(*users), out + QStringLiteral("/users.png"));
            users->close();
        } else {
            say(QStringLiteral("no Users window"));
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
