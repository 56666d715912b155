/*
 * Measures how fast a file crosses a line of limited rate and added delay, either between two nelk
 * processes or from sz to rz, and prints a table row for each run. runPaced walks through the
 * rates and round trips and runs sz/rz first for each pair, because the later rows are divided by
 * that speed. A run prepares temporary folders, sets a watch on the relay, starts both ends and
 * polls the receiving folder until the file's bytes match. The watch takes the start time and the
 * CPU baseline when the file's offer passes, which leaves start-up and call set-up out of the
 * figures. A failed run becomes a failed row and the bench goes on.
 */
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

#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <functional>
#include <memory>

namespace {

// CPU seconds of a running process, from /proc.
double processCpu(qint64 pid)
{
    // The entry exists only as long as the process does. Afterwards the open fails and the result
    // is 0, so a reading meant for a difference has to be taken while the process runs.
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    // The fields after the command name, which is in parentheses and may hold blanks.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    // Skipping the bracket and one blank makes fields[0] the state letter, the third field of the
    // line. Indexes 11 and 12 are then fields 14 and 15, user and system time in clock ticks. At
    // 100 ticks a second, 150 + 50 ticks give 2.0 seconds.
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Port 0 lets the system choose an unused port. The probe closes on return, which frees the number
// for a program to listen on. A result of 0 means that listening failed.
quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// A xorshift generator with a fixed start value, so runs of equal size carry equal bytes and their
// times can be compared. The start value must not be 0: the shifts and XORs would then yield
// nothing but zeros.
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

// The complete file of that name (any case) somewhere below folder.
bool arrived(const QString& folder, const QString& name, const QByteArray& bytes)
{
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        // Comparing sizes before contents matters because this runs at every poll: a file that is
        // still growing is passed over without being read. Once name and size match, the content
        // alone decides and the search ends there.
        if (info.fileName().compare(name, Qt::CaseInsensitive) == 0 && info.size() == bytes.size()) {
            QFile f(info.filePath());
            return f.open(QIODevice::ReadOnly) && f.readAll() == bytes;
        }
    }
    return false;
}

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
    // Both files must be in place before start(). The first arg() fills %1 with this program's own
    // port, and the second fills %2 and %3 with the address to dial and the extension switch. In
    // the user file peer replaces both places marked %1.
    bool configure(const QString& officeLine, const QString& peer, bool extensions)
    {
        return writeFile(path(QStringLiteral("NELK.ini")),
                         crlf(QStringLiteral("[Messages]\nEnabledMessages=False\nEnabledEvents=False\n[Log]\nEnabled=True\n"
                                             "[Sheduler]\nEnabled=True\n[Ports]\nCom1=virtual\n[VirtualModem]\n"
                                             "Listen=127.0.0.1:%1\nRingInterval=200\nSpeed=0\n[Phonebook]\noffice=%2\n"
                                             "[Properties]\nCommPort=1\nSettings=115200,n,8,1\nDialling=T\nCountInDial=1\n"
                                             "[Link]\nExtensions=%3\n")
                                  .arg(port)
                                  .arg(officeLine, extensions ? QStringLiteral("True") : QStringLiteral("False"))))
               && writeFile(path(QStringLiteral("Users/USERS.ini")),
                            crlf(QStringLiteral("[1]\nUserName=branch\nPassword=bench-pw\nFolder=./%1\nPhone=%1\n").arg(peer)));
    }
    bool start(const QString& nelk)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Each program gets its own home and data folder, so the two ends share no files with each
        // other or with an installed copy. The offscreen platform lets them run without a display.
        env.insert(QStringLiteral("NELK_HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(nelk, QStringList());
        QByteArray output;
        // True only once the start message has been seen. The output is collected across polls
        // because the message may come in pieces. The wait also ends when the process exits, which
        // saves the full minute after an early failure, so the text has to be tested once more
        // afterwards.
        return process.waitForStarted(30000) && waitFor(
                                                    [&] {
                                                        output += process.readAll();
                                                        return output.contains("NELK: started")
                                                               || process.state() == QProcess::NotRunning;
                                                    },
                                                    60000)
               && output.contains("NELK: started");
    }
    // Asks the program to end by itself and kills it only after 30 seconds. A second call does
    // nothing, so the destructor may follow an explicit stop.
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
        // The last matching line wins. The offset 20 is the length of the searched text, and
        // section() drops the first word: "1 A B" gives "A B".
        if (log.open(QIODevice::ReadOnly))
            for (const QByteArray& line : log.readAll().split('\n'))
                if (const qsizetype at = line.indexOf("EXTENSIONS: NELKEXT="); at >= 0)
                    // The log's fields are cut by tabs; the version number comes first.
                    words = QString::fromLatin1(line.mid(at + 20).split('\t').first()).simplified().section(QLatin1Char(' '), 1);
        return words;
    }
    // Covers the early returns of nelkRun, where a program may already be running.
    ~Program() { stop(); }
};

