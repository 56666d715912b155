// soak: two stations in one process, on real Qt timers and their virtual modems, call each
// other through tools/linesim over many seeds and fault mixes. Each run is a child process (so
// a crash is seen as one): a call over the bad line, then a clean call straight to the peer,
// and after each call the folders are checked. Both stations propose and take the extension
// or neither does (--extension). What came off the line into each station is kept, so damage
// a check let through or caught can be told from damage nobody saw. See --help and the README.

#include "automation/RodiZudedi.h"
#include "link/Extension.h"
#include "link/PortEvents.h"
#include "link/SettingsFile.h"
#include "link/Station.h"
#include "platform/Dialogs.h"
#include "platform/Messenger.h"
#include "platform/QtTimerService.h"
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
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include <functional>
#include <memory>
#include <optional>
#include <sys/prctl.h>

using namespace nelk;

namespace {

using Files = QMap<QString, QByteArray>;

// The bound on one call: the longest legitimate end is the inactivity watchdog (60 to 70 s
// after the last byte), after time limits of 10 s that may follow one another.
constexpr qint64 kCallBoundMs = 180000;

struct Mix;
qint64 callBoundMs(const Mix& mix, int files);

struct Mix {
    const char* name;
    const char* args;        // linesim fault options; %CUT% becomes a seed-drawn byte count
    bool cuts = false;       // a larger file goes too, so that most cuts fall inside a file
    bool faultless = false;  // only paced or delayed: the first call must move everything
};

const Mix kMixes[] = {
    {"clean", "", false, true},
    {"paced-9600", "--speed 9600", false, true},
    {"paced-33600-rtt100", "--speed 33600 --delay 50", false, true},
    {"paced-115200", "--speed 115200", false, true},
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
    {"cut-up", "--cut-after %CUT% --only up", true},
    {"cut-down", "--cut-after %CUT% --only down", true},
    {"mixed", "--corrupt 0.001 --drop 0.001 --duplicate 0.001"},
    {"heavy", "--corrupt 0.006 --drop 0.004 --duplicate 0.004"},
};

// With many files a call lasts longer: a generous bound per file on top, and on a paced line
// twice the time the files of both sides take at its rate (about 1150 bytes a file on average).
qint64 callBoundMs(const Mix& mix, int files)
{
    static const QRegularExpression speed(QStringLiteral("--speed (\\d+)"));
    const QRegularExpressionMatch m = speed.match(QLatin1String(mix.args));
    const qint64 bps = m.hasMatch() ? m.captured(1).toLongLong() : 0;
    const qint64 lineMs = bps > 0 ? qint64(files) * 2 * 1150 * 10 * 1000 * 2 / bps : 0;
    return kCallBoundMs + qint64(files) * 400 + lineMs;
}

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

// Keeps every byte a station reads off the line; with SOAK_TRACE set, every byte it reads or
// writes also goes to stderr.
class TappedSerial final : public SerialControl {
public:
    TappedSerial(QString name, std::unique_ptr<SerialControl> inner)
        : m_name(std::move(name)), m_in(std::move(inner)), m_trace(qEnvironmentVariableIsSet("SOAK_TRACE"))
    {
        m_in->setOnComm([this] { raiseOnComm(); });
        m_clock.start();
    }
    SerialControl& inner() { return *m_in; }
    const QByteArray& heard() const { return m_heard; }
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
        m_heard += b;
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
        if (!m_trace || b.isEmpty())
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
    bool m_trace;
    QByteArray m_heard;
    QElapsedTimer m_clock;
};

struct Side {
    QString name;
    std::unique_ptr<TimerService> modemTimers;  // outlives the station, whose modem uses it
    QTemporaryDir dir;
    RecordingMessenger messenger;
    std::unique_ptr<Station> station;
    TappedSerial* tap = nullptr;  // owned by the station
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

void build(Side& side, bool extension)
{
    StationServices services;
    services.dialogs = std::make_unique<ScriptedDialogs>();
    side.modemTimers = std::make_unique<QtTimerService>();
    Side* s = &side;
    auto routed =
        std::make_unique<RoutedSerialControl>(*side.modemTimers, [s](const QString& section, const QString& key) {
            return s->st().settings().ReadSetting(QStringLiteral("NELK"), section, key);
        });
    auto tap = std::make_unique<TappedSerial>(side.name, std::move(routed));
    side.tap = tap.get();
    services.serial = std::move(tap);
    side.station = std::make_unique<Station>(side.dir.path(), std::move(services));
    SettingsFile& ini = side.st().settings();
    const QString nelk = QStringLiteral("NELK");
    ini.WriteSetting(nelk, QStringLiteral("Ports"), QStringLiteral("Com1"), QStringLiteral("virtual"));
    ini.WriteSetting(nelk, QStringLiteral("VirtualModem"), QStringLiteral("Listen"), QStringLiteral("127.0.0.1:0"));
    ini.WriteSetting(nelk, QStringLiteral("VirtualModem"), QStringLiteral("RingInterval"), QStringLiteral("1500"));
    ini.WriteSetting(nelk, QStringLiteral("Messages"), QStringLiteral("EnabledMessages"), QStringLiteral("False"));
    ini.WriteSetting(nelk, QStringLiteral("Messages"), QStringLiteral("EnabledEvents"), QStringLiteral("True"));
    ini.WriteSetting(nelk, QStringLiteral("Link"), QStringLiteral("Extensions"),
                     extension ? QStringLiteral("True") : QStringLiteral("False"));
    side.st().rodi().setExtCourel(&side.messenger);
    side.st().portEvents().setEnabled(true);
    const auto* serial = dynamic_cast<const RoutedSerialControl*>(&side.tap->inner());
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

// The original of that name in any case ("" if none).
QString originalNamed(const Files& originals, const QString& name)
{
    for (auto it = originals.cbegin(); it != originals.cend(); ++it)
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.key();
    return QString();
}

// What a call agreed beyond the classic link, from a station's events: the words after the
// version ("" for a classic call).
QString agreedIn(const QStringList& events)
{
    static const QRegularExpression answer(QStringLiteral("^EXTENSIONS: NELKEXT=\\d+ ?(.*)$"));
    QString words;
    for (const QString& e : events)
        if (const QRegularExpressionMatch m = answer.match(e); m.hasMatch())
            words = m.captured(1).simplified();
    return words;
}

struct Offer {
    qsizetype at;      // where it begins in the stream
    QString original;  // the original offered
};

// The offers ("FILE=" name) of originals in a stream a station heard; offers of other names
// (the echo of its own) are left out.
QList<Offer> offersIn(const QByteArray& heard, const Files& originals)
{
    QList<Offer> offers;
    for (qsizetype at = heard.indexOf("FILE="); at >= 0; at = heard.indexOf("FILE=", at + 1)) {
        qsizetype end = at + 5;
        while (end < heard.size() && heard.at(end) != '|' && heard.at(end) != '\r' && end - at < 64)
            ++end;
        const QString original = originalNamed(originals, QString::fromLatin1(heard.mid(at + 5, end - at - 5)));
        if (!original.isEmpty())
            offers.append({at, original});
    }
    return offers;
}

quint64 bigEndian(const QByteArray& b, qsizetype at, int bytes)
{
    quint64 v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | uchar(b.at(at + i));
    return v;
}

int plainSum(QByteArrayView bytes)
{
    int sum = 0;
    for (char c : bytes)
        sum += uchar(c);
    return sum;
}

struct FrameDamage {
    int sumBlind = 0;  // data damaged in a way a plain sum of the bytes does not see
    int caught = 0;    // of those, refused by the frame's CRC-32
};

// Sequenced frames (SOH, 0x11/0x12, SEQ, OFFSET, LEN, DATA, CRC-32, ETX) in what a receiver
// heard whose data differs from the file at that offset with the same plain sum: the damage
// a classic frame's check would have let through.
FrameDamage sumBlindFrames(const QByteArray& heard, const Files& originals)
{
    FrameDamage damage;
    const QList<Offer> offers = offersIn(heard, originals);
    constexpr qsizetype kHead = 14, kTail = 5;
    for (qsizetype at = 0; at + kHead + kTail <= heard.size(); ++at) {
        if (heard.at(at) != '\x01' || (heard.at(at + 1) != '\x11' && heard.at(at + 1) != '\x12'))
            continue;
        const auto len = qsizetype(bigEndian(heard, at + 12, 2));
        const quint64 offset = bigEndian(heard, at + 4, 8);
        const qsizetype end = at + kHead + len + kTail;
        if (len > Ext::MaxFrameSize || end > heard.size())
            continue;
        QString original;
        for (const Offer& o : offers)
            if (o.at < at)
                original = o.original;
        if (original.isEmpty())
            continue;
        const QByteArray& file = originals.value(original);
        if (offset + quint64(len) > quint64(file.size()))
            continue;
        const QByteArrayView data(heard.constData() + at + kHead, len);
        const QByteArrayView want(file.constData() + offset, len);
        const bool crcHolds = Ext::crc32(heard.mid(at + 1, kHead - 1 + len)) == bigEndian(heard, at + kHead + len, 4);
        if (data == want) {
            if (crcHolds)
                at = end - 1;
            continue;
        }
        if (plainSum(data) == plainSum(want)) {
            ++damage.sumBlind;
            damage.caught += !crcHolds;
        }
    }
    return damage;
}

struct CrcRefusals {
    int data = 0;   // the bytes were damaged, the offer was right
    int offer = 0;  // the offer's CRC (or size) was damaged on the line
};

// The files a receiver refused because their CRC-32 differed from the offer's.
CrcRefusals crcRefusals(const QStringList& events, const Files& originals)
{
    static const QRegularExpression mismatch(
        QStringLiteral("CRC MISMATCH \\(([0-9A-Fa-f]{8}), ANNOUNCED ([0-9A-Fa-f]{8})\\): (.+)$"));
    CrcRefusals r;
    for (const QString& e : events) {
        const QRegularExpressionMatch m = mismatch.match(e);
        if (!m.hasMatch())
            continue;
        const QString original = originalNamed(originals, m.captured(3).trimmed());
        const bool offerRight =
            !original.isEmpty() && m.captured(2).toUInt(nullptr, 16) == Ext::crc32(originals.value(original));
        (offerRight ? r.data : r.offer) += 1;
    }
    return r;
}

// A partial a cut call left in an InBox: "." name "." size "." CRC ".part".
struct Partial {
    QString name;
    qint64 size = 0;
    QString crc;
};

std::optional<Partial> partialOf(const QString& relativePath)
{
    static const QRegularExpression part(QStringLiteral("^\\.(.+)\\.(\\d+)\\.([0-9A-Fa-f]{8})\\.part$"));
    const QRegularExpressionMatch m = part.match(QFileInfo(relativePath).fileName());
    if (!m.hasMatch())
        return std::nullopt;
    return Partial{m.captured(1), m.captured(2).toLongLong(), m.captured(3)};
}

// The empty hidden record a receiver keeps of a file it stored from its part, so that a repeat
// offer is not stored twice: "." name "." size "." CRC ".stored".
bool isStoredRecord(const QString& relativePath)
{
    static const QRegularExpression record(QStringLiteral("^\\..+\\.\\d+\\.[0-9A-Fa-f]{8}\\.stored$"));
    return record.match(QFileInfo(relativePath).fileName()).hasMatch();
}

// What one run saw beyond pass and fail, summed up per mix by the parent.
struct Counts {
    int wrong = 0;       // files under a final name with bytes that were never sent so
    int extension = 0;   // the bad call agreed on the CRC-32
    int window = 0;      // ... on sequenced frames
    int sumBlind = 0;    // sequenced frames damaged in a way a classic frame's sum misses
    int caught = 0;      // ... refused by their CRC-32
    int crcData = 0;     // files refused by the whole-file CRC-32: damage every frame check passed
    int crcOffer = 0;    // ... because the offer was damaged
    int letThrough = 0;  // files delivered wrong by a classic call, every frame's sum holding
    int midFile = 0;     // the bad call's line was cut inside a file
    int partials = 0;    // ... leaving a partial of length > 0
    int resumed = 0;     // the clean call resumed a partial where it ended
    int joined = 0;      // ... and the joined file is the one sent
    int notCrossed = 0;  // files offered in the bad call that did not cross (each named in the logs)

    QString line() const
    {
        return QStringLiteral("COUNTS wrong=%1 extension=%2 window=%3 sumblind=%4 caught=%5 crcdata=%6 crcoffer=%7 "
                              "letthrough=%8 midfile=%9 partials=%10 resumed=%11 joined=%12 notcrossed=%13")
            .arg(wrong)
            .arg(extension)
            .arg(window)
            .arg(sumBlind)
            .arg(caught)
            .arg(crcData)
            .arg(crcOffer)
            .arg(letThrough)
            .arg(midFile)
            .arg(partials)
            .arg(resumed)
            .arg(joined)
            .arg(notCrossed);
    }
};

// One call as the two stations lived it.
struct CallRecord {
    QStringList clientEvents, serverEvents;
    QByteArray clientHeard, serverHeard;  // what came off the line into each
    QString agreed;                       // beyond the classic link; "" for a classic call
    // A feature word, with or without its parameter ("WINDOW" for "WINDOW=16").
    bool has(const char* word) const
    {
        for (const QString& w : agreed.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            if (w.section(QLatin1Char('='), 0, 0) == QLatin1String(word))
                return true;
        return false;
    }
};

class Run {
public:
    Run(const Mix& mix, quint32 seed, const QString& linesim, bool extension, int files)
        : m_mix(mix), m_seed(seed), m_linesim(linesim), m_extension(extension), m_files(files)
    {}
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
        build(m_server, m_extension);
        build(m_client, m_extension);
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

        // On a line without faults the first call must move everything by itself: a series that
        // stops early is a fault there.
        const bool faultless = m_mix.faultless;
        const bool firstEnded = call("bad", faultless);
        const bool bad = check("after the bad call", faultless);
        afterBadCall();
        if (firstEnded) {
            m_client.st().userData().AssignCurrentUser(1, QString(), true);
            m_client.st().userData().currentUserPeek()->setPhone(QStringLiteral("101"));
            // The modems take a moment to put the old line down; a logon the bad line garbled
            // too often makes the server refuse calls for a while.
            static const QRegularExpression lockout(QStringLiteral("LOGON LOCKOUT: CALLS REFUSED FOR (\\d+) S"));
            qint64 waitMs = 3000;
            for (const QString& e : m_call.serverEvents)
                if (const QRegularExpressionMatch m = lockout.match(e); m.hasMatch())
                    waitMs = std::max<qint64>(waitMs, m.captured(1).toLongLong() * 1000 + 1000);
            pumpUntil([] { return false; }, waitMs);
            call("clean", true);
            check("after the clean call", true);
            afterCleanCall();
        }
        std::printf("LINE %s\n", qPrintable(m_lineSummary));
        std::printf("%s\n", qPrintable(m_counts.line()));
        if (qEnvironmentVariableIsSet("SOAK_EVENTS")) {
            for (Side* s : {&m_server, &m_client})
                std::printf("EVENTS %s: %s\n", qPrintable(s->name),
                            qPrintable(s->events().join(QStringLiteral(" | "))));
        }
        std::printf("RESULT %s %s seed %u bad-call:%s %s\n", m_failures ? "FAIL" : "ok", m_mix.name, m_seed,
                    bad ? "clean" : "faulty", qPrintable(m_end));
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
        // Most of what goes down or up is the larger file.
        args.replace(QStringLiteral("%CUT%"), QString::number(200 + (m_seed * 1237u) % 20000u));
        QStringList list{"--listen", "127.0.0.1:0",
                         "--target", QStringLiteral("127.0.0.1:%1").arg(m_server.port),
                         "--seed",   QString::number(m_seed)};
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
        QObject::connect(&m_sim, &QProcess::readyReadStandardError,
                         [this] { m_lineSummary += QString::fromLatin1(m_sim.readAllStandardError()).trimmed(); });
        return m_simPort != 0;
    }

    void fill(Side& side, const char* stem, quint32 seed)
    {
        // Empty, one byte, one whole frame, one byte over, a few frames, and for the cuts many.
        QList<int> sizes{0, 1, 255, 256, 1800 + int(seed % 700)};
        if (m_mix.cuts)
            sizes << 16000 + int(seed % 3000);
        // Many small files, a few of them around a frame's edges, and now and then a larger one,
        // so that the line's faults fall at every place of a file's exchange.
        quint32 x = seed * 2654435761u + 1;
        for (int i = 0; i < m_files; ++i) {
            x = x * 1103515245u + 12345u;
            const int pick = int((x >> 8) % 1000u);
            sizes << (pick < 20 ? 30000 + pick * 1000 : pick < 60 ? 254 + pick % 3 : pick % 700);
        }
        for (int i = 0; i < int(sizes.size()); ++i) {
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
        const qsizetype serverFrom = m_server.messenger.events.size();
        const qsizetype clientHeard = m_client.tap->heard().size();
        const qsizetype serverHeard = m_server.tap->heard().size();
        QElapsedTimer t;
        t.start();
        m_client.st().userData().AssignCurrentUser(1, QString(), true);
        m_client.st().userData().currentUserPeek()->Ring(true, true, false, true);
        // The ring must start before "idle" means "over".
        pumpUntil([&] { return !m_client.idle(); }, 5000);
        const bool ended = pumpUntil([&] { return m_client.idle() && m_server.idle(); }, callBoundMs(m_mix, m_files));
        const QStringList events = m_client.events().mid(from);
        m_call.clientEvents = events;
        m_call.serverEvents = m_server.events().mid(serverFrom);
        m_call.clientHeard = m_client.tap->heard().mid(clientHeard);
        m_call.serverHeard = m_server.tap->heard().mid(serverHeard);
        m_call.agreed = agreedIn(events);
        if (m_extension && !m_call.has("CRC32") && mustComplete)
            fail(QStringLiteral("%1 call on a clean line agreed no extension: %2")
                     .arg(QLatin1String(label), events.join(QLatin1Char('|'))));
        if (!m_extension && !m_call.agreed.isEmpty())
            fail(QStringLiteral("%1 call agreed %2 with the extension off").arg(QLatin1String(label), m_call.agreed));
        const bool complete =
            events.contains(QStringLiteral("COMPLETE")) || events.contains(QStringLiteral("NO_FILES TO OUTBOX"));
        QString how = complete ? QStringLiteral("COMPLETE") : (events.isEmpty() ? QStringLiteral("-") : events.last());
        if (QString(QLatin1String(label)) == QLatin1String("bad"))
            m_end = QStringLiteral("%1 in %2 s").arg(how).arg(t.elapsed() / 1000);
        if (!ended)
            fail(QStringLiteral("%1 call did not end within %2 s (client idle %3, server idle %4)")
                     .arg(QLatin1String(label))
                     .arg(callBoundMs(m_mix, m_files) / 1000)
                     .arg(m_client.idle())
                     .arg(m_server.idle()));
        else if (mustComplete && !complete)
            fail(QStringLiteral("%1 call ended without COMPLETE: %2")
                     .arg(QLatin1String(label), events.join(QLatin1Char('|'))));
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
            if (partialOf(it.key()) || isStoredRecord(it.key()))
                continue;  // looked at on their own, see partialsLeft()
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
                sumBlindDelivery(
                    receiver.name + it.key(),
                    QStringLiteral("%1: %2 InBox %3 differs from what was sent, yet every frame's sum holds")
                        .arg(when, receiver.name, it.key()));
                arrived << sender.originals.value(original);
            } else if (!original.isEmpty()) {
                const QByteArray& want = sender.originals.value(original);
                int diffs = 0;
                for (qsizetype i = 0; i < std::min(want.size(), it.value().size()); ++i)
                    diffs += want.at(i) != it.value().at(i);
                wrongFile(receiver.name + it.key(),
                          QStringLiteral("%1: %2 InBox %3 differs from what was sent (%4 of %5 bytes, %6 differ)")
                              .arg(when, receiver.name, it.key())
                              .arg(it.value().size())
                              .arg(want.size())
                              .arg(diffs));
            } else if (const QString near = sumTwin(sender.originals, it.value()); !near.isEmpty()) {
                sumBlindDelivery(
                    receiver.name + it.key(),
                    QStringLiteral("%1: %2 InBox holds %3, %4 under a name damaged on the line, with errors "
                                   "every frame's sum misses")
                        .arg(when, receiver.name, it.key(), near));
                arrived << sender.originals.value(near);
            } else {
                wrongFile(receiver.name + it.key(),
                          QStringLiteral("%1: %2 InBox holds %3 (%4 bytes), which was never sent")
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
                fail(QStringLiteral("%1: %2 lost %3: neither in its OutBox nor in Sent")
                         .arg(when, sender.name, it.key()));
            if (waiting)
                clean = false;
            if (!everything && waiting)
                failureLogged(sender, receiver, it.key(), arrived.contains(it.value()), when);
            if (everything && !arrived.contains(it.value()))
                fail(QStringLiteral("%1: %2 never received %3").arg(when, receiver.name, it.key()));
            if (everything && waiting)
                fail(QStringLiteral("%1: %3 still waits in the %2 OutBox").arg(when, sender.name, it.key()));
        }
        return clean;
    }

    // A file offered in the bad call that did not cross: the sender's log names it, and so does
    // the receiver's when the offer reached it and it does not hold the file whole.
    void failureLogged(Side& sender, Side& receiver, const QString& name, bool received, const QString& when)
    {
        const auto any = [](const QStringList& events, const auto& pick) {
            return std::any_of(events.begin(), events.end(), pick);
        };
        const QStringList sent = sender.events(), got = receiver.events();
        const auto has = [&](const QString& e, const QString& start) {
            return e.startsWith(start, Qt::CaseInsensitive);
        };
        const bool offered = any(sent, [&](const QString& e) {
            return has(e, QStringLiteral("SEND FILE: %1|").arg(name))
                   || has(e, QStringLiteral("GETFILE: %1|").arg(name));
        });
        if (!offered)
            return;
        ++m_counts.notCrossed;
        if (!any(sent, [&](const QString& e) { return has(e, QStringLiteral("FILE NOT SENT: %1: ").arg(name)); }))
            fail(QStringLiteral("%1: %2 offered %3, which did not cross, and its log does not say so")
                     .arg(when, sender.name, name));
        // An offer whose own check failed was asked for again, never taken: not heard. The
        // check is over the sender's line on the wire, the receiver's event may differ in case.
        const QByteArray& bytes = sender.originals.value(name);
        const QString plain = QStringLiteral("FILE=%1|SIZE=%2").arg(name).arg(bytes.size());
        const QString withCrc = plain + QStringLiteral("|CRC=") + Ext::crcText(Ext::crc32(bytes));
        const auto checked = [](const QString& line) {
            return line + QStringLiteral("|CHK=%1").arg(Ext::crc32(line.toLatin1()) & 0xFFFF, 4, 16, QLatin1Char('0'));
        };
        const auto intact = [&](const QString& e) {
            if (!e.contains(QStringLiteral("|CHK="), Qt::CaseInsensitive))
                return has(e, QStringLiteral("FILE=%1|").arg(name));
            return e.compare(checked(withCrc), Qt::CaseInsensitive) == 0
                   || e.compare(checked(plain), Qt::CaseInsensitive) == 0;
        };
        const bool heard = any(got, intact);
        if (heard && !received
            && !any(got, [&](const QString& e) { return has(e, QStringLiteral("FILE NOT RECEIVED: %1: ").arg(name)); }))
            fail(QStringLiteral("%1: %2 heard the offer of %3, which did not cross, and its log does not say so")
                     .arg(when, receiver.name, name));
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

    // A file delivered wrong with every classic frame's sum holding: what the classic link cannot
    // see, and what the whole-file CRC-32 must keep out of a call that agreed on it.
    void sumBlindDelivery(const QString& file, const QString& what)
    {
        if (m_call.has("CRC32")) {
            wrongFile(file, what + QStringLiteral(", and the call agreed on the whole-file CRC-32"));
            return;
        }
        limit(what);
        if (!m_judged.contains(file))
            ++m_counts.letThrough;
        m_judged.insert(file);
    }

    // A file under a final name in an InBox whose bytes were never sent so.
    void wrongFile(const QString& file, const QString& what)
    {
        fail(what);
        if (!m_wrong.contains(file))
            ++m_counts.wrong;
        m_wrong.insert(file);
    }

    struct Pending {
        Side* receiver;
        QString original;
        qint64 length;
    };

    // The partials in a receiver's InBox, each checked against what the sender has.
    QList<Pending> partialsLeft(Side& receiver, Side& sender, const QString& when)
    {
        QList<Pending> found;
        const Files inbox = tree(receiver.user() + QStringLiteral("/InBox"));
        for (auto it = inbox.cbegin(); it != inbox.cend(); ++it) {
            const std::optional<Partial> part = partialOf(it.key());
            if (!part)
                continue;
            const QString original = originalNamed(sender.originals, part->name);
            const QByteArray& file = sender.originals.value(original);
            const QString where = QStringLiteral("%1: %2 InBox holds the partial %3 (%4 bytes)")
                                      .arg(when, receiver.name, it.key())
                                      .arg(it.value().size());
            if (original.isEmpty())
                fail(where + QStringLiteral(", of a file never sent"));
            else if (part->size != file.size() || part->crc.toUInt(nullptr, 16) != Ext::crc32(file))
                fail(where + QStringLiteral(", named for another size or CRC than %1's").arg(original));
            else if (it.value().size() > file.size() || it.value() != file.left(it.value().size()))
                fail(where + QStringLiteral(", not the start of %1").arg(original));
            else
                found.append({&receiver, original, it.value().size()});
        }
        return found;
    }

    void afterBadCall()
    {
        m_counts.extension = m_call.has("CRC32");
        m_counts.window = m_call.has("WINDOW");
        if (m_call.has("WINDOW")) {
            for (const FrameDamage& d : {sumBlindFrames(m_call.serverHeard, m_client.originals),
                                         sumBlindFrames(m_call.clientHeard, m_server.originals)}) {
                m_counts.sumBlind += d.sumBlind;
                m_counts.caught += d.caught;
            }
            if (m_counts.caught < m_counts.sumBlind)
                fail(QStringLiteral("after the bad call: %1 sequenced frames with damaged data passed their CRC-32")
                         .arg(m_counts.sumBlind - m_counts.caught));
        }
        for (const CrcRefusals& r : {crcRefusals(m_call.serverEvents, m_client.originals),
                                     crcRefusals(m_call.clientEvents, m_server.originals)}) {
            m_counts.crcData += r.data;
            m_counts.crcOffer += r.offer;
        }
        // The line was cut inside a file: the last file offered (of a byte or more) is not there.
        const auto endedInside = [&](Side& receiver, Side& sender, const QByteArray& heard, bool upper) {
            const QList<Offer> offers = offersIn(heard, sender.originals);
            if (offers.isEmpty() || sender.originals.value(offers.last().original).isEmpty())
                return false;
            const QString name = upper ? offers.last().original.toUpper() : offers.last().original;
            const Files inbox = tree(receiver.user() + QStringLiteral("/InBox"));
            for (auto it = inbox.cbegin(); it != inbox.cend(); ++it)
                if (QFileInfo(it.key()).fileName() == name)
                    return false;
            return true;
        };
        // Other calls also end with a file not delivered (refused, given up): only a cut tells.
        if (m_mix.cuts)
            m_counts.midFile = endedInside(m_client, m_server, m_call.clientHeard, false)
                               + endedInside(m_server, m_client, m_call.serverHeard, true);
        for (const Pending& p : partialsLeft(m_client, m_server, QStringLiteral("after the bad call"))
                                    + partialsLeft(m_server, m_client, QStringLiteral("after the bad call"))) {
            if (!m_call.has("RESUME")) {
                fail(QStringLiteral("after the bad call: a partial of %1 in a call that did not agree on RESUME")
                         .arg(p.original));
            } else if (p.length > 0) {
                ++m_counts.partials;
                m_pending.append(p);
            }
        }
    }

    void afterCleanCall()
    {
        static const QRegularExpression resumed(QStringLiteral("^RESUME: (.+) AT (\\d+) OF (\\d+)"));
        for (const Pending& p : m_pending) {
            qint64 at = -1;
            for (const QString& e : m_call.clientEvents + m_call.serverEvents)
                if (const QRegularExpressionMatch m = resumed.match(e);
                    m.hasMatch() && m.captured(1).compare(p.original, Qt::CaseInsensitive) == 0)
                    at = m.captured(2).toLongLong();
            if (!m_call.has("RESUME")) {
                fail(QStringLiteral("after the clean call: it did not agree on RESUME, a partial of %1 waited")
                         .arg(p.original));
                continue;
            }
            if (at < 0) {
                fail(QStringLiteral("after the clean call: the partial of %1 (%2 bytes) was not resumed")
                         .arg(p.original)
                         .arg(p.length));
                continue;
            }
            if (at != p.length) {
                fail(QStringLiteral("after the clean call: %1 resumed at %2, its partial held %3 bytes")
                         .arg(p.original)
                         .arg(at)
                         .arg(p.length));
                continue;
            }
            ++m_counts.resumed;
            const Side& sender = p.receiver == &m_client ? m_server : m_client;
            const QString name = p.receiver == &m_server ? p.original.toUpper() : p.original;
            const Files inbox = tree(p.receiver->user() + QStringLiteral("/InBox"));
            for (auto it = inbox.cbegin(); it != inbox.cend(); ++it)
                if (QFileInfo(it.key()).fileName() == name && it.value() == sender.originals.value(p.original))
                    ++m_counts.joined;
        }
        for (const Pending& p : partialsLeft(m_client, m_server, QStringLiteral("after the clean call"))
                                    + partialsLeft(m_server, m_client, QStringLiteral("after the clean call")))
            fail(QStringLiteral("after the clean call: %1 InBox still holds a partial of %2")
                     .arg(p.receiver->name, p.original));
    }

    const Mix& m_mix;
    quint32 m_seed;
    QString m_linesim;
    bool m_extension;
    int m_files;
    CallRecord m_call;
    Counts m_counts;
    QList<Pending> m_pending;
    QSet<QString> m_judged;
    QSet<QString> m_wrong;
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

// The counts a child printed ("COUNTS key=n ..."), by key.
QMap<QString, int> countsIn(const QString& out)
{
    QMap<QString, int> counts;
    for (const QString& line : out.split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("COUNTS ")))
            for (const QString& pair : line.mid(7).split(QLatin1Char(' '), Qt::SkipEmptyParts))
                counts[pair.section(QLatin1Char('='), 0, 0)] += pair.section(QLatin1Char('='), 1).toInt();
    return counts;
}

// The parent: runs every (mix, seed) as a child, a few at a time, and sums up.
int soak(const QStringList& mixes, quint32 first, quint32 last, int jobs, const QString& linesim, bool extension,
         int files)
{
    QList<Job> queue;
    for (const QString& mix : mixes)
        for (quint32 s = first; s <= last; ++s)
            queue.append({mix, s});
    const int total = int(queue.size());
    QMap<QString, QPair<int, int>> perMix;  // ok, failed
    QMap<QString, QMap<QString, int>> countsPerMix;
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
            watchdog->start(int(2 * callBoundMs(*findMix(job.mix), files) + 60000));
            QObject::connect(
                p, &QProcess::finished, &loop, [&, p, job, watchdog](int code, QProcess::ExitStatus status) {
                    const bool hung = !watchdog->isActive();
                    const QString out = QString::fromLocal8Bit(p->readAll());
                    QString result;
                    for (const QString& line : out.split(QLatin1Char('\n')))
                        if (line.startsWith(QLatin1String("RESULT")))
                            result = line;
                    const bool ok = status == QProcess::NormalExit && code == 0 && !hung;
                    auto& tally = perMix[job.mix];
                    (ok ? tally.first : tally.second) += 1;
                    const QMap<QString, int> counts = countsIn(out);
                    for (auto c = counts.cbegin(); c != counts.cend(); ++c)
                        countsPerMix[job.mix][c.key()] += c.value();
                    if (!ok) {
                        QString why = hung                             ? QStringLiteral("HUNG (killed)")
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
                                qPrintable(result.isEmpty()
                                               ? QStringLiteral("%1 seed %2: no result").arg(job.mix).arg(job.seed)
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
                      QStringLiteral("--linesim"), linesim, QStringLiteral("--extension"),
                      extension ? QStringLiteral("on") : QStringLiteral("off"), QStringLiteral("--files"),
                      QString::number(files)});
        }
    };
    startNext();
    if (running > 0)
        loop.exec();
    // Per mix: the runs, then what the bad calls did (see Counts): the calls that agreed on the
    // extension; damage a classic frame's sum misses, in sequenced frames (refused by their
    // CRC-32 / seen) and in whole files (refused by the whole-file CRC-32; delivered wrong by a
    // classic call); the bad calls that ended inside a file, the partials they left, the clean
    // calls that resumed them and the joined files that came out right.
    std::printf(
        "\nextension %s at both stations. Columns, over the bad calls:\n"
        "  wrong    files under a final name with bytes that were never sent so (each one fails its run)\n"
        "  ext      calls that agreed on the extension (CRC-32)\n"
        "  frames   sequenced frames with damage a classic frame's plain sum misses: refused by their CRC-32 / seen\n"
        "  files    whole files with such damage: refused by the whole-file CRC-32 | let through by a classic call\n"
        "  in-file  calls whose line was cut inside a file; partial: partials of > 0 bytes bad calls left;\n"
        "           resumed: by the clean call at the partial's length; joined: the joined file identical\n"
        "  offer    files refused because their offer (its CRC or size) was damaged on the line\n"
        "  logged   files offered that did not cross, each named with its cause in the sender's log and,\n"
        "           when the offer reached it, the receiver's (a file not logged fails its run)\n\n",
        extension ? "on" : "off");
    std::printf("%-13s %4s %6s %5s %4s %9s %9s %7s %7s %7s %6s %5s %6s\n", "mix", "ok", "failed", "wrong", "ext",
                "frames", "files", "in-file", "partial", "resumed", "joined", "offer", "logged");
    int bad = 0;
    QMap<QString, int> all;
    const auto line = [](const char* mix, int ok, int failed, const QMap<QString, int>& c) {
        std::printf("%-13s %4d %6d %5d %4d %9s %9s %7d %7d %7d %6d %5d %6d\n", mix, ok, failed, c.value("wrong"),
                    c.value("extension"),
                    qPrintable(QStringLiteral("%1/%2").arg(c.value("caught")).arg(c.value("sumblind"))),
                    qPrintable(QStringLiteral("%1 | %2").arg(c.value("crcdata")).arg(c.value("letthrough"))),
                    c.value("midfile"), c.value("partials"), c.value("resumed"), c.value("joined"), c.value("crcoffer"),
                    c.value("notcrossed"));
    };
    int allOk = 0;
    for (auto it = perMix.cbegin(); it != perMix.cend(); ++it) {
        const QMap<QString, int>& c = countsPerMix.value(it.key());
        line(qPrintable(it.key()), it.value().first, it.value().second, c);
        for (auto k = c.cbegin(); k != c.cend(); ++k)
            all[k.key()] += k.value();
        bad += it.value().second;
        allOk += it.value().first;
    }
    line("all", allOk, bad, all);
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
    const QCommandLineOption extension(
        QStringLiteral("extension"),
        QStringLiteral("[Link] Extensions of both stations: on (default) or off (classic)."), QStringLiteral("on|off"),
        QStringLiteral("on"));
    const QCommandLineOption files(
        QStringLiteral("files"),
        QStringLiteral("Small files more in each OutBox, a few larger among them (default 0)."), QStringLiteral("n"),
        QStringLiteral("0"));
    parser.addOptions({seeds, mixes, jobs, linesim, run, seed, extension, files});
    parser.process(app);

    QString sim = parser.value(linesim);
    if (sim.isEmpty())
        sim = QCoreApplication::applicationDirPath() + QStringLiteral("/linesim");
    if (!QFileInfo(sim).isExecutable()) {
        std::fprintf(stderr, "soak: linesim not found at %s (use --linesim)\n", qPrintable(sim));
        return 2;
    }
    sim = QFileInfo(sim).absoluteFilePath();
    const QString ext = parser.value(extension);
    if (ext != QLatin1String("on") && ext != QLatin1String("off")) {
        std::fprintf(stderr, "soak: --extension takes on or off\n");
        return 2;
    }
    const bool extensionOn = ext == QLatin1String("on");
    const int fileCount = std::max(0, parser.value(files).toInt());

    if (parser.isSet(run)) {
        const Mix* mix = findMix(parser.value(run));
        if (!mix) {
            std::fprintf(stderr, "soak: no mix %s\n", qPrintable(parser.value(run)));
            return 2;
        }
        Run r(*mix, parser.value(seed).toUInt(), sim, extensionOn, fileCount);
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
    return soak(chosen, first, last, std::max(1, parser.value(jobs).toInt()), sim, extensionOn, fileCount);
}
