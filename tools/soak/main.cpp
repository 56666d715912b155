// soak: two stations in one process, on real Qt timers and their virtual modems, call each
// other through tools/linesim over many seeds and fault mixes. Each run is a child process (so
// a crash is seen as one): a call over the bad line, then a clean call straight to the peer,
// and after each call the folders are checked. See --help and the README.

#include "automation/RodiZudedi.h"
#include "link/PortEvents.h"
#include "link/SettingsFile.h"
#include "link/Startup.h"
#include "link/Station.h"
#include "platform/Dialogs.h"
#include "platform/Messenger.h"
#include "platform/QtTimerService.h"
#include "platform/RoutedSerialControl.h"
#include "platform/VirtualModem.h"
#include "store/User.h"
#include "store/UserData.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <cstdio>

#include <sys/prctl.h>
#include <functional>
#include <memory>

using namespace nelk;

namespace {

using Files = QMap<QString, QByteArray>;

// The bound on one call: the longest legitimate end is the inactivity watchdog (60 to 70 s
// after the last byte), after time limits of 10 s that may follow one another.
constexpr qint64 kCallBoundMs = 180000;

struct Mix {
    const char* name;
    const char* args;  // linesim fault options; %CUT% becomes a seed-drawn byte count
};

const Mix kMixes[] = {
    {"corrupt-up", "--corrupt 0.002 --only up"},
    {"corrupt-down", "--corrupt 0.002 --only down"},
    {"corrupt-both", "--corrupt 0.0015"},
    {"drop-up", "--drop 0.002 --only up"},
    {"drop-down", "--drop 0.002 --only down"},
    {"drop-both", "--drop 0.0015"},
    {"dup-up", "--duplicate 0.003 --only up"},
    {"dup-down", "--duplicate 0.003 --only down"},
    {"dup-both", "--duplicate 0.002"},
    {"delay", "--delay 150 --speed 19200 --corrupt 0.0005"},
    {"cut-up", "--cut-after %CUT% --only up"},
    {"cut-down", "--cut-after %CUT% --only down"},
    {"mixed", "--corrupt 0.001 --drop 0.001 --duplicate 0.001"},
    {"heavy", "--corrupt 0.006 --drop 0.004 --duplicate 0.004"},
};

const Mix* findMix(const QString& name)
{
    for (const Mix& m : kMixes)
        if (name == QLatin1String(m.name))
            return &m;
    return nullptr;
}

QByteArray pattern(int size, quint32 seed)
{
    QByteArray b(size, Qt::Uninitialized);
    quint32 x = 2463534242u ^ (seed * 2654435761u);
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = char(x);
    }
    return b;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every regular file below a folder, hidden ones too, by path relative to it.
Files tree(const QString& folder)
{
    Files files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(folder).relativeFilePath(path), readAll(path));
    }
    return files;
}