struct Result {
    bool ok = false;
    QString why;         // when not ok
    double seconds = 0;  // from the offer's first byte on the line to the complete file
    double cpu = 0;      // seconds of CPU of both ends over that time
    QString agreed;      // the features the call used
};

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

// Generous: twice what the slowest way of carrying the file allows, and time to call.
int budgetMs(int size, int rate, int rtt)
{
    // For 9600 bytes at 9600 bit/s and 100 ms the bound allows 680 bytes/s, about 14.1 s. Doubled
    // and added to the minute for the call, this gives 88235 ms. The rate must be above 0.
    return int(60000 + 2000.0 * size / (rate / 10.0 * stopAndWaitBound(rate, rtt)));
}

// The calling program (branch) fetches from (download) or delivers to (upload) the answering
// one (office); the relay sits on the line between them.
Result nelkRun(const PacedOptions& o, int size, int rate, int rtt, bool download, bool extensions)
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
    // Only the first call is carried. toOffice doubles as the mark that a call exists, so later
    // connections are not attached. The caller goes in as the first end, which makes direction 0
    // run from branch to office.
    QObject::connect(&line, &QTcpServer::newConnection, &line, [&] {
        QTcpSocket* caller = line.nextPendingConnection();
        if (!caller || toOffice)
            return;
        toOffice = std::make_unique<QTcpSocket>();
        toOffice->connectToHost(QHostAddress::LocalHost, office.port);
        relay.attach(caller, toOffice.get());
    });

    const QByteArray bytes = payload(size);
    // The branch is given the port of line, not the office's own port; this is what leads its call
    // through the relay.
    if (!office.configure(QStringLiteral("127.0.0.1:%1").arg(office.port), QStringLiteral("branch"), extensions)
        || !branch.configure(QStringLiteral("127.0.0.1:%1").arg(line.serverPort()), QStringLiteral("office"), extensions)) {
        r.why = QStringLiteral("cannot write the program folders");
        return r;
    }
    const QString outBox = download ? office.path(QStringLiteral("Users/branch/OutBox/payload.bin"))
                                    : branch.path(QStringLiteral("Users/office/OutBox/payload.bin"));
    const QString inBox = download ? branch.path(QStringLiteral("Users/office/InBox"))
                                   : office.path(QStringLiteral("Users/branch/InBox"));
    // One second back, so the moment named in the task's heading has already passed when the
    // branch starts.
    const QString due = QDateTime::currentDateTime().addSecs(-1).toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
    if (!writeFile(outBox, bytes)
        || !writeFile(branch.path(QStringLiteral("TASKS.ini")),
                      crlf(QStringLiteral("[%1]\nTaskType=0\nParameter=branch\nDescription=bench\nStatus=0\nCountTry=0\n").arg(due)))) {
        r.why = QStringLiteral("cannot write the file");
        return r;
    }
    QDir().mkpath(inBox);

    // The clock starts as the offer of the file enters the line, in the direction the file goes.
    const int dataDirection = download ? 1 : 0;
    StreamMatch offer({QByteArrayLiteral("FILE=payload.bin")});
    qint64 startNs = -1;
    double cpu0 = 0;
    // Set before either program starts, so the offer cannot slip by. Only chunks of the file's own
    // direction reach the matcher; bytes of the other direction would break up a needle split
    // between chunks.
    relay.setWatch([&](int direction, const QByteArray& chunk, qint64 ns) {
        if (startNs < 0 && direction == dataDirection && offer.feed(chunk)) {
            startNs = ns;
            cpu0 = processCpu(office.process.processId()) + processCpu(branch.process.processId());
        }
    });
    // The office comes first and must have reported its start before the branch, which places the
    // call, is launched.
    if (!office.start(o.nelk) || !branch.start(o.nelk)) {
        r.why = QStringLiteral("nelk did not start");
        return r;
    }
    // It stops when the file stands complete and right under its final name.
    qint64 endNs = -1;
    // The folder is searched only after the offer has been seen, so an end time always has a start
    // time to go with it. The end is read from the relay's clock, as since() subtracts the watch's
    // time from it.
    r.ok = waitFor(
        [&] {
            if (startNs >= 0 && arrived(inBox, QStringLiteral("payload.bin"), bytes))
                endNs = relay.elapsedNs();
            return endNs >= 0;
        },
        budgetMs(size, rate, rtt), 2);
    if (r.ok) {
        r.seconds = since(startNs, endNs);
        // Read before the programs are stopped, while their /proc entries still exist.
        r.cpu = processCpu(office.process.processId()) + processCpu(branch.process.processId()) - cpu0;
    } else {
        r.why = startNs < 0 ? QStringLiteral("no offer on the line") : QStringLiteral("the file did not arrive whole");
    }
    // The branch is stopped before its log is read, so that the log is no longer being written.
    branch.stop();
    office.stop();
    r.agreed = branch.agreed();
    return r;
}

