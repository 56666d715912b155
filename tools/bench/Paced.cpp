#include "Paced.h"

#include "PacedRelay.h"
#include "Wait.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>

namespace {

// CPU seconds of a running process, from /proc.
double processCpu(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    // The fields after the command name, which is in parentheses and may hold blanks.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

double childrenCpu()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

QByteArray payload(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x);
    }
    return bytes;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray crlf(const QString& text)
{
    return text.toUtf8().replace("\n", "\r\n");
}

// The complete file of that name (any case) somewhere below folder.
bool arrived(const QString& folder, const QString& name, const QByteArray& bytes)
{
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (info.fileName().compare(name, Qt::CaseInsensitive) == 0 && info.size() == bytes.size()) {
            QFile f(info.filePath());
            return f.open(QIODevice::ReadOnly) && f.readAll() == bytes;
        }
    }
    return false;
}

// One nelk program in a program folder of its own.
struct Program {
    QTemporaryDir home;
    QProcess process;
    quint16 port = freePort();

    QString path(const QString& relative) const { return home.path() + QLatin1Char('/') + relative; }
    bool configure(const QString& officeLine, const QString& peer)
    {
        return writeFile(path(QStringLiteral("NELK.ini")),
                         crlf(QStringLiteral("[Messages]\nEnabledMessages=False\nEnabledEvents=False\n[Log]\nEnabled=True\n"
                                             "[Sheduler]\nEnabled=True\n[Ports]\nCom1=virtual\n[VirtualModem]\n"
                                             "Listen=127.0.0.1:%1\nRingInterval=200\nSpeed=0\n[Phonebook]\noffice=%2\n"
                                             "[Properties]\nCommPort=1\nSettings=115200,n,8,1\nDialling=T\nCountInDial=1\n")
                                  .arg(port)
                                  .arg(officeLine)))
               && writeFile(path(QStringLiteral("Users/USERS.ini")),
                            crlf(QStringLiteral("[1]\nUserName=branch\nPassword=bench-pw\nFolder=./%1\nPhone=%1\n").arg(peer)));
    }
    bool start(const QString& nelk)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NELK_HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(nelk, QStringList());
        QByteArray output;
        return process.waitForStarted(30000) && waitFor(
                                                    [&] {
                                                        output += process.readAll();
                                                        return output.contains("NELK: started")
                                                               || process.state() == QProcess::NotRunning;
                                                    },
                                                    60000)
               && output.contains("NELK: started");
    }
    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(process.processId()), SIGTERM);
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    ~Program() { stop(); }
};

struct Result {
    bool ok = false;
    double seconds = 0;
    double cpu = 0;  // seconds of CPU of both ends
};

// The calling program (branch) fetches from (download) or delivers to (upload) the answering
// one (office); the relay sits on the line between them.
Result nelkRun(const PacedOptions& o, int rate, int rtt, bool download)
{
    Result r;
    Program office, branch;
    PacedRelay relay(rate, rtt);
    QTcpServer line;
    if (!line.listen(QHostAddress::LocalHost, 0))
        return r;
    std::unique_ptr<QTcpSocket> toOffice;
    QObject::connect(&line, &QTcpServer::newConnection, &line, [&] {
        QTcpSocket* caller = line.nextPendingConnection();
        if (!caller || toOffice)
            return;
        toOffice = std::make_unique<QTcpSocket>();
        toOffice->connectToHost(QHostAddress::LocalHost, office.port);
        relay.attach(caller, toOffice.get());
    });

    const QByteArray bytes = payload(o.size);
    if (!office.configure(QStringLiteral("127.0.0.1:%1").arg(office.port), QStringLiteral("branch"))
        || !branch.configure(QStringLiteral("127.0.0.1:%1").arg(line.serverPort()), QStringLiteral("office")))
        return r;
    const QString outBox = download ? office.path(QStringLiteral("Users/branch/OutBox/payload.bin"))
                                    : branch.path(QStringLiteral("Users/office/OutBox/payload.bin"));
    const QString inBox = download ? branch.path(QStringLiteral("Users/office/InBox"))
                                   : office.path(QStringLiteral("Users/branch/InBox"));
    const QString due = QDateTime::currentDateTime().addSecs(-1).toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
    if (!writeFile(outBox, bytes)
        || !writeFile(branch.path(QStringLiteral("TASKS.ini")),
                      crlf(QStringLiteral("[%1]\nTaskType=0\nParameter=branch\nDescription=bench\nStatus=0\nCountTry=0\n").arg(due))))
        return r;
    QDir().mkpath(inBox);

    // The clock runs from the first byte of the first frame onto the line to the complete file.
    const int dataDirection = download ? 1 : 0;
    qint64 startMs = -1;
    double cpu0 = 0;
    relay.setWatch([&](int direction, const QByteArray& chunk, qint64 ms) {
        if (startMs < 0 && direction == dataDirection && chunk.contains('\x01')) {
            startMs = ms;
            cpu0 = processCpu(office.process.processId()) + processCpu(branch.process.processId());
        }
    });
    if (!office.start(o.nelk) || !branch.start(o.nelk))
        return r;
    const int budgetMs = int(30000 + 4000.0 * o.size / (rate / 10.0));
    r.ok = waitFor([&] { return startMs >= 0 && arrived(inBox, QStringLiteral("payload.bin"), bytes); }, budgetMs, 2);
    r.seconds = double(relay.elapsedMs() - startMs) / 1000.0;
    r.cpu = processCpu(office.process.processId()) + processCpu(branch.process.processId()) - cpu0;
    return r;
}

