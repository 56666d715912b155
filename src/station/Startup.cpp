#include "station/Startup.h"

#include "automation/RodiZudedi.h"
#include "automation/Sheduler.h"
#include "automation/Tasks.h"
#include "link/FileStreams.h"
#include "link/LinkMode.h"
#include "link/PortEvents.h"
#include "link/PortSettings.h"
#include "link/SettingsFile.h"
#include "link/Station.h"
#include "link/clsTimer.h"
#include "platform/Dialogs.h"
#include "platform/RunTimeError.h"
#include "platform/Views.h"
#include "store/UserData.h"
#include "store/clsLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace nelk {

namespace {

const QString kNelk = QStringLiteral("NELK");
const QString kMessages = QStringLiteral("Messages");

QString boolText(bool on)
{
    return on ? QStringLiteral("True") : QStringLiteral("False");
}

// "True"/"False" in any letter case, or a number (0 False, anything else True). Text that is
// neither keeps the default instead of stopping the start-up.
bool readBoolean(const QString& text, bool fallback)
{
    const QString t = text.trimmed();
    if (t.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0)
        return true;
    if (t.compare(QLatin1String("False"), Qt::CaseInsensitive) == 0)
        return false;
    bool ok = false;
    const double n = t.toDouble(&ok);
    return ok ? n != 0.0 : fallback;
}

}  // namespace

void Startup::guard(const char* where, const std::function<void()>& handler)
{
    // Menu items and tray messages are entry points: a failure is reported and ends there.
    try {
        handler();
    } catch (const RunTimeError& e) {
        try {
            m_st.rodi().OptionalMsgBox(
                QStringLiteral("%1: (%2) %3").arg(QLatin1String(where)).arg(e.number()).arg(e.description()), QString(),
                StatusTypes::Error, 0, e.description());
        } catch (...) {
            // The report itself failed: nothing is left to tell it with.
        }
    } catch (const std::exception& e) {
        try {
            m_st.rodi().OptionalMsgBox(
                QStringLiteral("%1: %2").arg(QLatin1String(where), QString::fromLocal8Bit(e.what())), QString(),
                StatusTypes::Error, 0, QString::fromLocal8Bit(e.what()));
        } catch (...) {
            // The report itself failed: nothing is left to tell it with.
        }
    } catch (...) {
        // The report itself failed: nothing is left to tell it with.
    }
}

Startup::Startup(Station& station) : m_st(station) {}

Startup::~Startup()
{
    if (m_timer1)
        m_st.timers().stop(m_timer1);
    if (m_portWatch)
        m_st.timers().stop(m_portWatch);
}

void Startup::logStartupFailure(const QString& en, const QString& ru)
{
    try {
        configureLog();
        m_st.rodi().LogFile().WriteString(QVariantList{qint16(StatusTypes::Error), qint16(0), en, ru});
    } catch (...) {
        // The report itself failed: nothing is left to tell it with.
    }
}

int Startup::portRetrySeconds()
{
    constexpr int kDefaultSeconds = 30;
    bool numeric = false;
    const int seconds = m_st.settings()
                            .ReadSetting(kNelk, QStringLiteral("Properties"), QStringLiteral("PortRetry"))
                            .trimmed()
                            .toInt(&numeric);
    return numeric && seconds >= 0 ? std::min(seconds, 24 * 3600) : kDefaultSeconds;
}

