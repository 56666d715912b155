#include "Paced.h"

#include "PacedRelay.h"
#include "Wait.h"

#include "platform/CertificateMaker.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>

namespace {

// CPU seconds a running process has used, user and system, all its threads; -1 when it is
// gone. /proc/<pid>/stat counts in clock ticks (10 ms) but keeps what ended threads used; the
// scheduler's nanoseconds of each live thread are exact: the larger of the two is the better.
double processCpu(qint64 pid)
{
    if (pid <= 0)
        return -1;
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // The fields after the command name, which is in parentheses and may hold blanks.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // A zombie is no longer running: what it used is its parent's to collect.
    if (fields.size() < 13 || fields[0] == "Z")
        return -1;
    const double ticks = double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
    qint64 ns = 0;
    QDirIterator tasks(QStringLiteral("/proc/%1/task").arg(pid), QDir::Dirs | QDir::NoDotAndDotDot);
    while (tasks.hasNext()) {
        QFile sched(tasks.next() + QStringLiteral("/schedstat"));
        if (sched.open(QIODevice::ReadOnly))
            ns += sched.readAll().split(' ').first().toLongLong();
    }
    return std::max(ticks, double(ns) / 1e9);
}

// CPU seconds of this process's children that have ended and been waited for.
double endedChildrenCpu()
{
    rusage usage{};
    if (getrusage(RUSAGE_CHILDREN, &usage) != 0)
        return -1;
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of two running processes together; -1 when either is gone.
double bothCpu(qint64 a, qint64 b)
{
    const double first = processCpu(a), second = processCpu(b);
    return first < 0 || second < 0 ? -1 : first + second;
}

// The CPU over a stretch, or -1 when it was not known at one end.
double cpuBetween(double start, double end)
{
    return start < 0 || end < 0 ? -1 : end - start;
}

// Port 0 lets the system choose an unused port. The probe closes on return, which frees the number
// for a program to listen on. A result of 0 means that listening failed.
quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

QByteArray payload(int size, quint32 seed = 0)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 2463534242u ^ (seed * 2654435761u);
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x);
    }
    return bytes;
}

// Creates missing parent folders and replaces an existing file; a short write counts as failure.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The text must use bare \n, as a \r\n already in it would become \r\r\n.
QByteArray crlf(const QString& text)
{
    return text.toUtf8().replace("\n", "\r\n");
}

// What one run carries: one file of `size` bytes, or `count` files of that size in one call
// (one batch for sz).
struct Job {
    int count = 1;
    int size = 0;
    bool many() const { return count > 1; }
    qint64 bytes() const { return qint64(count) * size; }
    QString name(int i) const
    {
        return many() ? QStringLiteral("f%1.bin").arg(i + 1, 5, 10, QLatin1Char('0')) : QStringLiteral("payload.bin");
    }
    QByteArray content(int i) const { return payload(size, quint32(i)); }
    bool write(const QString& folder) const
    {
        for (int i = 0; i < count; ++i)
            if (!writeFile(folder + QLatin1Char('/') + name(i), content(i)))
                return false;
        return true;
    }
    // The job's last file (files go in name order) is there in full, in folder or a folder
    // of it (a session's): a look that costs the same however many files arrived before, so
    // that looking does not hold up the relay in this process.
    bool lastArrivedIn(const QString& folder) const
    {
        const QString last = name(count - 1);
        QStringList places{folder};
        for (const QString& sub : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            places << folder + QLatin1Char('/') + sub;
        for (const QString& place : places)
            for (const QString& spelling : {last, last.toUpper()})
                if (QFileInfo(place + QLatin1Char('/') + spelling).size() == size)
                    return true;
        return false;
    }
    // Every file of the job complete somewhere below folder (any case, as uploads are
    // upper-cased); with check, right byte for byte too.
    bool arrivedIn(const QString& folder, bool check) const
    {
        QHash<QString, QString> found;
        QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo info(it.next());
            if (info.size() == size)
                found.insert(info.fileName().toLower(), info.filePath());
        }
        for (int i = 0; i < count; ++i) {
            const auto at = found.constFind(name(i));
            if (at == found.constEnd())
                return false;
            if (check) {
                QFile f(at.value());
                if (!f.open(QIODevice::ReadOnly) || f.readAll() != content(i))
                    return false;
            }
        }
        return true;
    }
};