bool pumpUntil(const std::function<bool()>& done, qint64 ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// With SOAK_TRACE set, every byte a station reads or writes goes to stderr.
class TracingSerial final : public SerialControl {
public:
    TracingSerial(QString name, std::unique_ptr<SerialControl> inner) : m_name(std::move(name)), m_in(std::move(inner))
    {
        m_in->setOnComm([this] { raiseOnComm(); });
        m_clock.start();
    }
    SerialControl& inner() { return *m_in; }
    qint16 commPort() const override { return m_in->commPort(); }
    void setCommPort(qint16 port) override { m_in->setCommPort(port); }
    QString settings() const override { return m_in->settings(); }
    void setSettings(const QString& s) override { m_in->setSettings(s); }
    bool portOpen() const override { return m_in->portOpen(); }
    void setPortOpen(bool open) override { m_in->setPortOpen(open); }
    int handshaking() const override { return m_in->handshaking(); }
    void setHandshaking(int mode) override { m_in->setHandshaking(mode); }
    int rThreshold() const override { return m_in->rThreshold(); }
    void setRThreshold(int bytes) override { m_in->setRThreshold(bytes); }
    int sThreshold() const override { return m_in->sThreshold(); }
    void setSThreshold(int bytes) override { m_in->setSThreshold(bytes); }
    int inBufferCount() const override { return m_in->inBufferCount(); }
    int outBufferCount() const override { return m_in->outBufferCount(); }
    QByteArray peek() const override { return m_in->peek(); }
    QByteArray input() override
    {
        const QByteArray b = m_in->input();
        trace("<", b);
        return b;
    }
    void output(const QByteArray& bytes) override
    {
        trace(">", bytes);
        m_in->output(bytes);
    }
    bool cdHolding() const override { return m_in->cdHolding(); }
    bool dtrEnable() const override { return m_in->dtrEnable(); }
    void setDtrEnable(bool on) override { m_in->setDtrEnable(on); }
    int commEvent() const override { return m_in->commEvent(); }

private:
    void trace(const char* dir, const QByteArray& b)
    {
        if (b.isEmpty())
            return;
        QByteArray text;
        for (char c : b) {
            const auto u = uchar(c);
            if (u >= 32 && u < 127 && u != '\\')
                text += c;
            else
                text += "\\x" + QByteArray::number(u, 16).rightJustified(2, '0');
        }
        std::fprintf(stderr, "%7lld %s %s %s\n", m_clock.elapsed(), qPrintable(m_name), dir, text.constData());
    }
    QString m_name;
    std::unique_ptr<SerialControl> m_in;
    QElapsedTimer m_clock;
};

struct Side {
    QString name;
    std::unique_ptr<TimerService> modemTimers;  // outlives the station, whose modem uses it
    QTemporaryDir dir;
    RecordingMessenger messenger;
    std::unique_ptr<Station> station;
    quint16 port = 0;
    Files originals;  // what was put in the OutBox, by name

    Station& st() { return *station; }
    QString userFolder;  // alpha's folder; the current user may change during a call
    QString user() const { return userFolder; }
    bool idle() { return !st().LinkSession && st().link.LinkMode == 0; }
    QStringList events() const
    {
        QStringList texts;
        for (const auto& e : messenger.events)
            texts << e.descrEn;
        return texts;
    }
};

void build(Side& side)
{
    StationServices services;
    services.dialogs = std::make_unique<ScriptedDialogs>();
    TracingSerial* tracing = nullptr;
    if (qEnvironmentVariableIsSet("SOAK_TRACE")) {
        side.modemTimers = std::make_unique<QtTimerService>();
        Side* s = &side;
        auto routed = std::make_unique<RoutedSerialControl>(*side.modemTimers, [s](const QString& section, const QString& key) {
            return s->st().settings().ReadSetting(QStringLiteral("NELK"), section, key);
        });
        auto t = std::make_unique<TracingSerial>(side.name, std::move(routed));
        tracing = t.get();
        services.serial = std::move(t);
    }
    side.station = std::make_unique<Station>(side.dir.path(), std::move(services));
    SettingsFile& ini = side.st().settings();
    const QString nelk = QStringLiteral("NELK");
    ini.WriteSetting(nelk, QStringLiteral("Ports"), QStringLiteral("Com1"), QStringLiteral("virtual"));
    ini.WriteSetting(nelk, QStringLiteral("VirtualModem"), QStringLiteral("Listen"), QStringLiteral("127.0.0.1:0"));
    ini.WriteSetting(nelk, QStringLiteral("VirtualModem"), QStringLiteral("RingInterval"), QStringLiteral("1500"));
    ini.WriteSetting(nelk, QStringLiteral("Messages"), QStringLiteral("EnabledMessages"), QStringLiteral("False"));
    ini.WriteSetting(nelk, QStringLiteral("Messages"), QStringLiteral("EnabledEvents"), QStringLiteral("True"));
    side.st().rodi().setExtCourel(&side.messenger);
    side.st().portEvents().setEnabled(true);
    const auto* serial = dynamic_cast<const RoutedSerialControl*>(tracing ? &tracing->inner() : &side.st().serial());
    side.port = serial && serial->virtualModem() ? serial->virtualModem()->listenPort() : 0;
}

// Same length and, frame by frame, the same plain sum of the data bytes.
bool passesChecksum(const QByteArray& sent, const QByteArray& got)
{
    if (sent.size() != got.size())
        return false;
    for (qsizetype at = 0; at < sent.size(); at += 255) {
        int sum = 0;
        for (qsizetype i = at; i < std::min<qsizetype>(at + 255, sent.size()); ++i)
            sum += uchar(got.at(i)) - uchar(sent.at(i));
        if (sum != 0)
            return false;
    }
    return true;
}

// The original whose frames have the same sums as these bytes ("" if none).
QString sumTwin(const Files& originals, const QByteArray& got)
{
    for (auto it = originals.cbegin(); it != originals.cend(); ++it)
        if (passesChecksum(it.value(), got))
            return it.key();
    return QString();
}

class Run {
public:
    Run(const Mix& mix, quint32 seed, const QString& linesim) : m_mix(mix), m_seed(seed), m_linesim(linesim) {}
    ~Run()
    {
        for (Side* s : {&m_client, &m_server})
            if (s->station)
                s->st().rodi().StopPort();
        if (m_sim.state() != QProcess::NotRunning) {
            m_sim.kill();
            m_sim.waitForFinished(3000);
        }
    }

    int exec()
    {
        m_server.name = QStringLiteral("server");
        m_client.name = QStringLiteral("client");
        build(m_server);
        build(m_client);
        if (!m_server.port || !m_client.port)
            return setupFailed("no virtual modem line");
        if (!startLinesim())
            return setupFailed("linesim did not start");
        for (Side* s : {&m_server, &m_client}) {
            // Number 100 is the bad line, 101 the same peer straight.
            const quint16 peer = s == &m_client ? m_server.port : m_client.port;
            s->st().settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Phonebook"), QStringLiteral("100"),
                                            QStringLiteral("127.0.0.1:%1").arg(s == &m_client ? m_simPort : peer));
            s->st().settings().WriteSetting(QStringLiteral("NELK"), QStringLiteral("Phonebook"), QStringLiteral("101"),
                                            QStringLiteral("127.0.0.1:%1").arg(peer));
            s->st().userData().Add(1, QStringLiteral("alpha"), QStringLiteral("secret"), QString(),
                                   QStringLiteral("100"));
            s->st().userData().SaveUsers();
            s->st().startup().StartUp();
            s->st().userData().AssignCurrentUser(1, QString(), true);
            s->userFolder = s->st().userData().currentUserPeek()->UserFolderFullPath();
        }
        fill(m_server, "s", m_seed);
        fill(m_client, "c", m_seed + 1000);

        const bool firstEnded = call("bad", false);
        const bool bad = check("after the bad call", false);
        bool second = false;
        if (firstEnded) {
            m_client.st().userData().AssignCurrentUser(1, QString(), true);
            m_client.st().userData().currentUserPeek()->setPhone(QStringLiteral("101"));
            // The modems take a moment to put the old line down.
            pumpUntil([] { return false; }, 3000);
            second = call("clean", true);
            check("after the clean call", true);
        }
        std::printf("LINE %s\n", qPrintable(m_lineSummary));
        if (m_failures && qEnvironmentVariableIsSet("SOAK_EVENTS")) {
            for (Side* s : {&m_server, &m_client})
                std::printf("EVENTS %s: %s\n", qPrintable(s->name), qPrintable(s->events().join(QStringLiteral(" | "))));
        }
        std::printf("RESULT %s %s seed %u bad-call:%s %s\n", m_failures ? "FAIL" : "ok", m_mix.name, m_seed,
                    bad ? "clean" : "faulty", qPrintable(m_end));
        (void)second;
        std::fflush(stdout);
        return m_failures ? 1 : 0;
    }

private:
    int setupFailed(const char* why)
    {
        std::printf("RESULT SETUP %s seed %u: %s\n", m_mix.name, m_seed, why);
        return 3;
    }

    bool startLinesim()
    {
        QString args = QString::fromLatin1(m_mix.args);
        args.replace(QStringLiteral("%CUT%"), QString::number(200 + (m_seed * 1237u) % 6000u));
        QStringList list{"--listen", "127.0.0.1:0", "--target", QStringLiteral("127.0.0.1:%1").arg(m_server.port),
                         "--seed", QString::number(m_seed)};
        list += args.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        m_sim.setProgram(m_linesim);
        // A run that crashes must not leave its line behind.
        m_sim.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_sim.setArguments(list);
        m_sim.start();
        if (!m_sim.waitForStarted(5000) || !m_sim.waitForReadyRead(5000))
            return false;
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("listening on [^:]+:(\\d+)"))
                                              .match(QString::fromLatin1(m_sim.readAllStandardOutput()));
        m_simPort = m.hasMatch() ? quint16(m.captured(1).toUInt()) : 0;
        QObject::connect(&m_sim, &QProcess::readyReadStandardError, [this] {
            m_lineSummary += QString::fromLatin1(m_sim.readAllStandardError()).trimmed();
        });
        return m_simPort != 0;
    }

    void fill(Side& side, const char* stem, quint32 seed)
    {
        // Empty, one byte, one whole frame, one byte over, and a few frames.
        const int sizes[] = {0, 1, 255, 256, 1800 + int(seed % 700)};
        for (int i = 0; i < int(std::size(sizes)); ++i) {
            const QString name = QStringLiteral("%1%2.bin").arg(QLatin1String(stem)).arg(i);
            const QByteArray bytes = pattern(sizes[i], seed * 10 + i);
            QFile f(side.user() + QStringLiteral("/OutBox/") + name);
            if (f.open(QIODevice::WriteOnly))
                f.write(bytes);
            side.originals.insert(name, bytes);
        }
    }

    bool call(const char* label, bool mustComplete)
    {
        const qsizetype from = m_client.messenger.events.size();
        QElapsedTimer t;
        t.start();
        m_client.st().userData().AssignCurrentUser(1, QString(), true);
        m_client.st().userData().currentUserPeek()->Ring(true, true, false, true);
        // The ring must start before "idle" means "over".
        pumpUntil([&] { return !m_client.idle(); }, 5000);
        const bool ended = pumpUntil([&] { return m_client.idle() && m_server.idle(); }, kCallBoundMs);
        const QStringList events = m_client.events().mid(from);
        const bool complete = events.contains(QStringLiteral("COMPLETE")) || events.contains(QStringLiteral("NO_FILES TO OUTBOX"));
        QString how = complete ? QStringLiteral("COMPLETE") : (events.isEmpty() ? QStringLiteral("-") : events.last());
        if (QString(QLatin1String(label)) == QLatin1String("bad"))
            m_end = QStringLiteral("%1 in %2 s").arg(how).arg(t.elapsed() / 1000);
        if (!ended)
            fail(QStringLiteral("%1 call did not end within %2 s (client idle %3, server idle %4)")
                     .arg(QLatin1String(label))
                     .arg(kCallBoundMs / 1000)
                     .arg(m_client.idle())
                     .arg(m_server.idle()));
        else if (mustComplete && !complete)
            fail(QStringLiteral("%1 call ended without COMPLETE: %2").arg(QLatin1String(label), events.join(QLatin1Char('|'))));
        return ended;
    }

    void fail(const QString& what)
    {
        ++m_failures;
        std::printf("FAIL %s\n", qPrintable(what));
        std::fflush(stdout);
    }
    void limit(const QString& what)
    {
        std::printf("LIMIT %s\n", qPrintable(what));
        std::fflush(stdout);
    }

    // One direction: sender's originals against the receiver's InBox and the sender's boxes.
    // Returns whether the bad call did any visible damage (a file refused, renamed or held back).
    bool checkDirection(Side& sender, Side& receiver, bool upper, const QString& when, bool everything)
    {
        bool clean = true;
        const Files inbox = tree(receiver.user() + QStringLiteral("/InBox"));
        const Files outbox = tree(sender.user() + QStringLiteral("/OutBox"));
        const Files sent = tree(sender.user() + QStringLiteral("/Sent"));
        QMap<QByteArray, QString> byContent;
        for (auto it = sender.originals.cbegin(); it != sender.originals.cend(); ++it)
            byContent.insert(it.value(), it.key());

        // What arrived under a final name is what was sent.
        QList<QByteArray> arrived;
        for (auto it = inbox.cbegin(); it != inbox.cend(); ++it) {
            const QString name = QFileInfo(it.key()).fileName();
            QString original;
            for (auto o = sender.originals.cbegin(); o != sender.originals.cend(); ++o)
                if ((upper ? o.key().toUpper() : o.key()) == name)
                    original = o.key();
            if (!original.isEmpty() && sender.originals.value(original) == it.value()) {
                arrived << it.value();
                continue;
            }
            clean = false;
            if (byContent.contains(it.value())) {
                // The bytes are right, the name is not: the FILE= line carries no checksum.
                limit(QStringLiteral("%1: %2 InBox holds %3, the bytes of %4 under a name damaged on the line")
                          .arg(when, receiver.name, it.key(), byContent.value(it.value())));
                arrived << it.value();
            } else if (!original.isEmpty() && passesChecksum(sender.originals.value(original), it.value())) {
                // Errors that cancel in a frame's plain sum: the frame format cannot see them.
                limit(QStringLiteral("%1: %2 InBox %3 differs from what was sent, yet every frame's sum holds")
                          .arg(when, receiver.name, it.key()));
                arrived << sender.originals.value(original);
            } else if (!original.isEmpty()) {
                const QByteArray& want = sender.originals.value(original);
                int diffs = 0;
                for (qsizetype i = 0; i < std::min(want.size(), it.value().size()); ++i)
                    diffs += want.at(i) != it.value().at(i);
                fail(QStringLiteral("%1: %2 InBox %3 differs from what was sent (%4 of %5 bytes, %6 differ)")
                         .arg(when, receiver.name, it.key())
                         .arg(it.value().size())
                         .arg(want.size())
                         .arg(diffs));
            } else if (const QString near = sumTwin(sender.originals, it.value()); !near.isEmpty()) {
                limit(QStringLiteral("%1: %2 InBox holds %3, %4 under a name damaged on the line, with errors every "
                                     "frame's sum misses")
                          .arg(when, receiver.name, it.key(), near));
                arrived << sender.originals.value(near);
            } else {
                fail(QStringLiteral("%1: %2 InBox holds %3 (%4 bytes), which was never sent")
                         .arg(when, receiver.name, it.key())
                         .arg(it.value().size()));
            }
        }
        // Moved to Sent only when the receiver holds it whole.
        for (auto it = sent.cbegin(); it != sent.cend(); ++it) {
            if (!byContent.contains(it.value()))
                fail(QStringLiteral("%1: %2 Sent holds %3, not a file it had").arg(when, sender.name, it.key()));
            else if (!arrived.contains(it.value()))
                fail(QStringLiteral("%1: %2 Sent holds %3, which %4 never received whole")
                         .arg(when, sender.name, it.key(), receiver.name));
        }
        // Nothing lost: every original is still waiting or was sent.
        for (auto it = sender.originals.cbegin(); it != sender.originals.cend(); ++it) {
            const bool waiting = outbox.value(it.key()) == it.value() && outbox.contains(it.key());
            bool moved = false;
            for (auto s = sent.cbegin(); s != sent.cend(); ++s)
                moved = moved || (QFileInfo(s.key()).fileName() == it.key() && s.value() == it.value());
            if (!waiting && !moved)
                fail(QStringLiteral("%1: %2 lost %3: neither in its OutBox nor in Sent").arg(when, sender.name, it.key()));
            if (waiting)
                clean = false;
            if (everything && !arrived.contains(it.value()))
                fail(QStringLiteral("%1: %2 never received %3").arg(when, receiver.name, it.key()));
            if (everything && waiting)
                fail(QStringLiteral("%1: %3 still waits in the %2 OutBox").arg(when, sender.name, it.key()));
        }
        return clean;
    }

    bool check(const char* when, bool everything)
    {
        const QString w = QLatin1String(when);
        for (Side* s : {&m_server, &m_client})
            if (!s->idle())
                fail(QStringLiteral("%1: %2 is not back to waiting").arg(w, s->name));
        const bool down = checkDirection(m_server, m_client, false, w, everything);
        const bool up = checkDirection(m_client, m_server, true, w, everything);
        return down && up;
    }

    const Mix& m_mix;
    quint32 m_seed;
    QString m_linesim;
    QProcess m_sim;
    quint16 m_simPort = 0;
    Side m_server;
    Side m_client;
    int m_failures = 0;
    QString m_end;
    QString m_lineSummary;
};

