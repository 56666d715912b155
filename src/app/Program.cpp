#include "app/Program.h"

#include "automation/RodiZudedi.h"
#include "automation/dbus/DBusExport.h"
#include "link/PortEvents.h"
#include "link/Station.h"
#include "platform/RoutedSerialControl.h"
#include "platform/RunTimeError.h"
#include "platform/VirtualModem.h"
#include "station/Startup.h"
#include "store/Status.h"
#include "ui/Desktop.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace nelk {

namespace {

// The write end of the program's self-pipe. A signal handler can reach nothing but a global,
// and only async-signal-safe calls: so this one int, set before the handlers are installed,
// is all it gets; the pipe, its notifier and the way out belong to the Program object.
int g_signalWriteFd = -1;

extern "C" void onTerminateSignal(int signal)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    if (g_signalWriteFd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(g_signalWriteFd, &byte, 1);
    }
    errno = saved;
}

// The port as the start-up line reports it, so that a journal shows whether the station can
// take calls, and on which line the virtual modem listens (its port may have been chosen by
// the system: "Listen = host:0").
QString portState(Station& st)
{
    SerialControl& serial = st.serial();
    QString text = QStringLiteral("port %1 %2").arg(serial.commPort()).arg(serial.portOpen() ? "open" : "closed");
    if (!serial.portOpen() && st.portEvents().portWanted()) {
        const int seconds = st.startup().portRetrySeconds();
        text += seconds > 0 ? QStringLiteral(", trying again every %1 s").arg(seconds)
                            : QStringLiteral(", not tried again ([Properties] PortRetry=0)");
    }
    if (auto* routed = dynamic_cast<RoutedSerialControl*>(&serial)) {
        if (const VirtualModem* modem = routed->virtualModem(); modem && modem->lineTaken()) {
            const QHostAddress address = modem->listenAddress();
            const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                                     ? QStringLiteral("[%1]").arg(address.toString())
                                     : address.toString();
            text += QStringLiteral(", virtual modem listening on %1:%2").arg(host).arg(modem->listenPort());
        }
    }
    return text;
}

}  // namespace

Program::Program() = default;

Program::~Program()
{
    m_automation.reset();
    m_station.reset();  // before the folder's lock goes
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    g_signalWriteFd = -1;
    delete m_signalNotifier;
    for (int fd : m_signalPipe) {
        if (fd >= 0)
            ::close(fd);
    }
    if (m_folderLock >= 0)
        ::close(m_folderLock);
}

