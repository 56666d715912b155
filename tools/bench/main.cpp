// nelk_bench: how fast a file crosses between two stations, and what the stations cost while
// they wait. Two Stations run in this process on real timers, each on its own virtual modem on
// loopback; the calling side fetches one file from the answering side's OutBox at each line
// rate asked for. Then both stay up, idle, and the process's CPU time is read over a while.
//
//   nelk_bench [--size BYTES] [--speeds 9600,57600,0] [--idle SECONDS]
//
// Speed 0 is an unpaced line: what the frame exchange itself allows.
//
//   nelk_bench --paced [--seconds S | --size BYTES] [--rates 9600,33600,115200] [--rtts 0,100]
//              [--paths 1000000x100,10000000x50] [--files 100,1000 [--file-size 1024]]
//              [--directions download,upload] [--sets extension,classic,lrzsz] [--lines plain]
//              [--nelk PATH]
//
// The paced mode runs two nelk programs (not this process's stations) through a relay that
// paces the line rate and adds a round trip, for downloads and uploads with the extension on
// and off at both ends, and lrzsz's sz/rz through the same relay when they are installed, side
// by side in one table. Rate 0 is an unpaced relay. --files moves that many small files in one
// call (sz sends them in one batch) and shows the seconds per file.
//
//   nelk_bench --calls 100,1000,10000 [--nelk PATH]
//
// Calls between two nelk programs, one after another, each asking for the files waiting; the
// resident memory of both programs after each count of calls.
#include "Paced.h"
#include "Wait.h"

#include "automation/RodiZudedi.h"
#include "link/PortEvents.h"
#include "link/SettingsFile.h"
#include "link/Station.h"
#include "platform/RoutedSerialControl.h"
#include "platform/VirtualModem.h"
#include "station/Startup.h"
#include "store/User.h"
#include "store/UserData.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <memory>

using namespace nelk;

namespace {

// User plus system time of the whole process, so both stations and the event loop are counted
// together. Only the difference between two readings is of use.
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One station with its own data folder. Members are destroyed in reverse order, so the station
// goes before the temporary folder it works in. A port of 0 means that no virtual modem is
// listening.
struct Side {
    QTemporaryDir dir;
    std::unique_ptr<Station> station;
    quint16 port = 0;
    Station& st() { return *station; }
    // Needs a current user, so it may be called only after know() has assigned one.
    QString userFolder() { return st().userData().currentUserPeek()->UserFolderFullPath(); }
};

// Creates the station and writes its settings before port events are enabled. Listening on port 0
// lets the system pick a free port, so two sides in one process do not collide; the port really
// taken is read back at the end.
void build(Side& side, int speed)
{
    side.station = std::make_unique<Station>(side.dir.path());
    SettingsFile& ini = side.st().settings();
    const QString nelk = QStringLiteral("NELK");
    ini.WriteSetting(nelk, QStringLiteral("Ports"), QStringLiteral("Com1"), QStringLiteral("virtual"));
    ini.WriteSetting(nelk, QStringLiteral("VirtualModem"), QStringLiteral("Listen"), QStringLiteral("127.0.0.1:0"));
    ini.WriteSetting(nelk, QStringLiteral("VirtualModem"), QStringLiteral("Speed"), QString::number(speed));
    ini.WriteSetting(nelk, QStringLiteral("VirtualModem"), QStringLiteral("RingInterval"), QStringLiteral("1500"));
    ini.WriteSetting(nelk, QStringLiteral("Messages"), QStringLiteral("EnabledMessages"), QStringLiteral("False"));
    ini.WriteSetting(nelk, QStringLiteral("Log"), QStringLiteral("Enabled"), QStringLiteral("False"));
    // The modem answers the first ring itself.
    ini.WriteSetting(nelk, QStringLiteral("Properties"), QStringLiteral("CountInDial"), QStringLiteral("1"));
    side.st().portEvents().setEnabled(true);
    // The cast gives null for another kind of serial control; the port then stays 0, which
    // transfer() treats as a failed run.
    const auto* serial = dynamic_cast<const RoutedSerialControl*>(&side.st().serial());
    side.port = serial && serial->virtualModem() ? serial->virtualModem()->listenPort() : 0;
}

// Makes the peer reachable under a number: the phonebook maps it to the peer's loopback port, and
// user 1 carries the same number. Both sides must have been built first, or peer.port would still
// be 0.
void know(Side& side, const QString& number, const Side& peer)
{
    side.st().settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Phonebook"), number,
                                      QStringLiteral("127.0.0.1:%1").arg(peer.port));
    side.st().userData().Add(1, QStringLiteral("bench"), QStringLiteral("bench"), QString(), number);
    side.st().userData().SaveUsers();
    side.st().startup().StartUp();
    // transfer() and userFolder() work on the current user chosen here.
    side.st().userData().AssignCurrentUser(1, QString(), true);
}

