#pragma once

// Two nelk programs on this machine, "office" and "branch", each in its own program folder: a
// Ring task due at once makes the branch call the office over the virtual modem and exchange
// both OutBoxes. What the programs logged and stored is read back from their folders.
#include "e2e/StartLine.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace nelk::test {

using Files = QMap<QString, QByteArray>;

inline const QByteArray kPassword = "branch-secret-7";

inline QString buildDir()
{
    return qEnvironmentVariable("NELK_BUILD_DIR");
}

inline QByteArray pattern(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = char(seed >> 24);
    }
    return bytes;
}

inline QByteArray crlf(const QString& text)
{
    return text.toUtf8().replace("\n", "\r\n");
}

// Every file below a folder, by its path relative to that folder (hidden ones too).
inline Files filesBelow(const QString& folder)
{
    Files files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            files.insert(QDir(folder).relativeFilePath(path), f.readAll());
    }
    return files;
}

inline QStringList subfolders(const QString& folder)
{
    return QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

inline Files upperCased(const Files& files)
{
    Files upper;
    for (auto it = files.begin(); it != files.end(); ++it)
        upper.insert(it.key().toUpper(), it.value());
    return upper;
}

// One status event as comm.log keeps it.
struct Event {
    int type = -1;
    int number = 0;
    QString text;  // English
    bool is(int t, int n, const QString& prefix) const { return type == t && number == n && text.startsWith(prefix); }
};

// One nelk process with its program folder.
struct Nelk {
    explicit Nelk(QString stationName) : name(std::move(stationName)) {}
    ~Nelk()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(30000);
        }
    }

    QString name;
    QTemporaryDir home;
    QProcess process;
    QByteArray output;
    // Its virtual modem's line: the program takes a free port itself and names it in its
    // start-up line, so no other test can take it in between.
    quint16 port = 0;
    // Its own name on the session bus, so that programs of parallel tests never meet there.
    QString service =
        QStringLiteral("org.nelk.NELK.test.%1_%2")
            .arg(name, QFileInfo(home.path())
                           .fileName()
                           .replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_]")), QStringLiteral("_")));

    QString path(const QString& relative) const { return home.path() + QLatin1Char('/') + relative; }
    void write(const QString& relative, const QByteArray& bytes) const
    {
        QDir().mkpath(QFileInfo(path(relative)).absolutePath());
        QFile f(path(relative));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    // The station's settings; it dials the office at officeLine (host:port), when one is given.
    void configure(const QString& officeLine = QString()) const
    {
        QString ini = QStringLiteral("[Messages]\n"
                                     "EnabledMessages=False\n"
                                     "EnabledEvents=True\n"
                                     "[Log]\n"
                                     "Enabled=True\n"
                                     "[Sheduler]\n"
                                     "Enabled=True\n"
                                     "[Ports]\n"
                                     "Com1=virtual\n"
                                     "[VirtualModem]\n"
                                     "Listen=127.0.0.1:0\n"
                                     "RingInterval=200\n"
                                     "[Properties]\n"
                                     "CommPort=1\n"
                                     "Settings=57600,n,8,1\n"
                                     "Dialling=T\n"
                                     "CountInDial=1\n");
        if (!officeLine.isEmpty())
            ini += QStringLiteral("[Phonebook]\noffice=%1\n").arg(officeLine);
        write(QStringLiteral("NELK.ini"), crlf(ini));
    }
    // The one user this station knows: the branch, whose folder holds what goes to and comes
    // from the other side.
    void knowUser(const QString& folder, const QString& phone) const
    {
        write(QStringLiteral("Users/USERS.ini"),
              crlf(QStringLiteral("[1]\nUserName=branch\nPassword=%1\nFolder=./%2\nPhone=%3\n")
                       .arg(QString::fromLatin1(kPassword), folder, phone)));
    }
    bool start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NELK_HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("NELK_DBUS_SERVICE"), service);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(buildDir() + QStringLiteral("/src/nelk"), QStringList());
        if (!process.waitForStarted(30000))
            return false;
        (void)QTest::qWaitFor(
            [&] {
                output += process.readAll();
                return !startLine(output).isEmpty() || process.state() == QProcess::NotRunning;
            },
            60000);
        port = listeningPort(output);
        return !startLine(output).isEmpty();
    }
    // SIGTERM; the exit code, or -1 when the program did not end by itself.
    int stop()
    {
        if (process.state() == QProcess::NotRunning)
            return -1;
        ::kill(pid_t(process.processId()), SIGTERM);
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        output += process.readAll();
        return process.exitCode();
    }

    QByteArray log() const
    {
        QFile f(path(QStringLiteral("comm.log")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // A text holding line breaks (a modem's answer) continues on the lines that follow.
    QList<Event> events() const
    {
        static const QRegularExpression stamp(QStringLiteral("^\\d{4}\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d\\t"));
        QList<Event> events;
        QString record;
        const auto flush = [&] {
            const QStringList f = record.split(QLatin1Char('\t'));
            if (f.size() >= 4)
                events.append(Event{f[1].toInt(), f[2].toInt(), f[3]});
        };
        for (const QString& line : QString::fromUtf8(log()).split(QStringLiteral("\r\n"))) {
            if (stamp.match(line).hasMatch()) {
                if (!record.isEmpty())
                    flush();
                record = line;
            } else {
                record += QLatin1Char('\n') + line;
            }
        }
        if (!record.isEmpty())
            flush();
        return events;
    }
    // The call is over on this side: after its last Connect came a hang-up or a lost carrier.
    bool callEnded() const
    {
        const QList<Event> e = events();
        qsizetype connect = -1;
        for (qsizetype i = 0; i < e.size(); ++i)
            if (e[i].is(3, 4, QStringLiteral("Connect")))
                connect = i;
        if (connect < 0)
            return false;
        for (qsizetype i = connect + 1; i < e.size(); ++i)
            if (e[i].is(0, 0, QStringLiteral("STOP PORT")) || e[i].is(10, 5, QStringLiteral("Disconnect")))
                return true;
        return false;
    }
    bool connected() const
    {
        for (const Event& e : events())
            if (e.is(3, 4, QStringLiteral("Connect")))
                return true;
        return false;
    }
};

// The events `wanted` appear in this order, others between them; "" when they do, else what
// is missing.
inline QString inOrder(const QList<Event>& events, const QList<Event>& wanted)
{
    qsizetype at = 0;
    for (const Event& w : wanted) {
        while (at < events.size() && !events[at].is(w.type, w.number, w.text))
            ++at;
        if (at == events.size())
            return QStringLiteral("%1 %2 %3").arg(w.type).arg(w.number).arg(w.text);
        ++at;
    }
    return QString();
}

inline QString describe(const QList<Event>& events)
{
    QStringList lines;
    for (const Event& e : events)
        lines << QStringLiteral("%1.%2 %3").arg(e.type).arg(e.number).arg(e.text);
    return lines.join(QStringLiteral(" | "));
}

// The two stations with files waiting on both sides: empty, one byte, one whole frame, a
// frame and one byte, many frames.
struct Stations {
    Nelk office{QStringLiteral("office")};
    Nelk branch{QStringLiteral("branch")};
    Files officeFiles{{"empty.txt", {}},
                      {"one.byte", pattern(1, 1)},
                      {"frame.bin", pattern(255, 2)},
                      {"orders.dat", pattern(256, 3)},
                      {"price-list.txt", pattern(4000, 4)}};
    Files branchFiles{{"report.txt", pattern(510, 5)}, {"sales.csv", pattern(3000, 6)}, {"z.bin", pattern(1, 7)}};

    QString officeBox(const QString& box) const { return office.path(QStringLiteral("Users/branch/") + box); }
    QString branchBox(const QString& box) const { return branch.path(QStringLiteral("Users/office/") + box); }

    // Both folders; the branch's Ring task is due as soon as it starts.
    void prepare()
    {
        office.configure();
        branch.configure();
        office.knowUser(QStringLiteral("branch"), QStringLiteral("branch"));
        branch.knowUser(QStringLiteral("office"), QStringLiteral("office"));
        for (const QString& box : {QStringLiteral("InBox"), QStringLiteral("Sent")}) {
            QDir().mkpath(officeBox(box));
            QDir().mkpath(branchBox(box));
        }
        for (auto it = officeFiles.begin(); it != officeFiles.end(); ++it)
            office.write(QStringLiteral("Users/branch/OutBox/") + it.key(), it.value());
        for (auto it = branchFiles.begin(); it != branchFiles.end(); ++it)
            branch.write(QStringLiteral("Users/office/OutBox/") + it.key(), it.value());
        const QString due = QDateTime::currentDateTime().addSecs(-1).toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
        branch.write(QStringLiteral("TASKS.ini"),
                     crlf(QStringLiteral(
                              "[%1]\nTaskType=0\nParameter=branch\nDescription=call the office\nStatus=0\nCountTry=0\n")
                              .arg(due)));
    }
    // The office first: the branch dials the line the office took (or officeLine, a relay in
    // between).
    bool start(const QString& officeLine = QString())
    {
        if (!office.start())
            return false;
        branch.configure(officeLine.isEmpty() ? QStringLiteral("127.0.0.1:%1").arg(office.port) : officeLine);
        return branch.start();
    }
};

}  // namespace nelk::test