bool Program::hasDesktop()
{
    if (qEnvironmentVariable("QT_QPA_PLATFORM") == QLatin1String("offscreen"))
        return false;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

int Program::run(const QStringList& arguments)
{
    // A GUI on a real display gets the desktop: real dialogs, the tray entry, the windows.
    StationServices services;
    if (Desktop::available()) {
        m_desktop = std::make_unique<Desktop>();
        services = m_desktop->services();
    }
    const QString commandLine = arguments.join(QLatin1Char(' '));
    const QString folder = Station::defaultProgramFolder();
    if (Startup::startsNormally(commandLine) && !lockProgramFolder(folder)) {
        const bool raised = raiseFirstCopy(folder);
        tellUser(raised ? QStringLiteral("NELK уже работает с программной папкой %1; его окно показано.").arg(folder)
                        : QStringLiteral("NELK уже работает с программной папкой %1.").arg(folder));
        return Startup::ExitFolderInUse;
    }
    if (Startup::startsNormally(commandLine))
        listenForSecondCopies(folder);
    m_station = std::make_unique<Station>(folder, std::move(services));
    if (!m_desktop)
        reportOnStderr();
    if (m_desktop)
        m_desktop->attach(*m_station);
    Startup& startup = m_station->startup();
    startup.setQuitRoutine([this] {
        m_quitAsked = true;
        QCoreApplication::exit(Startup::ExitOk);
    });
    // The install mode's companion files: beside this program in the build tree, or where an
    // install put them relative to it (the folders come from the build).
    const QString here = QCoreApplication::applicationDirPath() + QLatin1Char('/');
    startup.setCompanionFolders(Startup::addinLibraryName(), {here + QStringLiteral(NELK_BUILD_ADDIN_DIR),
                                                              here + QStringLiteral(NELK_INSTALL_ADDIN_DIR)});
    startup.setCompanionFolders(Startup::serviceFileName(), {here + QStringLiteral(NELK_BUILD_SERVICE_DIR),
                                                             here + QStringLiteral(NELK_INSTALL_SERVICE_DIR)});
    // Watched before the start-up runs: a signal that arrives meanwhile waits in the pipe and
    // takes the normal way out as soon as the event loop runs.
    if (!watchSignals())
        startupFailure(QStringLiteral("SIGTERM, SIGINT and SIGHUP are not watched"),
                       QStringLiteral("Сигналы SIGTERM, SIGINT и SIGHUP не отслеживаются"));
    // The service name is claimed before anything starts, so a second program ends untouched.
    if (Startup::startsNormally(commandLine) && !startAutomation()) {
        tellUser(QStringLiteral("Другая программа NELK уже работает в этом сеансе (её имя на шине сеанса занято)."));
        return Startup::ExitInstallFailed;
    }
    if (!startup.FormLoad(commandLine))
        return startup.exitCode();
    if (m_quitAsked) {
        // An exit asked for before the main loop runs would be lost: it ends all loops running
        // then, and the main one is not yet among them.
        m_automation.reset();
        m_station.reset();
        return Startup::ExitOk;
    }
    QTextStream(stdout) << "NELK: started, program folder " << m_station->programFolder() << ", "
                        << portState(*m_station) << Qt::endl;
    const int code = QCoreApplication::exec();
    m_automation.reset();
    m_station.reset();
    return code;
}

namespace {

// The line a second copy of the program uses to reach the first: a local socket in the
// program folder, beside its lock.
QString raiseLine(const QString& folder)
{
    return folder + QStringLiteral("/nelk.raise");
}

}  // namespace

void Program::listenForSecondCopies(const QString& folder)
{
    // The folder's lock is held: a socket file left there is a dead program's.
    QLocalServer::removeServer(raiseLine(folder));
    m_raiseServer = new QLocalServer(this);
    m_raiseServer->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_raiseServer->listen(raiseLine(folder))) {
        startupFailure(QStringLiteral("a second copy cannot reach this one: ") + m_raiseServer->errorString(),
                       QStringLiteral("Вторая копия программы не сможет обратиться к этой: ")
                           + m_raiseServer->errorString());
        return;
    }
    connect(m_raiseServer, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* copy = m_raiseServer->nextPendingConnection()) {
            connect(copy, &QLocalSocket::disconnected, copy, &QObject::deleteLater);
            connect(copy, &QLocalSocket::readyRead, this, [this, copy] {
                if (!copy->readAll().contains("raise"))
                    return;
                QTextStream(stdout) << "NELK: a second copy was started; this one shows itself" << Qt::endl;
                if (m_desktop)
                    m_desktop->raise();
            });
        }
    });
}

bool Program::raiseFirstCopy(const QString& folder)
{
    QLocalSocket first;
    first.connectToServer(raiseLine(folder));
    if (!first.waitForConnected(2000))
        return false;
    first.write("raise\n");
    const bool sent = first.waitForBytesWritten(2000);
    first.disconnectFromServer();
    return sent;
}

void Program::tellUser(const QString& text)
{
    QTextStream(stderr) << "NELK: " << text << Qt::endl;
    if (!m_desktop)
        return;
    QMessageBox box(QMessageBox::Information, QStringLiteral("NELK"), text, QMessageBox::Ok);
    // A copy started by a script must end on its own: the box goes after a while unanswered.
    QTimer::singleShot(15000, &box, &QMessageBox::accept);
    box.exec();
}

