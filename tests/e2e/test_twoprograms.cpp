// Two nelk programs, each in its own program folder: the client's scheduled task calls the
// server over the virtual modems, directly or through linesim on a bad line; both end on
// SIGTERM, and their folders and comm.log are read afterwards.
#include "e2e/StartLine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

using Files = QMap<QString, QByteArray>;

QString buildPath(const QString& relative)
{
    return qEnvironmentVariable("NELK_BUILD_DIR") + QLatin1Char('/') + relative;
}

void write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
}

QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every file below the session folders of one box, by name.
Files sessionFiles(const QString& box)
{
    Files files;
    const QDir dir(box);
    for (const QString& session : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QDir s(dir.filePath(session));
        for (const QString& name : s.entryList(QDir::Files))
            files.insert(name, read(s.filePath(name)));
    }
    return files;
}

// One program folder with user alpha (password secret) dialled as `phone`.
struct Program {
    QTemporaryDir home;
    QProcess process;
    quint16 port = 0;  // its modem's line, from the start-up line
    QByteArray output;
    Files outbox;

    QString path(const QString& name) const { return home.path() + QLatin1Char('/') + name; }
    QString user(const QString& name) const { return path(QStringLiteral("Users/alpha/") + name); }

    void prepare(const QString& phone, const QString& phonebook)
    {
        QByteArray ini = "[Messages]\r\nEnabledMessages=False\r\nEnabledEvents=True\r\n"
                         "[VirtualModem]\r\nListen=127.0.0.1:0\r\nRingInterval=1500\r\n";
        if (!phonebook.isEmpty())
            ini += "[Phonebook]\r\n" + phone.toLatin1() + "=" + phonebook.toLatin1() + "\r\n";
        write(path(QStringLiteral("NELK.ini")), ini);
        write(path(QStringLiteral("Users/USERS.ini")),
              "[1]\r\nUserName=alpha\r\nPassword=secret\r\nFolder=./alpha\r\nPhone=" + phone.toLatin1() + "\r\n");
        for (const char* box : {"InBox", "OutBox", "Sent"})
            QDir().mkpath(user(QLatin1String(box)));
    }

    void fill(const QString& stem, const QList<int>& sizes)
    {
        for (int i = 0; i < sizes.size(); ++i) {
            QByteArray bytes;
            for (int b = 0; b < sizes[i]; ++b)
                bytes.append(char((b * 31 + i * 17 + stem.size()) & 0xFF));
            const QString name = stem + QString::number(i + 1) + QStringLiteral(".bin");
            write(user(QStringLiteral("OutBox/") + name), bytes);
            outbox.insert(name, bytes);
        }
    }

    void start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NELK_HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Its own name on the session bus, so that two programs of a test never meet there.
        env.insert(QStringLiteral("NELK_DBUS_SERVICE"),
                   QStringLiteral("org.nelk.NELK.test.h%1").arg(qHash(home.path())));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(buildPath(QStringLiteral("src/nelk")), {});
    }
    // Until the start-up line: true when it came, with the port the program took.
    bool started()
    {
        (void)QTest::qWaitFor(
            [&] {
                output += process.readAll();
                return !nelk::test::startLine(output).isEmpty() || process.state() == QProcess::NotRunning;
            },
            60000);
        port = nelk::test::listeningPort(output);
        return port != 0;
    }

    bool end()
    {
        if (process.state() == QProcess::NotRunning)
            return true;
        ::kill(pid_t(process.processId()), SIGTERM);
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit;
    }

    QString log() const { return QString::fromUtf8(read(path(QStringLiteral("comm.log")))); }
    // The English texts of comm.log, in order.
    QStringList events() const
    {
        QStringList texts;
        for (const QString& line : log().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
            const QStringList cols = line.split(QLatin1Char('\t'));
            if (cols.size() >= 4)
                texts << cols[3];
        }
        return texts;
    }
};

// A task due now: the client calls alpha.
void ringTaskDueNow(Program& client)
{
    write(client.path(QStringLiteral("TASKS.ini")),
          "[01.01.2020 10:00:00]\r\nTaskType=0\r\nParameter=alpha\r\nDescription=\r\nStatus=0\r\nCountTry=0\r\n");
}

bool callEnded(const Program& client)
{
    const QStringList events = client.events();
    const qsizetype connect = events.indexOf(QStringLiteral("Connect"));
    if (connect < 0)
        return false;
    for (qsizetype i = connect + 1; i < events.size(); ++i) {
        if (events[i] == QLatin1String("STOP PORT") || events[i] == QLatin1String("Disconnect"))
            return true;
    }
    return false;
}

}  // namespace