// Finds any of a few byte strings (ASCII letters in any case) in a stream however it is cut.
class StreamMatch {
public:
    explicit StreamMatch(QList<QByteArray> needles) : m_needles(std::move(needles))
    {
        for (QByteArray& n : m_needles) {
            n = n.toUpper();
            // At most this much of a needle can be pending when a chunk ends: 15 bytes for the 16
            // of FILE=payload.bin.
            m_keep = std::max<qsizetype>(m_keep, n.size() - 1);
        }
    }
    // Joins the chunk to the end of the earlier ones before searching. With "FILE=pay" in one
    // chunk and "load.bin" in the next, the first call keeps the 8 bytes and returns false, and
    // the second finds the whole needle. Both sides are upper-cased, so case does not matter. A
    // needle shorter than the longest may stay in the kept tail and be reported again; the callers
    // stop feeding after the first hit.
    bool feed(const QByteArray& chunk)
    {
        m_tail += chunk.toUpper();
        bool hit = false;
        for (const QByteArray& n : m_needles)
            hit = hit || m_tail.contains(n);
        m_tail = m_tail.right(m_keep);
        return hit;
    }

private:
    QList<QByteArray> m_needles;
    QByteArray m_tail;
    qsizetype m_keep = 0;
};

// One nelk program in a program folder of its own.
struct Program {
    // Declared before process and therefore destroyed after it, so the folder outlasts the program
    // working in it.
    QTemporaryDir home;
    QProcess process;
    // Chosen at construction because configure() writes it into the settings and nelkRun needs it
    // for the relay's connection.
    quint16 port = freePort();