// sz sends the file to rz through the same relay.
Result lrzszRun(const PacedOptions& o, int rate, int rtt, const QString& sz, const QString& rz)
{
    Result r;
    QTemporaryDir from, to;
    const QByteArray bytes = payload(o.size);
    if (!writeFile(from.path() + QStringLiteral("/payload.bin"), bytes))
        return r;
    PacedRelay relay(rate, rtt);
    QProcess sender, receiver;
    for (QProcess* p : {&sender, &receiver})
        p->setStandardErrorFile(QProcess::nullDevice());
    sender.setWorkingDirectory(from.path());
    receiver.setWorkingDirectory(to.path());
    relay.attach(&sender, &receiver);
    qint64 startMs = -1;
    relay.setWatch([&](int direction, const QByteArray&, qint64 ms) {
        if (startMs < 0 && direction == 0)
            startMs = ms;
    });
    const double cpu0 = childrenCpu();
    receiver.start(rz, {QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("-y")});
    sender.start(sz, {QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("payload.bin")});
    const int budgetMs = int(30000 + 4000.0 * o.size / (rate / 10.0));
    const bool done = waitFor([&] { return receiver.state() == QProcess::NotRunning && sender.state() == QProcess::NotRunning; },
                              budgetMs, 2);
    const qint64 endMs = relay.elapsedMs();
    if (!done) {
        sender.kill();
        receiver.kill();
    }
    sender.waitForFinished(5000);
    receiver.waitForFinished(5000);
    r.ok = done && startMs >= 0 && arrived(to.path(), QStringLiteral("payload.bin"), bytes);
    r.seconds = double(endMs - startMs) / 1000.0;
    r.cpu = childrenCpu() - cpu0;
    return r;
}

}  // namespace

int runPaced(const PacedOptions& o)
{
    QTextStream out(stdout);
    out << QStringLiteral("two programs through a paced relay, file of %1 bytes; bound = stop-and-wait limit of the frame "
                          "format, 255 / (264 + RTT x rate / 10); CPU = both ends, share of one core\n")
               .arg(o.size);
    out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8\n")
               .arg(QStringLiteral("what"), -16)
               .arg(QStringLiteral("bit/s"), 7)
               .arg(QStringLiteral("RTT ms"), 6)
               .arg(QStringLiteral("seconds"), 8)
               .arg(QStringLiteral("bytes/s"), 8)
               .arg(QStringLiteral("of line"), 8)
               .arg(QStringLiteral("of bound"), 8)
               .arg(QStringLiteral("CPU"), 6);
    out.flush();
    const QString sz = QStandardPaths::findExecutable(QStringLiteral("sz"));
    const QString rz = QStandardPaths::findExecutable(QStringLiteral("rz"));
    int failures = 0;
    const auto row = [&](const QString& what, int rate, int rtt, const Result& r) {
        if (!r.ok || r.seconds <= 0) {
            out << QStringLiteral("%1 %2 %3 failed\n").arg(what, -16).arg(rate, 7).arg(rtt, 6);
            ++failures;
            out.flush();
            return;
        }
        const double lineBytes = rate / 10.0;
        const double perSecond = o.size / r.seconds;
        const double ofLine = perSecond / lineBytes;
        const double bound = 255.0 / (264.0 + rtt / 1000.0 * lineBytes);
        out << QStringLiteral("%1 %2 %3 %4 %5 %6% %7% %8%\n")
                   .arg(what, -16)
                   .arg(rate, 7)
                   .arg(rtt, 6)
                   .arg(r.seconds, 8, 'f', 2)
                   .arg(perSecond, 8, 'f', 0)
                   .arg(100.0 * ofLine, 7, 'f', 1)
                   .arg(100.0 * ofLine / bound, 7, 'f', 1)
                   .arg(100.0 * r.cpu / r.seconds, 5, 'f', 1);
        out.flush();
    };
    for (int rate : o.rates) {
        for (int rtt : o.roundTrips) {
            row(QStringLiteral("nelk download"), rate, rtt, nelkRun(o, rate, rtt, true));
            row(QStringLiteral("nelk upload"), rate, rtt, nelkRun(o, rate, rtt, false));
            if (o.lrzsz && !sz.isEmpty() && !rz.isEmpty())
                row(QStringLiteral("lrzsz sz -> rz"), rate, rtt, lrzszRun(o, rate, rtt, sz, rz));
        }
    }
    if (o.lrzsz && (sz.isEmpty() || rz.isEmpty()))
        out << QStringLiteral("lrzsz: sz/rz not installed, no comparison rows (apt-get install lrzsz)\n");
    return failures;
}
