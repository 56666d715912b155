// nelk_termbench: what the Terminal window costs during a transfer. Two Stations run in this
// process on real timers, each on its own virtual modem on loopback at a modem's line rate; the
// calling one, shown on a desktop, fetches one file from the answering one, first with its
// Terminal window closed, then with it open. The process's CPU time over each transfer is
// printed, and the ratio of the two.
//
//   nelk_termbench [--size BYTES] [--speed BITS_PER_SECOND]
//
// Without a display it runs on the offscreen platform, which paints the window all the same.
#include "../bench/Wait.h"

#include "automation/RodiZudedi.h"
#include "link/PortEvents.h"
#include "link/SettingsFile.h"
#include "link/Station.h"
#include "platform/Dialogs.h"
#include "platform/RoutedSerialControl.h"
#include "platform/VirtualModem.h"
#include "station/Startup.h"
#include "store/User.h"
#include "store/UserData.h"
#include "ui/Desktop.h"
#include "ui/frmTerminal.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <sys/resource.h>

#include <memory>

using namespace nelk;

namespace {

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Side {
    QTemporaryDir dir;
    std::unique_ptr<Station> station;
    quint16 port = 0;
    Station& st() { return *station; }
    QString userFolder() { return st().userData().currentUserPeek()->UserFolderFullPath(); }
};

void build(Side& side, int speed, StationServices services)
{
    side.station = std::make_unique<Station>(side.dir.path(), std::move(services));
    SettingsFile& ini = side.st().settings();
    const QString nelk = QStringLiteral("NELK");
    ini.WriteSetting(nelk, QStringLiteral("Ports"), QStringLiteral("Com1"), QStringLiteral("virtual"));
    ini.WriteSetting(nelk, QStringLiteral("VirtualModem"), QStringLiteral("Listen"), QStringLiteral("127.0.0.1:0"));
    ini.WriteSetting(nelk, QStringLiteral("VirtualModem"), QStringLiteral("Speed"), QString::number(speed));
    ini.WriteSetting(nelk, QStringLiteral("VirtualModem"), QStringLiteral("RingInterval"), QStringLiteral("1500"));
    ini.WriteSetting(nelk, QStringLiteral("Messages"), QStringLiteral("EnabledMessages"), QStringLiteral("False"));
    ini.WriteSetting(nelk, QStringLiteral("Log"), QStringLiteral("Enabled"), QStringLiteral("False"));
    ini.WriteSetting(nelk, QStringLiteral("Properties"), QStringLiteral("CountInDial"), QStringLiteral("1"));
    side.st().portEvents().setEnabled(true);
    const auto* serial = dynamic_cast<const RoutedSerialControl*>(&side.st().serial());
    side.port = serial && serial->virtualModem() ? serial->virtualModem()->listenPort() : 0;
}

void know(Side& side, const QString& number, const Side& peer)
{
    side.st().settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Phonebook"), number,
                                      QStringLiteral("127.0.0.1:%1").arg(peer.port));
    side.st().userData().Add(1, QStringLiteral("bench"), QStringLiteral("bench"), QString(), number);
    side.st().userData().SaveUsers();
    side.st().startup().StartUp();
    side.st().userData().AssignCurrentUser(1, QString(), true);
}

qint64 sizeBelow(const QString& folder, const QString& name)
{
    QDirIterator it(folder, {name}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? QFileInfo(it.next()).size() : -1;
}

struct Run {
    bool ok = false;
    double seconds = 0;
    double cpu = 0;
};

// One call: the desktop's station fetches a file of `size` bytes, its Terminal open or not.
Run transfer(int speed, int size, bool terminalOpen)
{
    Run run;
    Desktop desktop(std::make_unique<ScriptedDialogs>(), false);
    Side office, branch;
    build(office, speed, {});
    build(branch, speed, desktop.services());
    desktop.attach(branch.st());
    know(office, QStringLiteral("200"), branch);
    know(branch, QStringLiteral("100"), office);
    if (!office.port || !branch.port)
        return run;

    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + 7) & 0xFF);
    QFile f(office.userFolder() + QStringLiteral("/OutBox/payload.bin"));
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != size)
        return run;
    f.close();

    if (terminalOpen)
        desktop.terminal().showWindow();
    branch.st().userData().currentUserPeek()->Ring(false, true, false, true);
    const QString inBox = branch.userFolder() + QStringLiteral("/InBox");
    // The clock runs from the accepted offer to the renamed, complete file.
    if (!waitFor([&] { return branch.st().Transfer.Direction == TransferState::Receiving; }, 120000))
        return run;
    QElapsedTimer clock;
    clock.start();
    const double cpu0 = cpuSeconds();
    run.ok = waitFor([&] { return sizeBelow(inBox, QStringLiteral("payload.bin")) == size; }, 3600 * 1000);
    run.seconds = double(clock.nsecsElapsed()) / 1e9;
    run.cpu = cpuSeconds() - cpu0;
    waitFor([&] { return !branch.st().LinkSession && !office.st().LinkSession; }, 60000);
    desktop.terminal().close();
    return run;
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("CPU time of a transfer with the Terminal window closed and open."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("size"), QStringLiteral("Bytes of the file fetched (default 196608)."),
                      QStringLiteral("bytes"), QStringLiteral("196608")});
    parser.addOption({QStringLiteral("speed"), QStringLiteral("Line rate in bits per second (default 115200)."),
                      QStringLiteral("bps"), QStringLiteral("115200")});
    parser.process(app);
    const int size = parser.value(QStringLiteral("size")).toInt();
    const int speed = parser.value(QStringLiteral("speed")).toInt();

    QTextStream out(stdout);
    out << "Transfer of " << size << " bytes at " << speed << " bit/s, platform " << QGuiApplication::platformName()
        << "; CPU = this process (both stations) over the transfer\n";
    out << QStringLiteral("%1 %2 %3 %4\n")
               .arg(QStringLiteral("Terminal"), -9)
               .arg(QStringLiteral("seconds"), 8)
               .arg(QStringLiteral("CPU s"), 7)
               .arg(QStringLiteral("of a core"), 10);
    double cpu[2] = {0, 0};
    int failed = 0;
    for (const bool open : {false, true}) {
        const Run r = transfer(speed, size, open);
        if (!r.ok)
            ++failed;
        cpu[open ? 1 : 0] = r.cpu;
        out << QStringLiteral("%1 %2 %3 %4%%5\n")
                   .arg(open ? QStringLiteral("open") : QStringLiteral("closed"), -9)
                   .arg(r.seconds, 8, 'f', 2)
                   .arg(r.cpu, 7, 'f', 3)
                   .arg(r.seconds > 0 ? 100.0 * r.cpu / r.seconds : 0.0, 9, 'f', 1)
                   .arg(r.ok ? QString() : QStringLiteral("  FAILED"));
        out.flush();
    }
    out << QStringLiteral("open / closed: %1 (at most 2 expected)\n")
               .arg(cpu[0] > 0 ? cpu[1] / cpu[0] : 0.0, 0, 'f', 2);
    return failed;
}