struct Job {
    QString mix;
    quint32 seed;
};

// The parent: runs every (mix, seed) as a child, a few at a time, and sums up.
int soak(const QStringList& mixes, quint32 first, quint32 last, int jobs, const QString& linesim)
{
    QList<Job> queue;
    for (const QString& mix : mixes)
        for (quint32 s = first; s <= last; ++s)
            queue.append({mix, s});
    const int total = int(queue.size());
    QMap<QString, QPair<int, int>> perMix;  // ok, failed
    QStringList failures;
    int running = 0;
    int done = 0;
    QEventLoop loop;
    std::function<void()> startNext = [&] {
        while (running < jobs && !queue.isEmpty()) {
            const Job job = queue.takeFirst();
            auto* p = new QProcess;
            p->setProcessChannelMode(QProcess::MergedChannels);
            ++running;
            auto* watchdog = new QTimer(p);
            watchdog->setSingleShot(true);
            QObject::connect(watchdog, &QTimer::timeout, p, [p] { p->kill(); });
            watchdog->start(int(2 * kCallBoundMs + 60000));
            QObject::connect(p, &QProcess::finished, &loop, [&, p, job, watchdog](int code, QProcess::ExitStatus status) {
                const bool hung = !watchdog->isActive();
                const QString out = QString::fromLocal8Bit(p->readAll());
                QString result;
                for (const QString& line : out.split(QLatin1Char('\n')))
                    if (line.startsWith(QLatin1String("RESULT")))
                        result = line;
                const bool ok = status == QProcess::NormalExit && code == 0 && !hung;
                auto& tally = perMix[job.mix];
                (ok ? tally.first : tally.second) += 1;
                if (!ok) {
                    QString why = hung ? QStringLiteral("HUNG (killed)")
                                 : status != QProcess::NormalExit ? QStringLiteral("CRASHED")
                                                                   : QStringLiteral("exit %1").arg(code);
                    failures << QStringLiteral("%1 seed %2: %3").arg(job.mix).arg(job.seed).arg(why);
                    std::printf("---- %s seed %u: %s\n%s\n", qPrintable(job.mix), job.seed, qPrintable(why),
                                qPrintable(out.trimmed()));
                } else {
                    for (const QString& line : out.split(QLatin1Char('\n')))
                        if (line.startsWith(QLatin1String("LIMIT")))
                            std::printf("%s seed %u: %s\n", qPrintable(job.mix), job.seed, qPrintable(line));
                }
                ++done;
                std::printf("[%d/%d] %s\n", done, total,
                            qPrintable(result.isEmpty() ? QStringLiteral("%1 seed %2: no result").arg(job.mix).arg(job.seed)
                                                        : result));
                std::fflush(stdout);
                p->deleteLater();
                --running;
                startNext();
                if (running == 0 && queue.isEmpty())
                    loop.quit();
            });
            p->start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--run"), job.mix, QStringLiteral("--seed"), QString::number(job.seed),
                      QStringLiteral("--linesim"), linesim});
        }
    };
    startNext();
    if (running > 0)
        loop.exec();
    std::printf("\nmix              ok  failed\n");
    int bad = 0;
    for (auto it = perMix.cbegin(); it != perMix.cend(); ++it) {
        std::printf("%-15s %4d %7d\n", qPrintable(it.key()), it.value().first, it.value().second);
        bad += it.value().second;
    }
    for (const QString& f : failures)
        std::printf("failed: %s\n", qPrintable(f));
    std::printf("%d runs, %d failed\n", total, bad);
    return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(NELK_VERSION_TEXT));
    QCommandLineParser parser;
    QStringList names;
    for (const Mix& m : kMixes)
        names << QLatin1String(m.name);
    parser.setApplicationDescription(
        QStringLiteral("Soaks the link on a bad line: for every mix and seed two stations call each other "
                       "through linesim, then once more straight, and every file, OutBox and Sent folder is "
                       "checked. Mixes: ")
        + names.join(QStringLiteral(", ")));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption seeds(QStringLiteral("seeds"), QStringLiteral("Seeds FIRST-LAST (default 1-10)."),
                                   QStringLiteral("range"), QStringLiteral("1-10"));
    const QCommandLineOption mixes(QStringLiteral("mixes"), QStringLiteral("Comma-separated mixes (default all)."),
                                   QStringLiteral("list"));
    const QCommandLineOption jobs(QStringLiteral("jobs"), QStringLiteral("Runs at a time (default 8)."),
                                  QStringLiteral("n"), QStringLiteral("8"));
    const QCommandLineOption linesim(QStringLiteral("linesim"),
                                     QStringLiteral("The linesim program (default: beside soak in the build)."),
                                     QStringLiteral("path"));
    const QCommandLineOption run(QStringLiteral("run"), QStringLiteral("Run one mix (with --seed) in this process."),
                                 QStringLiteral("mix"));
    const QCommandLineOption seed(QStringLiteral("seed"), QStringLiteral("Seed of --run."), QStringLiteral("n"),
                                  QStringLiteral("1"));
    parser.addOptions({seeds, mixes, jobs, linesim, run, seed});
    parser.process(app);

    QString sim = parser.value(linesim);
    if (sim.isEmpty())
        sim = QCoreApplication::applicationDirPath() + QStringLiteral("/linesim");
    if (!QFileInfo(sim).isExecutable()) {
        std::fprintf(stderr, "soak: linesim not found at %s (use --linesim)\n", qPrintable(sim));
        return 2;
    }
    sim = QFileInfo(sim).absoluteFilePath();

    if (parser.isSet(run)) {
        const Mix* mix = findMix(parser.value(run));
        if (!mix) {
            std::fprintf(stderr, "soak: no mix %s\n", qPrintable(parser.value(run)));
            return 2;
        }
        Run r(*mix, parser.value(seed).toUInt(), sim);
        return r.exec();
    }

    const QStringList range = parser.value(seeds).split(QLatin1Char('-'));
    const quint32 first = range.value(0).toUInt();
    const quint32 last = range.size() > 1 ? range.value(1).toUInt() : first;
    QStringList chosen = parser.isSet(mixes) ? parser.value(mixes).split(QLatin1Char(','), Qt::SkipEmptyParts) : names;
    for (const QString& m : chosen)
        if (!findMix(m)) {
            std::fprintf(stderr, "soak: no mix %s\n", qPrintable(m));
            return 2;
        }
    return soak(chosen, first, last, std::max(1, parser.value(jobs).toInt()), sim);
}
