// nelk_hostile: what a hostile caller before and after logon costs the answering station. One
// station runs in this process on real timers, on its virtual modem on loopback; a plain TCP
// client plays the caller.
//
//   nelk_hostile [--flood-rounds N]
//
// Corrections: n letters then n backspaces in one write, at "USER:" and after logon (inside a
// command line's cap), for growing n; the CPU time of the process for each, and its ratio to
// the smallest against the ratio of the sizes (linear work keeps the two columns alike).
// Flood: 1 MiB of letters without a line end every 0.3 s; the resident size read from /proc
// after each round (flat when nothing piles up).
#include "../bench/Wait.h"

#include "automation/RodiZudedi.h"
#include "link/PortEvents.h"
#include "link/SettingsFile.h"
#include "link/Station.h"
#include "platform/RoutedSerialControl.h"
#include "platform/VirtualModem.h"
#include "station/Startup.h"
#include "store/UserData.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <sys/resource.h>

#include <functional>
#include <memory>

using namespace nelk;

namespace {

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

qint64 residentKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

struct Answering {
    Answering()
    {
        station = std::make_unique<Station>(dir.path());
        SettingsFile& ini = station->settings();
        const QString nelk = QStringLiteral("NELK");
        ini.WriteSetting(nelk, QStringLiteral("Ports"), QStringLiteral("Com1"), QStringLiteral("virtual"));
        ini.WriteSetting(nelk, QStringLiteral("VirtualModem"), QStringLiteral("Listen"), QStringLiteral("127.0.0.1:0"));
        ini.WriteSetting(nelk, QStringLiteral("VirtualModem"), QStringLiteral("RingInterval"), QStringLiteral("200"));
        ini.WriteSetting(nelk, QStringLiteral("Messages"), QStringLiteral("EnabledMessages"), QStringLiteral("False"));
        ini.WriteSetting(nelk, QStringLiteral("Properties"), QStringLiteral("CountInDial"), QStringLiteral("1"));
        station->userData().Add(1, QStringLiteral("bench"), QStringLiteral("bench"));
        station->userData().SaveUsers();
        station->startup().StartUp();
        station->userData().setCurrentUser({});
        station->portEvents().setEnabled(true);
        const auto* serial = dynamic_cast<const RoutedSerialControl*>(&station->serial());
        port = serial && serial->virtualModem() ? serial->virtualModem()->listenPort() : 0;
    }
    ~Answering() { station->rodi().Terminate(); }

    QTemporaryDir dir;
    std::unique_ptr<Station> station;
    quint16 port = 0;
};

struct Caller {
    QTcpSocket sock;
    QByteArray in;
    bool dial(quint16 port)
    {
        sock.connectToHost(QHostAddress::LocalHost, port);
        return waitFor([&] { return sock.state() == QAbstractSocket::ConnectedState; }, 10000, 2);
    }
    bool expect(const QByteArray& text, int ms = 60000)
    {
        const bool ok = waitFor(
            [&] {
                in += sock.readAll();
                return in.contains(text);
            },
            ms, 2);
        if (ok)
            in.remove(0, in.indexOf(text) + text.size());
        return ok;
    }
    void send(const QByteArray& bytes)
    {
        sock.write(bytes);
        sock.flush();
    }
};

// CPU seconds for one correction burst of n letters and n backspaces; -1 on failure.
double correction(int n, bool loggedOn)
{
    Answering a;
    Caller c;
    if (!a.port || !c.dial(a.port) || !c.expect("USER:"))
        return -1;
    QByteArray answer = "PASSWORD:";
    if (loggedOn) {
        c.send("bench\rbench\r");
        if (!c.expect("COMMAND:"))
            return -1;
        answer = "\r\nCOMMAND:";
    }
    // The letters, then the backspaces: two writes, as together they may pass the port's buffer.
    const double cpu0 = cpuSeconds();
    c.send(QByteArray(n, 'x'));
    waitFor([] { return false; }, 300, 2);
    c.send(QByteArray(n, '\b') + (loggedOn ? "DATE\r" : "\r"));
    if (!c.expect(answer))
        return -1;
    return cpuSeconds() - cpu0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(NELK_VERSION_TEXT));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("CPU time of corrections and resident size under a flood, from a hostile caller."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("flood-rounds"), QStringLiteral("Rounds of 1 MiB, 0.3 s apart."),
                      QStringLiteral("n"), QStringLiteral("30")});
    parser.process(app);
    QTextStream out(stdout);

    struct Row {
        const char* where;
        bool loggedOn;
        QList<int> sizes;
    };
    const Row rows[] = {{"at USER:", false, {64 * 1024, 128 * 1024, 256 * 1024, 512 * 1024}},
                        {"logged on", true, {4 * 1024, 8 * 1024, 16 * 1024, 32 * 1024}}};
    for (const Row& row : rows) {
        out << "corrections " << row.where << ": letters+backspaces, cpu s, size ratio, cpu ratio" << Qt::endl;
        double first = 0;
        for (int n : row.sizes) {
            const double cpu = correction(n, row.loggedOn);
            if (first <= 0)
                first = cpu;
            out << "  " << n << "+" << n << "\t" << QString::number(cpu, 'f', 3) << "\t"
                << double(n) / row.sizes.front() << "\t"
                << (first > 0 ? QString::number(cpu / first, 'f', 2) : QStringLiteral("-")) << Qt::endl;
        }
    }

    const int rounds = parser.value(QStringLiteral("flood-rounds")).toInt();
    Answering a;
    Caller c;
    if (!a.port || !c.dial(a.port) || !c.expect("USER:")) {
        out << "flood: no call" << Qt::endl;
        return 1;
    }
    c.send("bench\rbench\r");
    c.expect("COMMAND:");
    const qint64 before = residentKiB();
    out << "flood: 1 MiB every 0.3 s without a line end; resident KiB (ratio to the start " << before << ")"
        << Qt::endl;
    const QByteArray mebibyte(1024 * 1024, 'z');
    for (int i = 1; i <= rounds; ++i) {
        c.send(mebibyte);
        waitFor(
            [&] {
                c.in.clear();
                c.sock.readAll();
                return false;
            },
            300, 2);
        if (i == 1 || i % 5 == 0) {
            const qint64 now = residentKiB();
            out << "  after " << i << " MiB\t" << now << "\t" << QString::number(double(now) / double(before), 'f', 2)
                << Qt::endl;
        }
    }
    c.send("\r");
    out << (c.expect("UNKNOUN_COMMAND>") ? "flood: line answered as unknown" : "flood: no answer") << Qt::endl;
    return 0;
}