// sz sends the file to rz through the same relay.
Result lrzszRun(int size, int rate, int rtt, const QString& sz, const QString& rz)
{
    Result r;
    r.agreed = QStringLiteral("ZMODEM");
    // Two folders, because the file keeps its name and arrived() must not find the source.
    QTemporaryDir from, to;
    const QByteArray bytes = payload(size);
    if (!writeFile(from.path() + QStringLiteral("/payload.bin"), bytes)) {
        r.why = QStringLiteral("cannot write the file");
        return r;
    }
    PacedRelay relay(rate, rtt);
    QProcess sender, receiver;
    // Only standard error is dropped. Standard output carries the protocol, so the channels must
    // not be merged here as they are for nelk.
    for (QProcess* p : {&sender, &receiver})
        p->setStandardErrorFile(QProcess::nullDevice());
    sender.setWorkingDirectory(from.path());
    receiver.setWorkingDirectory(to.path());
    relay.attach(&sender, &receiver);
    // The clock starts with sz's ZFILE header (its offer of the file): binary with a CRC-16 or
    // a CRC-32, or hexadecimal.
    StreamMatch offer({QByteArray("*\x18" "A\x04", 4), QByteArray("*\x18" "C\x04", 4), QByteArrayLiteral("**\x18" "B04")});
    // In the strings above, the break after \x18 keeps the A, C and B04 that follow from being
    // read as more digits of the hex escape.
    qint64 startNs = -1;
    double cpu0 = 0;
    relay.setWatch([&](int direction, const QByteArray& chunk, qint64 ns) {
        if (startNs < 0 && direction == 0 && offer.feed(chunk)) {
            startNs = ns;
            cpu0 = processCpu(sender.processId()) + processCpu(receiver.processId());
        }
    });
    receiver.start(rz, {QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("-y")});
    sender.start(sz, {QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("payload.bin")});
    qint64 endNs = -1;
    double cpu1 = 0;
    // Waits for the complete file and then for both programs to exit, but the time and CPU are
    // fixed at the moment of arrival. The test for endNs < 0 keeps later polls from moving them,
    // so the closing exchange of sz and rz is not counted.
    const bool done = waitFor(
        [&] {
            if (startNs >= 0 && endNs < 0 && arrived(to.path(), QStringLiteral("payload.bin"), bytes)) {
                endNs = relay.elapsedNs();
                cpu1 = processCpu(sender.processId()) + processCpu(receiver.processId());
            }
            return endNs >= 0 && receiver.state() == QProcess::NotRunning && sender.state() == QProcess::NotRunning;
        },
        budgetMs(size, rate, rtt), 2);
    // After a timeout either program may still be running, and the waits below would each use up
    // their 5 seconds.
    if (!done) {
        sender.kill();
        receiver.kill();
    }
    sender.waitForFinished(5000);
    receiver.waitForFinished(5000);
    // A complete file is not enough: both programs must also have exited with 0.
    r.ok = done && sender.exitCode() == 0 && receiver.exitCode() == 0;
    if (r.ok) {
        r.seconds = since(startNs, endNs);
        r.cpu = cpu1 - cpu0;
    } else {
        r.why = startNs < 0 ? QStringLiteral("no ZFILE on the line")
              : endNs < 0   ? QStringLiteral("the file did not arrive whole")
                            : QStringLiteral("sz/rz did not end well");
    }
    return r;
}

}  // namespace