void Startup::WatchPort(bool tryNow)
{
    SerialControl& port = m_st.serial();
    const qint16 number = port.commPort();
    if (!m_st.portEvents().portWanted() || m_shutdownPending) {
        m_portDown = false;  // closed on purpose
        return;
    }
    if (!port.portOpen() && tryNow && !m_st.link.ApplyingSettings) {
        // Quietly: the first failure was reported, the tries are not.
        try {
            port.setPortOpen(true);
        } catch (...) {
            try {
                if (port.portOpen())
                    port.setPortOpen(false);
            } catch (...) {
                // Closing on the way out; a port that will not close goes with the program.
            }
        }
        if (port.portOpen()) {
            // As at the start: the modem gets its settings again.
            m_st.portSettings().ApplyCommProps(m_st.CurrentCommProps);
            m_st.portEvents().RefreshTrayMenu();
            m_st.portEvents().SetTrayIcon(0);
        }
    }
    if (port.portOpen()) {
        if (m_portDown)
            m_st.rodi().RaiseEventChangeStatus(StatusTypes::Message, 0,
                                               QStringLiteral("PORT %1 OPEN AGAIN").arg(number),
                                               QStringLiteral("Порт %1 снова открыт").arg(number));
        m_portDown = false;
        return;
    }
    if (m_portDown)
        return;
    m_portDown = true;
    const int seconds = portRetrySeconds();
    if (seconds > 0)
        m_st.rodi().RaiseEventChangeStatus(
            StatusTypes::Error, 0, QStringLiteral("PORT %1 CLOSED: TRYING AGAIN EVERY %2 S").arg(number).arg(seconds),
            QStringLiteral("Порт %1 закрыт: повторная попытка каждые %2 с").arg(number).arg(seconds));
    else
        m_st.rodi().RaiseEventChangeStatus(
            StatusTypes::Error, 0, QStringLiteral("PORT %1 CLOSED: NOT TRIED AGAIN (PortRetry=0)").arg(number),
            QStringLiteral("Порт %1 закрыт: повторных попыток нет (PortRetry=0)").arg(number));
}

bool Startup::FormLoad(const QString& commandLine)
{
    m_st.link.BannerText = PortEvents::BuildBannerText();
    m_st.link.TooltipText = m_st.link.BannerText;
    if (!startsNormally(commandLine)) {
        InstallMode(commandLine.trimmed());
        return false;
    }
    StartUp();
    return true;
}

bool Startup::startsNormally(const QString& commandLine)
{
    const QString line = commandLine.trimmed();
    return line.isEmpty() || line == QLatin1String("-Embedding");
}

void Startup::StartUp()
{
    readSettingsAndLists();
    // What cut calls left of received files is kept only so long.
    m_st.fileStreams().SweepPartials();

    // 7. No OutBox files selected.
    m_st.fileSelection.Files.clear();
    m_st.fileSelection.CurrentFile = -1;

    // 8, 9. The port, then its settings; a port that could not be opened is tried again.
    m_st.portEvents().setEnabled(true);
    if (m_st.portSettings().ReadCommProps(m_st.CurrentCommProps, true))
        m_st.portSettings().ApplyCommProps(m_st.CurrentCommProps);
    WatchPort(false);
    if (const int seconds = portRetrySeconds(); seconds > 0 && !m_portWatch)
        m_portWatch = m_st.timers().startPeriodic(seconds * 1000,
                                                  [this] { m_st.guard("WatchPort", [this] { WatchPort(true); }); });

    // 10 to 13. The tray entry (the hidden main form needs no placing).
    m_st.portEvents().RefreshTrayMenu();
    m_st.tray().setToolTip(m_st.link.TooltipText.left(63));
    m_st.portEvents().SetTrayIcon(0);

    // 14. Nothing to offer yet.
    m_st.proto.GiveList = QStringList{QString()};

    // 15. The timer routines were attached when the Station was made.
    // 16 to 19.
    m_st.TickInterval = 1000;
    m_st.LineTimerInterval = 100;
    m_st.FrameTimerInterval = 100;
    m_st.InactivityTimer().start(Station::InactivityTimerInterval);
    m_st.proto.AutoExchange = true;
    m_st.TickTimer().start(m_st.TickInterval);
}

void Startup::Reload()
{
    m_st.settings().forget();
    if (m_reloadTimer) {
        m_st.timers().stop(m_reloadTimer);
        m_reloadTimer = 0;
    }
    guard("Reload", [&] {
        // Users and tasks change under a call only between calls: a transfer keeps its user.
        if (m_st.LinkSession || m_st.serial().cdHolding()) {
            m_reloadTimer = m_st.timers().startSingleShot(m_st.TickInterval, [this] {
                m_reloadTimer = 0;
                Reload();
            });
            return;
        }
        // Asked for by the operator: what is still wrong in TASKS.ini is said again.
        m_st.sheduler().tasks().forgetReports();
        readSettingsAndLists();
        m_st.portEvents().SetTrayIcon(0);
        m_st.rodi().RaiseEventChangeStatus(StatusTypes::Message, 0, QStringLiteral("RELOAD: TASKS, USERS, SETTINGS"),
                                           QStringLiteral("Перечитаны задачи, пользователи и настройки"));
    });
}