    QString path(const QString& relative) const { return home.path() + QLatin1Char('/') + relative; }
    // More keys of a section of NELK.ini, after configure(): lines "Key=value\n".
    bool addKeys(const QString& section, const QString& lines)
    {
        QFile f(path(QStringLiteral("NELK.ini")));
        if (!f.open(QIODevice::ReadOnly))
            return false;
        QByteArray text = f.readAll();
        f.close();
        const QByteArray head = crlf(QLatin1Char('[') + section + QStringLiteral("]\n"));
        const qsizetype at = text.indexOf(head);
        if (at >= 0)
            text.insert(at + head.size(), crlf(lines));
        else
            text += head + crlf(lines);
        return writeFile(path(QStringLiteral("NELK.ini")), text);
    }
    bool configure(const QString& officeLine, const QString& peer, bool extensions)
    {
        return writeFile(
                   path(QStringLiteral("NELK.ini")),
                   crlf(QStringLiteral("[Messages]\nEnabledMessages=False\nEnabledEvents=False\n[Log]\nEnabled=True\n"
                                       "[Sheduler]\nEnabled=True\n[Ports]\nCom1=virtual\n[VirtualModem]\n"
                                       "Listen=127.0.0.1:%1\nRingInterval=200\nSpeed=0\n[Phonebook]\noffice=%2\n"
                                       "[Properties]\nCommPort=1\nSettings=115200,n,8,1\nDialling=T\nCountInDial=1\n"
                                       "[Link]\nExtensions=%3\n")
                            .arg(port)
                            .arg(officeLine, extensions ? QStringLiteral("True") : QStringLiteral("False"))))
               && writeFile(
                   path(QStringLiteral("Users/USERS.ini")),
                   crlf(QStringLiteral("[1]\nUserName=branch\nPassword=bench-pw\nFolder=./%1\nPhone=%1\n").arg(peer)));
    }
    QString bus;  // a D-Bus address the program exports on, and its service name there
    QString service;
    bool start(const QString& nelk)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!bus.isEmpty()) {
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);
            env.insert(QStringLiteral("NELK_DBUS_SERVICE"), service);
        }
        env.insert(QStringLiteral("NELK_HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(nelk, QStringList());
        QByteArray output;
        return process.waitForStarted(30000)
               && waitFor(
                   [&] {
                       output += process.readAll();
                       return output.contains("NELK: started") || process.state() == QProcess::NotRunning;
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
    // What the call agreed beyond the classic link, from the log ("" for a classic call).
    QString agreed() const
    {
        QFile log(path(QStringLiteral("comm.log")));
        QString words;
        if (log.open(QIODevice::ReadOnly))
            for (const QByteArray& line : log.readAll().split('\n'))
                if (const qsizetype at = line.indexOf("EXTENSIONS: NELKEXT="); at >= 0)
                    // The log's fields are cut by tabs; the version number comes first.
                    words = QString::fromLatin1(line.mid(at + 20).split('\t').first())
                                .simplified()
                                .section(QLatin1Char(' '), 1);
        return words;
    }
    ~Program() { stop(); }
};

struct Result {
    bool ok = false;
    QString why;         // when not ok
    double seconds = 0;  // from the offer's first byte on the line to the complete file
    double cpu = 0;      // seconds of CPU of both ends over that time
    QString agreed;      // the features the call used
};

// How the line between the two modems is made. A variant other than "plain" prepares both
// program folders after they are configured (keys, files beside them) and names its rows.
struct LineVariant {
    QString name;
    // "" or why the folders could not be prepared.
    std::function<QString(Program& office, Program& branch)> prepare;
    // The line carries TLS records, so the offer cannot be seen on it: the clock starts half a
    // round trip (the offer's way to the receiver) before the receiver opens the file.
    bool opaque = false;
};

// TLS beneath both modems: the office shows a certificate made here, the branch pins it.
QString prepareTls(Program& office, Program& branch)
{
    nelk::CertificateRequest request;
    request.commonName = QStringLiteral("office");
    QString fingerprint;
    QString why;
    if (!nelk::makeSelfSignedCertificate(office.path(QStringLiteral("station.crt")),
                                         office.path(QStringLiteral("station.key")), request, fingerprint, why))
        return why;
    if (!office.addKeys(QStringLiteral("VirtualModem"), QStringLiteral("Tls=True\n")))
        return QStringLiteral("cannot write the office's NELK.ini");
    QFile f(branch.path(QStringLiteral("NELK.ini")));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the branch's NELK.ini");
    QString ini = QString::fromUtf8(f.readAll());
    f.close();
    ini.replace(QRegularExpression(QStringLiteral("^office=([^\r\n]+)"), QRegularExpression::MultilineOption),
                QStringLiteral("office=tls://\\1 pin=") + fingerprint);
    return writeFile(branch.path(QStringLiteral("NELK.ini")), ini.toUtf8())
               ? QString()
               : QStringLiteral("cannot write the branch's NELK.ini");
}

// Some file (a part, a temporary one) below the folder: the receiver took the offer.
bool receiving(const QString& folder)
{
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    return it.hasNext();
}

const QList<LineVariant>& knownLines()
{
    static const QList<LineVariant> lines{
        {QStringLiteral("plain"), {}},
        {QStringLiteral("tls"), prepareTls, true},
    };
    return lines;
}

const LineVariant* lineNamed(const QString& name)
{
    for (const LineVariant& line : knownLines())
        if (line.name == name)
            return &line;
    return nullptr;
}

double since(qint64 startNs, qint64 nowNs)
{
    return double(nowNs - startNs) / 1e9;
}

// The classic frame format's stop-and-wait bound: a frame of 255 data bytes (263 on the line)
// and its one-byte ACK per round trip.
double stopAndWaitBound(int rate, int rtt)
{
    // RTT is turned into the bytes the line could have carried in that time. At 9600 bit/s and 100
    // ms that is 96 bytes, so the bound is 255 / (264 + 96), about 0.71 of the line.
    return 255.0 / (264.0 + rtt / 1000.0 * rate / 10.0);
}

// Generous: twice what the slowest way of carrying the files allows, and time to call; an
// unpaced line gets 20 s a MB and a second a file.
int budgetMs(const Job& job, int rate, int rtt)
{
    const double perFile = 2000.0 + 8.0 * rtt;
    if (rate <= 0)
        return int(std::min(2e9, 60000 + 20000.0 * double(job.bytes()) / 1e6 + 1000.0 * job.count));
    return int(std::min(2e9, 60000 + job.count * perFile
                                 + 2000.0 * double(job.bytes()) / (rate / 10.0 * stopAndWaitBound(rate, rtt))));
}

// The calling program (branch) fetches from (download) or delivers to (upload) the answering
// one (office); the relay sits on the line between them.
Result nelkRun(const PacedOptions& o, const Job& job, int rate, int rtt, bool download, bool extensions,
               const LineVariant& lineKind)
{
    Result r;
    Program office, branch;
    PacedRelay relay(rate, rtt);
    QTcpServer line;
    if (!line.listen(QHostAddress::LocalHost, 0)) {
        r.why = QStringLiteral("no line");
        return r;
    }
    std::unique_ptr<QTcpSocket> toOffice;
    QObject::connect(&line, &QTcpServer::newConnection, &line, [&] {
        QTcpSocket* caller = line.nextPendingConnection();
        if (!caller || toOffice)
            return;
        toOffice = std::make_unique<QTcpSocket>();
        toOffice->connectToHost(QHostAddress::LocalHost, office.port);
        relay.attach(caller, toOffice.get());
    });

    if (!office.configure(QStringLiteral("127.0.0.1:%1").arg(office.port), QStringLiteral("branch"), extensions)
        || !branch.configure(QStringLiteral("127.0.0.1:%1").arg(line.serverPort()), QStringLiteral("office"),
                             extensions)) {
        r.why = QStringLiteral("cannot write the program folders");
        return r;
    }
    if (lineKind.prepare) {
        r.why = lineKind.prepare(office, branch);
        if (!r.why.isEmpty())
            return r;
    }
    const QString outBox = download ? office.path(QStringLiteral("Users/branch/OutBox"))
                                    : branch.path(QStringLiteral("Users/office/OutBox"));
    const QString inBox = download ? branch.path(QStringLiteral("Users/office/InBox"))
                                   : office.path(QStringLiteral("Users/branch/InBox"));
    const QString due = QDateTime::currentDateTime().addSecs(-1).toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
    if (!job.write(outBox)
        || !writeFile(
            branch.path(QStringLiteral("TASKS.ini")),
            crlf(QStringLiteral("[%1]\nTaskType=0\nParameter=branch\nDescription=bench\nStatus=0\nCountTry=0\n")
                     .arg(due)))) {
        r.why = QStringLiteral("cannot write the file");
        return r;
    }
    QDir().mkpath(inBox);

    // The clock starts as the offer of the file enters the line, in the direction the file goes.
    const int dataDirection = download ? 1 : 0;
    StreamMatch offer({job.many() ? QByteArrayLiteral("FILE=") : QByteArrayLiteral("FILE=payload.bin")});
    qint64 startNs = -1;
    double cpu0 = 0;
    relay.setWatch([&](int direction, const QByteArray& chunk, qint64 ns) {
        if (startNs < 0 && direction == dataDirection && !lineKind.opaque && offer.feed(chunk)) {
            startNs = ns;
            cpu0 = bothCpu(office.process.processId(), branch.process.processId());
        }
    });
    if (!office.start(o.nelk) || !branch.start(o.nelk)) {
        r.why = QStringLiteral("nelk did not start");
        return r;
    }
    // It stops when the file stands complete and right under its final name.
    qint64 endNs = -1;
    double cpu1 = 0;
    r.ok = waitFor(
        [&] {
            if (startNs < 0 && lineKind.opaque && receiving(inBox)) {
                startNs = std::max<qint64>(0, relay.elapsedNs() - qint64(rtt) * 500000);
                cpu0 = bothCpu(office.process.processId(), branch.process.processId());
            }
            if (startNs >= 0 && (job.many() ? job.lastArrivedIn(inBox) : job.arrivedIn(inBox, false))) {
                endNs = relay.elapsedNs();
                cpu1 = bothCpu(office.process.processId(), branch.process.processId());
            }
            return endNs >= 0;
        },
        budgetMs(job, rate, rtt), job.many() ? 50 : 2);
    if (r.ok && !job.arrivedIn(inBox, true)) {
        r.ok = false;
        r.why = QStringLiteral("a file arrived with other bytes");
    } else if (r.ok) {
        r.seconds = since(startNs, endNs);
        r.cpu = cpuBetween(cpu0, cpu1);
    } else {
        r.why = startNs < 0 ? QStringLiteral("no offer on the line") : QStringLiteral("the file did not arrive whole");
    }
    branch.stop();
    office.stop();
    r.agreed = branch.agreed();
    return r;
}

// sz sends the file to rz through the same relay.
Result lrzszRun(const Job& job, int rate, int rtt, const QString& sz, const QString& rz)
{
    Result r;
    r.agreed = QStringLiteral("ZMODEM");
    QTemporaryDir from, to;
    if (!job.write(from.path())) {
        r.why = QStringLiteral("cannot write the file");
        return r;
    }
    PacedRelay relay(rate, rtt);
    QProcess sender, receiver;
    for (QProcess* p : {&sender, &receiver})
        p->setStandardErrorFile(QProcess::nullDevice());
    sender.setWorkingDirectory(from.path());
    receiver.setWorkingDirectory(to.path());
    relay.attach(&sender, &receiver);
    // The clock starts with sz's ZFILE header (its offer of the file): binary with a CRC-16 or
    // a CRC-32, or hexadecimal.
    StreamMatch offer({QByteArray("*\x18"
                                  "A\x04",
                                  4),
                       QByteArray("*\x18"
                                  "C\x04",
                                  4),
                       QByteArrayLiteral("**\x18"
                                         "B04")});
    qint64 startNs = -1;
    double cpu0 = 0;
    relay.setWatch([&](int direction, const QByteArray& chunk, qint64 ns) {
        if (startNs < 0 && direction == 0 && offer.feed(chunk)) {
            startNs = ns;
            cpu0 = bothCpu(sender.processId(), receiver.processId());
        }
    });
    const double childrenBefore = endedChildrenCpu();
    // -O: no time-outs of lrzsz's own, which cut a file that takes longer than they allow on
    // a slow line.
    receiver.start(rz, {QStringLiteral("-O"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("-y")});
    QStringList files{QStringLiteral("-O"), QStringLiteral("-q"), QStringLiteral("-b")};
    for (int i = 0; i < job.count; ++i)
        files << job.name(i);
    sender.start(sz, files);
    qint64 endNs = -1;
    const bool done = waitFor(
        [&] {
            if (startNs >= 0 && endNs < 0
                && (job.many() ? job.lastArrivedIn(to.path()) : job.arrivedIn(to.path(), false)))
                endNs = relay.elapsedNs();
            return endNs >= 0 && receiver.state() == QProcess::NotRunning && sender.state() == QProcess::NotRunning;
        },
        budgetMs(job, rate, rtt), job.many() ? 50 : 2);
    if (!done) {
        sender.kill();
        receiver.kill();
    }
    sender.waitForFinished(5000);
    receiver.waitForFinished(5000);
    r.ok = done && sender.exitCode() == 0 && receiver.exitCode() == 0 && job.arrivedIn(to.path(), true);
    if (r.ok) {
        r.seconds = since(startNs, endNs);
        // sz and rz end with the batch, often before the file is seen complete, and /proc
        // forgets them once they are waited for: their CPU is what their lives cost, from the
        // kernel's account of ended children, less what they had used before the offer. The
        // rest of their lives after the last file is the batch's few closing bytes.
        const double lives = endedChildrenCpu();
        r.cpu = cpu0 < 0 || childrenBefore < 0 || lives < 0 ? -1 : lives - childrenBefore - cpu0;
    } else {
        r.why = startNs < 0 ? QStringLiteral("no ZFILE on the line")
                : endNs < 0 ? QStringLiteral("the file did not arrive whole")
                            : QStringLiteral("sz/rz did not end well");
    }
    return r;
}

}  // namespace

QStringList lineVariants()
{
    QStringList names;
    for (const LineVariant& line : knownLines())
        names << line.name;
    return names;
}

int runPaced(const PacedOptions& o)
{
    QTextStream out(stdout);
    const QString sz = QStandardPaths::findExecutable(QStringLiteral("sz"));
    const QString rz = QStandardPaths::findExecutable(QStringLiteral("rz"));
    const bool lrzsz = o.lrzsz && !sz.isEmpty() && !rz.isEmpty();
    QList<const LineVariant*> lines;
    for (const QString& name : o.lines) {
        const LineVariant* line = lineNamed(name);
        if (!line) {
            out << QStringLiteral("no line variant \"%1\" (known: %2)\n")
                       .arg(name, lineVariants().join(QLatin1Char(',')));
            return 1;
        }
        lines << line;
    }
    QList<QPair<int, int>> paths;
    for (int rate : o.rates)
        for (int rtt : o.roundTrips)
            paths.append({rate, rtt});
    paths += o.paths;
    QList<int> counts = o.fileCounts;
    if (counts.isEmpty())
        counts << 1;

    out << QStringLiteral(
        "two nelk programs through a relay that paces the line (8N1: a byte is 10 bits) and adds the round trip;\n");
    out << (o.fileCounts.isEmpty()
                ? QStringLiteral("one file of %1, random bytes\n")
                      .arg(o.size > 0 ? QStringLiteral("%1 bytes").arg(o.size)
                                      : QStringLiteral("%1 s of the line at each rate").arg(o.seconds))
                : QStringLiteral("files of %1 bytes in one call (sz: in one batch), random bytes\n").arg(o.fileSize));
    out << QStringLiteral(
        "timed: from the first offer entering the line to the last file complete and right under its final name;\n"
        "bit/s 0 = unpaced; of line = bytes/s / (bit/s / 10); vs lrzsz = bytes/s / sz->rz bytes/s of the same row;\n"
        "of bound = share of the classic frames' stop-and-wait limit, 255 / (264 + RTT x bit/s / 10);\n"
        "CPU s/MB = CPU seconds of both ends over the timed part per MB (10^6 bytes) of file data moved\n");
    const auto header = QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10 %11 %12  %13\n")
                            .arg(QStringLiteral("what"), -22)
                            .arg(QStringLiteral("bit/s"), 8)
                            .arg(QStringLiteral("RTT ms"), 6)
                            .arg(QStringLiteral("files"), 5)
                            .arg(QStringLiteral("bytes"), 9)
                            .arg(QStringLiteral("seconds"), 8)
                            .arg(QStringLiteral("s/file"), 8)
                            .arg(QStringLiteral("MB/s"), 8)
                            .arg(QStringLiteral("of line"), 7)
                            .arg(QStringLiteral("vs lrzsz"), 8)
                            .arg(QStringLiteral("of bound"), 8)
                            .arg(QStringLiteral("CPU s/MB"), 8)
                            .arg(QStringLiteral("agreed"));
    out << header;
    out.flush();

    int failures = 0;
    int extensionRows = 0, extensionAtTarget = 0, extensionAhead = 0, extensionCompared = 0;
    int lrzszRows = 0, lrzszFailed = 0;
    double lowestShare = 2, lowestRatio = 1e9;
    QString lowestShareRow, lowestRatioRow;
    for (const QPair<int, int>& path : paths) {
        const int rate = path.first;
        const int rtt = path.second;
        const double lineBytes = rate / 10.0;
        for (int count : counts) {
            Job job;
            job.count = count;
            job.size = !o.fileCounts.isEmpty() ? o.fileSize
                       : o.size > 0            ? o.size
                       : rate > 0              ? int(o.seconds * lineBytes)
                                               : 50 << 20;
            double lrzszRate = 0;
            bool lrzszFailedHere = false;
            const auto row = [&](const QString& what, const Result& r, bool extension, bool classic) {
                const QString lead = QStringLiteral("%1 %2 %3 %4 %5")
                                         .arg(what, -22)
                                         .arg(rate, 8)
                                         .arg(rtt, 6)
                                         .arg(job.count, 5)
                                         .arg(job.bytes(), 9);
                if (!r.ok || r.seconds <= 0) {
                    out << lead << QStringLiteral(" FAILED: %1\n").arg(r.why);
                    ++failures;
                    out.flush();
                    return 0.0;
                }
                const double perSecond = double(job.bytes()) / r.seconds;
                const double ofLine = rate > 0 ? perSecond / lineBytes : 0;
                const QString share =
                    rate > 0 ? QString::number(100.0 * ofLine, 'f', 1) + QLatin1Char('%') : QStringLiteral("-");
                const QString ratio = lrzszRate > 0     ? QString::number(perSecond / lrzszRate, 'f', 3)
                                      : lrzszFailedHere ? QStringLiteral("failed")
                                                        : QStringLiteral("-");
                const QString bound =
                    classic && rate > 0
                        ? QString::number(100.0 * ofLine / stopAndWaitBound(rate, rtt), 'f', 1) + QLatin1Char('%')
                        : QStringLiteral("-");
                QString agreed = r.agreed.isEmpty() ? QStringLiteral("classic") : r.agreed;
                if (extension && r.agreed.isEmpty())
                    agreed += QStringLiteral(" (no extension agreed!)");
                out << lead
                    << QStringLiteral(" %1 %2 %3 %4 %5 %6 %7  %8\n")
                           .arg(r.seconds, 8, 'f', 2)
                           .arg(r.seconds / job.count, 8, 'f', 4)
                           .arg(perSecond / 1e6, 8, 'f', 3)
                           .arg(share, 7)
                           .arg(ratio, 8)
                           .arg(bound, 8)
                           .arg(r.cpu < 0 ? QStringLiteral("-")
                                          : QString::number(r.cpu / (double(job.bytes()) / 1e6), 'f', 4),
                                8)
                           .arg(agreed);
                out.flush();
                if (extension && rate > 0) {
                    const QString where = QStringLiteral("%1 at %2 bit/s, RTT %3 ms")
                                              .arg(what.section(QLatin1Char(' '), 1))
                                              .arg(rate)
                                              .arg(rtt);
                    ++extensionRows;
                    extensionAtTarget += ofLine >= 0.95;
                    if (ofLine < lowestShare) {
                        lowestShare = ofLine;
                        lowestShareRow = where;
                    }
                }
                if (extension && lrzszRate > 0) {
                    const QString where = QStringLiteral("%1 at %2 bit/s, RTT %3 ms")
                                              .arg(what.section(QLatin1Char(' '), 1))
                                              .arg(rate)
                                              .arg(rtt);
                    ++extensionCompared;
                    extensionAhead += perSecond > lrzszRate;
                    if (perSecond / lrzszRate < lowestRatio) {
                        lowestRatio = perSecond / lrzszRate;
                        lowestRatioRow = where;
                    }
                }
                return perSecond;
            };
            if (lrzsz) {
                ++lrzszRows;
                const Result r = lrzszRun(job, rate, rtt, sz, rz);
                lrzszRate = row(QStringLiteral("lrzsz sz -> rz"), r, false, false);
                lrzszFailedHere = lrzszRate <= 0;
                lrzszFailed += lrzszFailedHere;
            }
            for (const LineVariant* line : lines) {
                const QString suffix = line->name == QLatin1String("plain") ? QString() : QLatin1Char(' ') + line->name;
                const auto both = [&](const QString& what, bool extensions) {
                    if (o.download)
                        row(what + QStringLiteral(" download") + suffix,
                            nelkRun(o, job, rate, rtt, true, extensions, *line), extensions, !extensions);
                    if (o.upload)
                        row(what + QStringLiteral(" upload") + suffix,
                            nelkRun(o, job, rate, rtt, false, extensions, *line), extensions, !extensions);
                };
                if (o.extension)
                    both(QStringLiteral("ext"), true);
                if (o.classic)
                    both(QStringLiteral("classic"), false);
            }
        }
    }
    if (o.lrzsz && !lrzsz)
        out << QStringLiteral("lrzsz: sz/rz not installed, no comparison rows (apt-get install lrzsz)\n");
    if (lrzszRows > 0)
        out << QStringLiteral("lrzsz rows: %1 of %2 failed%3\n")
                   .arg(lrzszFailed)
                   .arg(lrzszRows)
                   .arg(lrzszFailed > 0 ? QStringLiteral(" (counted among the failures)") : QString());
    if (extensionRows > 0)
        out << QStringLiteral("paced extension rows: %1 of %2 at >= 95% of the line (lowest %3%, %4)\n")
                   .arg(extensionAtTarget)
                   .arg(extensionRows)
                   .arg(100.0 * lowestShare, 0, 'f', 1)
                   .arg(lowestShareRow);
    if (extensionCompared > 0)
        out << QStringLiteral(
                   "extension rows beside a completed lrzsz row: %1 of %2 ahead of lrzsz (lowest ratio %3, %4)\n")
                   .arg(extensionAhead)
                   .arg(extensionCompared)
                   .arg(lowestRatio, 0, 'f', 3)
                   .arg(lowestRatioRow);
    out << QStringLiteral("failed rows: %1\n").arg(failures);
    return failures;
}

namespace {

qint64 residentKiB(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

}  // namespace

int runCalls(const QString& nelk, const QList<int>& counts)
{
    QTextStream out(stdout);
    // A bus of the benchmark's own, so that no desktop session is needed or disturbed.
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    QByteArray address;
    if (!daemon.waitForStarted(10000)
        || !waitFor(
            [&] {
                address += daemon.readAllStandardOutput();
                return address.contains('\n');
            },
            10000)) {
        out << "no dbus-daemon: install dbus-daemon\n";
        return 1;
    }
    const QString bus = QString::fromLatin1(address.trimmed());
    QDBusConnection connection = QDBusConnection::connectToBus(bus, QStringLiteral("nelk-bench"));
    Program office, branch;
    office.bus = branch.bus = bus;
    office.service = QStringLiteral("org.nelk.NELK.office");
    branch.service = QStringLiteral("org.nelk.NELK.branch");
    if (!office.configure(QStringLiteral("127.0.0.1:%1").arg(office.port), QStringLiteral("branch"), true)
        || !branch.configure(QStringLiteral("127.0.0.1:%1").arg(office.port), QStringLiteral("office"), true)
        || !office.addKeys(QStringLiteral("VirtualModem"), QStringLiteral("CarrierLossDelay=0\n"))
        || !branch.addKeys(QStringLiteral("VirtualModem"), QStringLiteral("CarrierLossDelay=0\n"))
        // The logon's answer comes without the delay that keeps guessers slow.
        || !office.addKeys(QStringLiteral("Security"), QStringLiteral("LogonFailDelay=0\n")) || !office.start(nelk)
        || !branch.start(nelk)) {
        out << "the programs did not start\n";
        return 1;
    }
    const auto call = [&](const QString& path, const QString& iface, const QString& member, const QVariantList& args) {
        QDBusMessage m = QDBusMessage::createMethodCall(branch.service, path, iface, member);
        m.setArguments(args);
        return connection.call(m, QDBus::Block, 600000);
    };
    const auto truth = [](const QDBusMessage& reply) {
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
               && reply.arguments().first().toBool();
    };
    const QString root = QStringLiteral("/RodiZudedi");
    const QString rodi = QStringLiteral("org.nelk.RodiZudedi");
    const QString outBox = office.path(QStringLiteral("Users/branch/OutBox/"));
    QDir().mkpath(outBox);

    out << QStringLiteral("calls one after another, each logs on, asks for the files waiting (none) and hangs up;\n"
                          "RSS = resident memory of each program (KiB) after that many calls\n");
    out << QStringLiteral("%1 %2 %3 %4 %5\n")
               .arg(QStringLiteral("calls"), 6)
               .arg(QStringLiteral("office RSS"), 11)
               .arg(QStringLiteral("branch RSS"), 11)
               .arg(QStringLiteral("s/call"), 8)
               .arg(QStringLiteral("failed"), 7);
    out << QStringLiteral("%1 %2 %3\n")
               .arg(0, 6)
               .arg(residentKiB(office.process.processId()), 11)
               .arg(residentKiB(branch.process.processId()), 11);
    out.flush();
    int done = 0, failed = 0, failedHere = 0;
    QElapsedTimer clock;
    clock.start();
    int since = 0;
    for (int target : counts) {
        for (; done < target; ++done) {
            bool ok = false;
            // A line still held from the call before answers busy: try again shortly.
            for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
                if (attempt > 0)
                    waitFor([] { return false; }, 100);
                if (!truth(call(QStringLiteral("/RodiZudedi/UserData"), QStringLiteral("org.nelk.UserData"),
                                QStringLiteral("AssignCurrentUser"),
                                {QVariant::fromValue(qint16(0)), QStringLiteral("branch"), true})))
                    continue;
                ok = truth(call(root, rodi, QStringLiteral("CheckConnection"), {false, false, false, false}));
                if (!ok)
                    call(root, rodi, QStringLiteral("StopPort"), {});
            }
            ok = ok && truth(call(root, rodi, QStringLiteral("ReceiveFiles"), {true}));
            call(root, rodi, QStringLiteral("StopPort"), {});
            failedHere += !ok;
        }
        const double perCall = double(clock.nsecsElapsed()) / 1e9 / std::max(1, done - since);
        out << QStringLiteral("%1 %2 %3 %4 %5\n")
                   .arg(done, 6)
                   .arg(residentKiB(office.process.processId()), 11)
                   .arg(residentKiB(branch.process.processId()), 11)
                   .arg(perCall, 8, 'f', 3)
                   .arg(failedHere, 7);
        out.flush();
        failed += failedHere;
        failedHere = 0;
        since = done;
        clock.restart();
    }
    branch.stop();
    office.stop();
    daemon.terminate();
    daemon.waitForFinished(5000);
    return failed;
}