// Returns the number of failed rows, 0 when all went well. A missing sz or rz is not a failure; it
// only removes the comparison rows.
int runPaced(const PacedOptions& o)
{
    QTextStream out(stdout);
    const QString sz = QStandardPaths::findExecutable(QStringLiteral("sz"));
    const QString rz = QStandardPaths::findExecutable(QStringLiteral("rz"));
    const bool lrzsz = o.lrzsz && !sz.isEmpty() && !rz.isEmpty();
    out << QStringLiteral("two nelk programs through a paced relay (8N1: a byte is 10 bits); a file of %1, random bytes\n")
               .arg(o.size > 0 ? QStringLiteral("%1 bytes").arg(o.size)
                               : QStringLiteral("%1 s of the line at each rate").arg(o.seconds));
    out << QStringLiteral("timed: from the file's offer entering the line to the file complete and right under its final name;\n"
                          "of line = bytes/s / (bit/s / 10); vs lrzsz = bytes/s / sz->rz bytes/s of the same rate and RTT;\n"
                          "of bound = share of the classic frames' stop-and-wait limit, 255 / (264 + RTT x bit/s / 10);\n"
                          "CPU = both ends over the timed part, share of one core\n");
    // The widths must agree with those of the data rows. Where a row adds a percent sign, its
    // number is one narrower: 6 for "of line" under a heading of 7, and 4 for CPU under 5.
    const auto header = QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10  %11\n")
                            .arg(QStringLiteral("what"), -18)
                            .arg(QStringLiteral("bit/s"), 6)
                            .arg(QStringLiteral("RTT ms"), 6)
                            .arg(QStringLiteral("bytes"), 7)
                            .arg(QStringLiteral("seconds"), 8)
                            .arg(QStringLiteral("bytes/s"), 8)
                            .arg(QStringLiteral("of line"), 7)
                            .arg(QStringLiteral("vs lrzsz"), 8)
                            .arg(QStringLiteral("of bound"), 8)
                            .arg(QStringLiteral("CPU"), 5)
                            .arg(QStringLiteral("agreed"));
    out << header;
    out.flush();

    int failures = 0;
    int extensionRows = 0, extensionAtTarget = 0, extensionAhead = 0, extensionCompared = 0;
    double lowestShare = 2, lowestRatio = 1e9;
    QString lowestShareRow, lowestRatioRow;
    for (int rate : o.rates) {
        const double lineBytes = rate / 10.0;
        // Without a fixed size the file grows with the rate: 10 seconds at 9600 bit/s make 9600
        // bytes.
        const int size = o.size > 0 ? o.size : int(o.seconds * lineBytes);
        for (int rtt : o.roundTrips) {
            // Starts at 0 for each rate and RTT, and row() reads it by reference. While it is 0,
            // because lrzsz was not run or failed, the ratio column shows "-" and the row is left
            // out of the comparison.
            double lrzszRate = 0;
            // Prints one result and returns its bytes per second, or 0 for a failure. The
            // extension flag enters the row in the closing summary, and classic fills the column
            // for the stop-and-wait bound.
            const auto row = [&](const QString& what, const Result& r, bool extension, bool classic) {
                // Leaving here keeps failed runs out of the summary counts and guards the
                // divisions by r.seconds below.
                if (!r.ok || r.seconds <= 0) {
                    out << QStringLiteral("%1 %2 %3 %4 failed: %5\n").arg(what, -18).arg(rate, 6).arg(rtt, 6).arg(size, 7).arg(r.why);
                    ++failures;
                    out.flush();
                    return 0.0;
                }
                const double perSecond = size / r.seconds;
                const double ofLine = perSecond / lineBytes;
                const QString ratio = lrzszRate > 0 ? QString::number(perSecond / lrzszRate, 'f', 3) : QStringLiteral("-");
                // Both figures are shares of the line, so their quotient is the share of the
                // bound. With 0.68 of the line at 9600 bit/s and 100 ms, the bound of 0.708 gives
                // 96.0%.
                const QString bound = classic ? QString::number(100.0 * ofLine / stopAndWaitBound(rate, rtt), 'f', 1) + QLatin1Char('%')
                                              : QStringLiteral("-");
                QString agreed = r.agreed.isEmpty() ? QStringLiteral("classic") : r.agreed;
                // Such a row is marked but not counted as failed, and it still enters the summary.
                if (extension && r.agreed.isEmpty())
                    agreed += QStringLiteral(" (no extension agreed!)");
                out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7% %8 %9 %10%  %11\n")
                           .arg(what, -18)
                           .arg(rate, 6)
                           .arg(rtt, 6)
                           .arg(size, 7)
                           .arg(r.seconds, 8, 'f', 2)
                           .arg(perSecond, 8, 'f', 0)
                           .arg(100.0 * ofLine, 6, 'f', 1)
                           .arg(ratio, 8)
                           .arg(bound, 8)
                           .arg(100.0 * r.cpu / r.seconds, 4, 'f', 1)
                           .arg(agreed);
                // A run can take minutes, so each row is shown as soon as it is ready.
                out.flush();
                if (extension) {
                    const QString where = QStringLiteral("%1 at %2 bit/s, RTT %3 ms").arg(what.section(QLatin1Char(' '), 1)).arg(rate).arg(rtt);
                    ++extensionRows;
                    extensionAtTarget += ofLine >= 0.97;
                    // The start value of 2 stands for twice the line's rate, so an ordinary first
                    // row replaces it.
                    if (ofLine < lowestShare) {
                        lowestShare = ofLine;
                        lowestShareRow = where;
                    }
                    if (lrzszRate > 0) {
                        ++extensionCompared;
                        extensionAhead += perSecond > lrzszRate;
                        if (perSecond / lrzszRate < lowestRatio) {
                            lowestRatio = perSecond / lrzszRate;
                            lowestRatioRow = where;
                        }
                    }
                }
                return perSecond;
            };
            if (lrzsz)
                lrzszRate = row(QStringLiteral("lrzsz sz -> rz"), lrzszRun(size, rate, rtt, sz, rz), false, false);
            if (o.extension) {
                row(QStringLiteral("ext download"), nelkRun(o, size, rate, rtt, true, true), true, false);
                row(QStringLiteral("ext upload"), nelkRun(o, size, rate, rtt, false, true), true, false);
            }
            if (o.classic) {
                row(QStringLiteral("classic download"), nelkRun(o, size, rate, rtt, true, false), false, true);
                row(QStringLiteral("classic upload"), nelkRun(o, size, rate, rtt, false, false), false, true);
            }
        }
    }
    if (o.lrzsz && !lrzsz)
        out << QStringLiteral("lrzsz: sz/rz not installed, no comparison rows (apt-get install lrzsz)\n");
    // Counts only extension rows that succeeded, so the total here can be smaller than the number
    // of runs.
    if (extensionRows > 0) {
        out << QStringLiteral("extension rows: %1 of %2 at >= 97% of the line (lowest %3%, %4)")
                   .arg(extensionAtTarget)
                   .arg(extensionRows)
                   .arg(100.0 * lowestShare, 0, 'f', 1)
                   .arg(lowestShareRow);
        // Without a compared row lowestRatio would still hold its start value and have no row to
        // name.
        if (extensionCompared > 0)
            out << QStringLiteral("; %1 of %2 ahead of lrzsz (lowest ratio %3, %4)")
                       .arg(extensionAhead)
                       .arg(extensionCompared)
                       .arg(lowestRatio, 0, 'f', 3)
                       .arg(lowestRatioRow);
        out << QLatin1Char('\n');
    }
    return failures;
}