void Startup::readSettingsAndLists()
{
    SettingsFile& settings = m_st.settings();
    RodiZudedi& rodi = m_st.rodi();

    // 1. The global RodiZudedi exists with the Station; every report below goes through it.
    // 2, 3. Reporting switches and the title.
    rodi.setEnabledMessages(
        readBoolean(settings.ReadSetting(kNelk, kMessages, QStringLiteral("EnabledMessages")), true));
    rodi.setEnabledEvents(readBoolean(settings.ReadSetting(kNelk, kMessages, QStringLiteral("EnabledEvents")), true));
    rodi.setAppTitle(settings.ReadSetting(kNelk, kMessages, QStringLiteral("AppTitle")));
    m_applicationTitle = rodi.AppTitle();
    if (m_applicationTitle.isEmpty())
        m_applicationTitle = kNelk;

    // 6. The log comes before the users and the tasks: what fails in loading them must be in
    // comm.log too, not only on a screen.
    configureLog();

    // 4. The user database, and the user the client side worked for last time.
    UserData& users = m_st.userData();
    if (users.LoadUsers()) {
        bool numeric = false;
        const qint16 id = settings.ReadSetting(kNelk, QStringLiteral("Users"), QStringLiteral("CurrentUser"))
                              .trimmed()
                              .toShort(&numeric);
        if (numeric)
            users.AssignCurrentUser(id, QString(), true);
    }

    // 5. The scheduler: only the exact text "False" turns it off.
    Sheduler& sheduler = m_st.sheduler();
    sheduler.setEnabled(settings.ReadSetting(kNelk, QStringLiteral("Sheduler"), QStringLiteral("Enabled"))
                        != QLatin1String("False"));
    sheduler.tasks().Load();
}

void Startup::configureLog()
{
    SettingsFile& settings = m_st.settings();
    // Only the exact text "False" turns it off.
    clsLog& log = m_st.rodi().LogFile();
    log.setEnabled(settings.ReadSetting(kNelk, QStringLiteral("Log"), QStringLiteral("Enabled"))
                   != QLatin1String("False"));
    // Its rotation; a value that is not a number keeps the default.
    bool numeric = false;
    const qint64 maxSize =
        settings.ReadSetting(kNelk, QStringLiteral("Log"), QStringLiteral("MaxSize")).trimmed().toLongLong(&numeric);
    log.setMaxSize(numeric ? maxSize : clsLog::DefaultMaxSize);
    const int keep =
        settings.ReadSetting(kNelk, QStringLiteral("Log"), QStringLiteral("Keep")).trimmed().toInt(&numeric);
    log.setKeep(numeric ? keep : clsLog::DefaultKeep);
    const int keepDays =
        settings.ReadSetting(kNelk, QStringLiteral("Log"), QStringLiteral("KeepDays")).trimmed().toInt(&numeric);
    log.setKeepDays(numeric && keepDays >= 0 ? keepDays : clsLog::DefaultKeepDays);
    const qint64 perCall = settings.ReadSetting(kNelk, QStringLiteral("Log"), QStringLiteral("CallMaxSize"))
                               .trimmed()
                               .toLongLong(&numeric);
    log.setCallMaxSize(numeric ? perCall : clsLog::DefaultCallMaxSize);
}

QString Startup::systemFolder()
{
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (data.isEmpty())
        data = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(data + QStringLiteral("/dbus-1/services"));
}

QString Startup::usersRootFolder()
{
    QString folder =
        m_st.settings().ReadSetting(kNelk, QStringLiteral("Users"), QStringLiteral("UsersFolder")).trimmed();
    if (folder.isEmpty())
        return m_st.programFolder() + QStringLiteral("/Users");
    // Relative forms, also as written on the original platform.
    if (folder.startsWith(QLatin1String(".\\")))
        folder = QStringLiteral("./") + folder.mid(2);
    folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QDir::cleanPath(QDir(m_st.programFolder()).absoluteFilePath(folder));
}