class TestTwoPrograms : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void scheduledCallExchangesEverything()
    {
        Program server;
        Program client;
        server.prepare(QStringLiteral("200"), QString());
        server.fill(QStringLiteral("s"), {1, 255, 700});
        server.start();
        QVERIFY2(server.started(), server.output.constData());
        client.prepare(QStringLiteral("100"), QStringLiteral("127.0.0.1:%1").arg(server.port));
        client.fill(QStringLiteral("c"), {0, 256, 900});
        ringTaskDueNow(client);
        client.start();
        QVERIFY(client.process.waitForStarted(30000));

        QVERIFY2(QTest::qWaitFor(
                     [&] { return client.events().contains(QStringLiteral("COMPLETE")) && callEnded(client); }, 120000),
                 qPrintable(client.events().join('|')));
        QVERIFY(client.end());
        QVERIFY(server.end());

        QCOMPARE(sessionFiles(client.user(QStringLiteral("InBox"))), server.outbox);
        Files upper;
        for (auto it = client.outbox.cbegin(); it != client.outbox.cend(); ++it)
            upper.insert(it.key().toUpper(), it.value());
        QCOMPARE(sessionFiles(server.user(QStringLiteral("InBox"))), upper);
        QCOMPARE(sessionFiles(server.user(QStringLiteral("Sent"))), server.outbox);
        QCOMPARE(sessionFiles(client.user(QStringLiteral("Sent"))), client.outbox);
        // The task was done and is gone from the list written at the end.
        QVERIFY(!read(client.path(QStringLiteral("TASKS.ini"))).contains("Parameter=alpha"));
        // No password in either log.
        QVERIFY(!client.log().contains(QStringLiteral("secret")));
        QVERIFY(!server.log().contains(QStringLiteral("secret")));
    }

    // Through a line that damages bytes: whatever arrives is right, the call ends cleanly.
    void badLineNeverDeliversWrongBytes_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("probability");
        QTest::addColumn<int>("seed");
        QTest::newRow("corrupted bits") << "--corrupt"
                                        << "0.003" << 7;
        QTest::newRow("lost bytes") << "--drop"
                                    << "0.003" << 11;
        QTest::newRow("doubled bytes") << "--duplicate"
                                       << "0.003" << 5;
    }

    void badLineNeverDeliversWrongBytes()
    {
        QFETCH(QString, fault);
        QFETCH(QString, probability);
        QFETCH(int, seed);
        Program server;
        Program client;
        server.prepare(QStringLiteral("200"), QString());
        server.fill(QStringLiteral("s"), {300, 1200, 40});
        server.start();
        QVERIFY2(server.started(), server.output.constData());

        QProcess line;
        line.start(buildPath(QStringLiteral("tools/linesim")),
                   {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--target"),
                    QStringLiteral("127.0.0.1:%1").arg(server.port), QStringLiteral("--seed"), QString::number(seed),
                    QStringLiteral("--only"), QStringLiteral("down"), fault, probability, QStringLiteral("--quiet")});
        QVERIFY(line.waitForStarted(30000));
        QString lineAddress;
        QVERIFY(QTest::qWaitFor(
            [&] {
                static const QRegularExpression listening(QStringLiteral("listening on (\\S+)"));
                const QRegularExpressionMatch m = listening.match(QString::fromLatin1(line.peek(4096)));
                if (m.hasMatch())
                    lineAddress = m.captured(1);
                return m.hasMatch();
            },
            30000));

        client.prepare(QStringLiteral("100"), lineAddress);
        client.fill(QStringLiteral("c"), {800, 5});
        ringTaskDueNow(client);
        client.start();
        QVERIFY(client.process.waitForStarted(30000));

        QVERIFY2(QTest::qWaitFor([&] { return callEnded(client); }, 180000), qPrintable(client.events().join('|')));
        QVERIFY(client.end());
        QVERIFY(server.end());
        line.kill();
        line.waitForFinished(5000);

        // What was fetched over the damaged direction is byte for byte what was sent, and
        // nothing is there that was not.
        const Files fetched = sessionFiles(client.user(QStringLiteral("InBox")));
        QVERIFY(!fetched.isEmpty());
        for (auto it = fetched.cbegin(); it != fetched.cend(); ++it)
            QVERIFY2(server.outbox.value(it.key()) == it.value(), qPrintable(it.key()));
        // A file moved to the server's Sent was delivered whole.
        const Files sent = sessionFiles(server.user(QStringLiteral("Sent")));
        for (const QString& name : sent.keys())
            QCOMPARE(fetched.value(name), server.outbox.value(name));
        // Nothing is lost: a file not delivered is still waiting in the OutBox.
        for (const QString& name : server.outbox.keys())
            QVERIFY2(sent.contains(name) || QFileInfo::exists(server.user(QStringLiteral("OutBox/") + name)),
                     qPrintable(name));
    }
};

QTEST_GUILESS_MAIN(TestTwoPrograms)
#include "test_twoprograms.moc"