// Size of the first file of that name in the folder or its subfolders. It gives -1 when there is
// none, so a missing file differs from an empty one.
qint64 sizeBelow(const QString& folder, const QString& name)
{
    QDirIterator it(folder, {name}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? QFileInfo(it.next()).size() : -1;
}

// The times stay 0 when a run ends before its clock starts. After a timeout of the transfer itself
// they are filled in while ok is false, so ok has to be looked at first.
struct Run {
    bool ok = false;
    double seconds = 0;
    double cpu = 0;
};

// One call: the caller fetches a file of `size` bytes at `speed` bits per second.
Run transfer(int speed, int size)
{
    Run run;
    // Fresh sides for each run: no file received at an earlier speed can be taken for this one's.
    Side office, branch;
    build(office, speed);
    build(branch, speed);
    know(office, QStringLiteral("200"), branch);
    know(branch, QStringLiteral("100"), office);
    if (!office.port || !branch.port)
        return run;

    QByteArray bytes(size, Qt::Uninitialized);
    // 131 is odd, so 256 bytes in a row hold every byte value once (7, 138, 13 and so on), control
    // characters included.
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + 7) & 0xFF);
    QFile f(office.userFolder() + QStringLiteral("/OutBox/payload.bin"));
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != size)
        return run;
    // Closing writes out what is still buffered, so the file is complete on disk before the call
    // is made.
    f.close();

    branch.st().userData().currentUserPeek()->Ring(false, true, false, true);
    const QString inBox = branch.userFolder() + QStringLiteral("/InBox");
    // The clock runs from the accepted offer to the renamed, complete file.
    if (!waitFor([&] { return branch.st().Transfer.Direction == TransferState::Receiving; }, 120000))
        return run;
    QElapsedTimer clock;
    clock.start();
    // The CPU baseline is taken here, so building the stations and setting up the call are not
    // charged to the transfer.
    const double cpu0 = cpuSeconds();
    // Checking the size as well as the name keeps a partial file from ending the run. The folder
    // is looked at every 5 ms, so the measured time can be a few milliseconds long.
    run.ok = waitFor([&] { return sizeBelow(inBox, QStringLiteral("payload.bin")) == size; }, 3600 * 1000);
    run.seconds = double(clock.nsecsElapsed()) / 1e9;
    run.cpu = cpuSeconds() - cpu0;
    // Lets both sessions end before the stations are destroyed. The times are already taken and
    // the result is ignored, so a slow hang-up neither lengthens nor fails the run.
    waitFor([&] { return !branch.st().LinkSession && !office.st().LinkSession; }, 60000);
    return run;
}