void Startup::setCompanionFolders(const QString& fileName, QStringList folders)
{
    m_companionFolders.insert(fileName, std::move(folders));
}

// The users' root folder holds the file the operator put there; without one there, the copy
// comes from where the build or an install put it. Found nowhere, it is the root folder's
// path, which CopyFile reports as missing.
QString Startup::companionSource(const QString& fileName)
{
    const QString inRoot = usersRootFolder() + QLatin1Char('/') + fileName;
    if (QFileInfo::exists(inRoot))
        return inRoot;
    for (const QString& folder : m_companionFolders.value(fileName)) {
        const QString candidate = QDir::cleanPath(folder + QLatin1Char('/') + fileName);
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    return inRoot;
}

void Startup::InstallMode(const QString& commandLine)
{
    const QString upper = commandLine.trimmed().toUpper();
    if (upper == QLatin1String("/INSTALL") || upper == QLatin1String("\\INSTALL")) {
        const QString nq = upper.right(2);
        const QString library = CopyFile(companionSource(addinLibraryName()),
                                         m_st.programFolder() + QLatin1Char('/') + addinLibraryName(), false, nq);
        const QString service = CopyFile(companionSource(serviceFileName()), serviceFileName(), true, nq);
        m_exitCode = QFileInfo::exists(library) && QFileInfo::exists(service) ? ExitOk : ExitInstallFailed;
        return;
    }
    const QString given = commandLine.trimmed();
    m_st.dialogs().messageBox(
        QStringLiteral("Invalid command line \"%1\". Usage: nelk [-Embedding | /INSTALL]; nelk --help says more.\n"
                       "Неверная командная строка \"%1\". Использование: nelk [-Embedding | /INSTALL]")
            .arg(given),
        Dialogs::Exclamation, m_st.rodi().AppTitle());
    m_exitCode = ExitUsage;
}

QString Startup::CopyFile(const QString& source, const QString& destination, bool withSysFPath, const QString& nq)
{
    const QString target = withSysFPath ? systemFolder() + QLatin1Char('/') + destination : destination;
    const QString title = m_st.rodi().AppTitle();
    if (!QFileInfo::exists(source)) {
        m_st.dialogs().messageBox(QStringLiteral("Отсутствует файл ") + source + QLatin1Char('!'), Dialogs::Critical,
                                  title);
        return target;
    }
    QDir().mkpath(QFileInfo(target).absolutePath());
    bool copy = true;
    if (QFileInfo::exists(target) && nq != QLatin1String("NQ")) {
        copy = m_st.dialogs().messageBox(QStringLiteral("Файл '") + target + QStringLiteral("' существует! Заменить?"),
                                         Dialogs::YesNo | Dialogs::Question, title)
               == Dialogs::Yes;
    }
    if (copy) {
        // Beside the target first, then over it: a failed copy never leaves half a file.
        const QString part = target + QStringLiteral(".part");
        QFile::remove(part);
        if (QFile::copy(source, part)) {
            QFile::remove(target);
            if (!QFile::rename(part, target))
                QFile::remove(part);
        }
    }
    if (!QFileInfo::exists(target)) {
        m_st.dialogs().messageBox(QStringLiteral("Не удалось скопировать файл '") + source + QStringLiteral("' в '")
                                      + target + QStringLiteral("'!"),
                                  Dialogs::Critical, title);
    }
    return target;
}

void Startup::Shutdown()
{
    if (m_shutdownPending)
        return;
    // Step by step: whatever fails is reported and the end goes on.
    SettingsFile& settings = m_st.settings();
    RodiZudedi& rodi = m_st.rodi();
    if (m_windows.closeWindows)
        guard("Terminate", m_windows.closeWindows);
    // A call still up is ended as a hang-up ends it, so that its session is tidied: files a
    // series delivered go to its Sent folder, a partly received file is dropped, empty
    // session folders are removed.
    guard("Terminate", [&] {
        if (m_st.LinkSession)
            rodi.StopPort();
    });
    guard("Terminate", [&] {
        settings.WriteSetting(kNelk, kMessages, QStringLiteral("EnabledEvents"), boolText(rodi.EnabledEvents()));
        settings.WriteSetting(kNelk, kMessages, QStringLiteral("EnabledMessages"), boolText(rodi.EnabledMessages()));
        settings.WriteSetting(kNelk, QStringLiteral("Sheduler"), QStringLiteral("Enabled"),
                              boolText(m_st.sheduler().Enabled()));
        settings.WriteSetting(kNelk, QStringLiteral("Log"), QStringLiteral("Enabled"),
                              boolText(rodi.LogFile().Enabled()));
    });
    guard("Terminate", [&] { m_st.sheduler().tasks().Save(); });
    guard("Terminate", [&] { m_st.sheduler().Release(); });
    guard("Terminate", [&] { settings.WriteSetting(kNelk, kMessages, QStringLiteral("AppTitle"), rodi.AppTitle()); });
    // The getter stores the current user in NELK.ini, so that the next start picks him again.
    guard("Terminate", [&] {
        if (m_st.hasUserData())
            m_st.userData().CurrentUser();
    });
    guard("Terminate", [&] { m_st.releaseUserData(); });
    guard("Terminate", [&] { m_st.portEvents().RemoveTrayIcon(); });
    m_st.linkMode().stopAll();
    BeginDelayedEnd();
}

void Startup::BeginDelayedEnd()
{
    if (m_shutdownPending)
        return;
    m_shutdownPending = true;
    m_timer1Ticks = 0;
    m_timer1 = m_st.timers().startPeriodic(1, [this] { onTimer1(); });
}

void Startup::onTimer1()
{
    if (!m_shutdownPending)
        return;
    if (++m_timer1Ticks < 3)
        return;
    m_st.timers().stop(m_timer1);
    m_timer1 = 0;
    if (m_quit)
        m_quit();
    else if (QCoreApplication::instance())
        QCoreApplication::exit(ExitOk);
}

void Startup::TrayMouseMessage(int message)
{
    if (m_inMouseMessage)
        return;
    m_inMouseMessage = true;
    if ((message == 513 || message == 517) && m_windows.popMenu)
        guard("TrayMouseMessage", m_windows.popMenu);
    m_inMouseMessage = false;
}

void Startup::mAbout()
{
    if (m_windows.showAbout) {
        guard("mAbout", m_windows.showAbout);
        return;
    }
    m_st.dialogs().messageBox(QStringLiteral("%1\n%2\nОбмен файлами с удалёнными пользователями по модемной связи.")
                                  .arg(m_applicationTitle.isEmpty() ? kNelk : m_applicationTitle, m_st.link.BannerText),
                              Dialogs::Information, QStringLiteral("О программе"));
}

void Startup::mEnabledDisabled()
{
    guard("mEnabledDisabled", [this] {
        m_st.portEvents().setEnabled(!m_st.portEvents().Enabled());
        m_st.portEvents().RefreshTrayMenu();
    });
}

void Startup::mSettings()
{
    if (m_windows.showSettings)
        guard("mSettings", m_windows.showSettings);
}

void Startup::mUsers()
{
    if (m_windows.showUsers)
        guard("mUsers", m_windows.showUsers);
}

void Startup::mDebug()
{
    if (m_windows.showTerminal)
        guard("mDebug", m_windows.showTerminal);
}

void Startup::mExit()
{
    guard("mExit", [this] {
        // Ending the program cuts a call in progress (a transfer with it): the operator says so
        // first. Terminate from automation or a signal asks nothing.
        if (m_st.LinkSession || m_st.serial().cdHolding()) {
            const int answer = m_st.dialogs().messageBox(
                QStringLiteral("Идёт сеанс связи. Прервать его и завершить программу?"),
                Dialogs::YesNo | Dialogs::Question | Dialogs::DefaultButton2, m_applicationTitle);
            if (answer != Dialogs::Yes)
                return;
        }
        m_st.rodi().Terminate();
    });
}

}  // namespace nelk