bool Program::lockProgramFolder(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/nelk.lock"));
    m_folderLock = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_folderLock >= 0 && ::flock(m_folderLock, LOCK_EX | LOCK_NB) == 0)
        return true;
    const int error = errno;
    QTextStream err(stderr);
    if (error == EWOULDBLOCK)
        err << "NELK: the program folder " << folder << " is in use by another nelk program; this one ends" << Qt::endl;
    else
        err << "NELK: cannot lock the program folder " << folder << ": " << ::strerror(error) << Qt::endl;
    if (m_folderLock >= 0)
        ::close(m_folderLock);
    m_folderLock = -1;
    return false;
}

// A failure before or during the start-up: on stderr as always, and in comm.log too (the log
// is set up for it ahead of the rest of the start-up).
void Program::startupFailure(const QString& en, const QString& ru)
{
    QTextStream(stderr) << "NELK: " << en << Qt::endl;
    if (m_station)
        m_station->startup().logStartupFailure(en, ru);
}

void Program::reportOnStderr()
{
    const auto line = [](qint16 type, qint16 number, const QString& en, const QString& ru) {
        QTextStream(stderr) << "NELK: status " << type << " " << number << ": " << en.simplified() << " | "
                            << ru.simplified() << Qt::endl;
    };
    RodiZudedi& rodi = m_station->rodi();
    connect(&rodi, &RodiZudedi::reported, this, line);
    connect(&rodi, &RodiZudedi::statusEvent, this,
            [&rodi, line](qint16 type, qint16 number, const QString& en, const QString& ru) {
                if (type == StatusTypes::Error && !rodi.reporting())
                    line(type, number, en, ru);
            });
}

bool Program::startAutomation()
{
    QString why;
    if (DBusExport::onSystemBus()) {
        // The system service: a bus that is missing or a policy that refuses the name leaves
        // the station answering calls, only without automation.
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected()) {
            startupFailure(QStringLiteral("automation is off: no system bus"),
                           QStringLiteral("Автоматизация отключена: нет системной шины"));
            return true;
        }
        m_automation = std::make_unique<DBusExport>(*m_station, bus);
        if (!m_automation->start(DBusExport::serviceName(), &why)) {
            startupFailure(QStringLiteral("automation is off on the system bus: ") + why,
                           QStringLiteral("Автоматизация на системной шине отключена: ") + why);
            m_automation.reset();
        }
        return true;
    }
    if (!DBusExport::sessionBusAllowed(&why)) {
        startupFailure(QStringLiteral("automation is off: ") + why, QStringLiteral("Автоматизация отключена: ") + why);
        return true;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        startupFailure(QStringLiteral("automation is off: no session bus"),
                       QStringLiteral("Автоматизация отключена: нет шины сеанса"));
        return true;
    }
    m_automation = std::make_unique<DBusExport>(*m_station, bus);
    if (!m_automation->start(DBusExport::serviceName(), &why)) {
        // Another program runs under the name: this one ends without touching its folder.
        QTextStream(stderr) << "NELK: " << why << Qt::endl;
        m_automation.reset();
        return false;
    }
    return true;
}

bool Program::watchSignals()
{
    if (::pipe2(m_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    m_signalNotifier = new QSocketNotifier(m_signalPipe[0], QSocketNotifier::Read);
    connect(m_signalNotifier, &QSocketNotifier::activated, this, &Program::onSignal);
    g_signalWriteFd = m_signalPipe[1];
    struct sigaction action = {};
    action.sa_handler = onTerminateSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0
           && ::sigaction(SIGHUP, &action, nullptr) == 0;
}

void Program::onSignal()
{
    unsigned char bytes[16];
    bool end = false;
    bool reload = false;
    for (ssize_t n; (n = ::read(m_signalPipe[0], bytes, sizeof bytes)) > 0;) {
        for (ssize_t i = 0; i < n; ++i)
            (bytes[i] == SIGHUP ? reload : end) = true;
    }
    if (!end) {
        if (reload)
            m_station->startup().Reload();
        return;
    }
    try {
        m_station->rodi().Terminate();
    } catch (const RunTimeError& e) {
        QTextStream(stderr) << "NELK: shut-down: (" << e.number() << ") " << e.description() << Qt::endl;
        QCoreApplication::exit(Startup::ExitOk);
    } catch (...) {
        QCoreApplication::exit(Startup::ExitOk);
    }
}

}  // namespace nelk