// Both stations up, ports open, nothing to do.
double idleCpuShare(int seconds)
{
    Side office, branch;
    build(office, 0);
    build(branch, 0);
    know(office, QStringLiteral("200"), branch);
    know(branch, QStringLiteral("100"), office);
    // Read after both stations are set up, so their start does not count as idle load.
    const double cpu0 = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    // Divides by the time that really passed, not the seconds asked for. 0.05 s of CPU over 10 s
    // gives 0.005, which main() prints as 0.500%.
    return (cpuSeconds() - cpu0) / (double(clock.nsecsElapsed()) / 1e9);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(NELK_VERSION_TEXT));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Throughput of a file between two stations over loopback virtual modems, "
                       "against the line rate, and CPU time while idle."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(
        {QStringLiteral("size"),
         QStringLiteral("Bytes of the file fetched (default 65536; paced: S seconds of the line at each rate)."),
         QStringLiteral("bytes")});
    parser.addOption({QStringLiteral("seconds"),
                      QStringLiteral("Paced, without --size: the file is this many seconds of the line."),
                      QStringLiteral("seconds"), QStringLiteral("20")});
    parser.addOption({QStringLiteral("sets"), QStringLiteral("Paced: the row sets, of extension, classic, lrzsz."),
                      QStringLiteral("list"), QStringLiteral("extension,classic,lrzsz")});
    parser.addOption({QStringLiteral("speeds"),
                      QStringLiteral("Line rates in bits per second, comma-separated; 0 = unpaced."),
                      QStringLiteral("list"), QStringLiteral("9600,57600,0")});
    parser.addOption({QStringLiteral("idle"), QStringLiteral("Seconds of idle measurement (0 = none)."),
                      QStringLiteral("seconds"), QStringLiteral("10")});
    parser.addOption(
        {QStringLiteral("paced"), QStringLiteral("Two nelk programs through a paced relay with a round trip.")});
    parser.addOption({QStringLiteral("rates"), QStringLiteral("Paced: line rates in bits per second."),
                      QStringLiteral("list"), QStringLiteral("9600,33600,115200")});
    parser.addOption({QStringLiteral("rtts"), QStringLiteral("Paced: round trips in ms."), QStringLiteral("list"),
                      QStringLiteral("0,100")});
    parser.addOption({QStringLiteral("nelk"),
                      QStringLiteral("Paced: the nelk program (default: the one built beside this)."),
                      QStringLiteral("path"), QCoreApplication::applicationDirPath() + QStringLiteral("/../src/nelk")});
    parser.addOption({QStringLiteral("no-lrzsz"), QStringLiteral("Paced: no sz/rz rows.")});
    parser.addOption({QStringLiteral("paths"),
                      QStringLiteral("Paced: more rows, each RATExRTT (bit/s x ms), beside rates x rtts."),
                      QStringLiteral("list")});
    parser.addOption({QStringLiteral("files"),
                      QStringLiteral("Paced: rows of that many small files in one call instead of one file."),
                      QStringLiteral("list")});
    parser.addOption({QStringLiteral("file-size"), QStringLiteral("Paced, with --files: bytes of each file."),
                      QStringLiteral("bytes"), QStringLiteral("1024")});
    parser.addOption({QStringLiteral("directions"), QStringLiteral("Paced: download, upload or both."),
                      QStringLiteral("list"), QStringLiteral("download,upload")});
    parser.addOption(
        {QStringLiteral("lines"),
         QStringLiteral("Paced: line variants of the nelk rows (%1).").arg(lineVariants().join(QLatin1Char(','))),
         QStringLiteral("list"), QStringLiteral("plain")});
    parser.addOption({QStringLiteral("calls"),
                      QStringLiteral("Calls one after another; resident memory after each count."),
                      QStringLiteral("list")});
    parser.process(app);
    const int size = parser.isSet(QStringLiteral("size")) ? parser.value(QStringLiteral("size")).toInt() : 65536;
    QTextStream out(stdout);
    const auto numbers = [&](const char* name) {
        QList<int> list;
        for (const QString& text : parser.value(QLatin1String(name)).split(QLatin1Char(','), Qt::SkipEmptyParts))
            list << text.trimmed().toInt();
        return list;
    };
    const QString nelkProgram = QDir::cleanPath(parser.value(QStringLiteral("nelk")));
    if (parser.isSet(QStringLiteral("calls")))
        return runCalls(nelkProgram, numbers("calls")) == 0 ? 0 : 1;
    if (parser.isSet(QStringLiteral("paced"))) {
        PacedOptions paced;
        paced.nelk = nelkProgram;
        paced.size = parser.isSet(QStringLiteral("size")) ? size : 0;
        paced.seconds = std::max(1, parser.value(QStringLiteral("seconds")).toInt());
        paced.rates = numbers("rates");
        paced.roundTrips = numbers("rtts");
        for (const QString& text : parser.value(QStringLiteral("paths")).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QStringList parts = text.trimmed().split(QLatin1Char('x'));
            if (parts.size() == 2)
                paced.paths.append({parts[0].toInt(), parts[1].toInt()});
        }
        paced.fileCounts = numbers("files");
        paced.fileSize = std::max(1, parser.value(QStringLiteral("file-size")).toInt());
        const QStringList directions =
            parser.value(QStringLiteral("directions")).split(QLatin1Char(','), Qt::SkipEmptyParts);
        paced.download = directions.contains(QStringLiteral("download"));
        paced.upload = directions.contains(QStringLiteral("upload"));
        paced.lines = parser.value(QStringLiteral("lines")).split(QLatin1Char(','), Qt::SkipEmptyParts);
        const QStringList sets = parser.value(QStringLiteral("sets")).split(QLatin1Char(','), Qt::SkipEmptyParts);
        paced.extension = sets.contains(QStringLiteral("extension"));
        paced.classic = sets.contains(QStringLiteral("classic"));
        paced.lrzsz = sets.contains(QStringLiteral("lrzsz")) && !parser.isSet(QStringLiteral("no-lrzsz"));
        return runPaced(paced) == 0 ? 0 : 1;
    }

    out << QStringLiteral("file of %1 bytes, fetched by the calling station\n").arg(size);
    out << QStringLiteral("%1 %2 %3 %4 %5\n")
               .arg(QStringLiteral("line bps"), 9)
               .arg(QStringLiteral("seconds"), 9)
               .arg(QStringLiteral("bytes/s"), 9)
               .arg(QStringLiteral("of line"), 8)
               .arg(QStringLiteral("CPU s/MB"), 9);
    out.flush();
    int failures = 0;
    for (const QString& text : parser.value(QStringLiteral("speeds")).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const int speed = text.trimmed().toInt();
        const Run run = transfer(speed, size);
        if (!run.ok) {
            out << QStringLiteral("%1 transfer failed\n").arg(speed, 9);
            ++failures;
            continue;
        }
        const double rate = size / run.seconds;
        const QString share =
            speed > 0 ? QStringLiteral("%1%").arg(100.0 * rate / (speed / 10.0), 0, 'f', 1) : QStringLiteral("-");
        out << QStringLiteral("%1 %2 %3 %4 %5\n")
                   .arg(speed, 9)
                   .arg(run.seconds, 9, 'f', 2)
                   .arg(rate, 9, 'f', 0)
                   .arg(share, 8)
                   .arg(run.cpu / (size / 1e6), 9, 'f', 4);
        out.flush();
    }
    const int idle = parser.value(QStringLiteral("idle")).toInt();
    if (idle > 0) {
        const double share = idleCpuShare(idle);
        out << QStringLiteral("idle: two stations, ports open, %1 s: CPU %2% of one core\n")
                   .arg(idle)
                   .arg(100.0 * share, 0, 'f', 3);
    }
    return failures == 0 ? 0 : 1;
}
