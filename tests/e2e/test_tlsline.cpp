// The call of test_scheduledcall over TLS beneath the virtual modems, with certificates made
// at test time by `nelk --new-certificate`: the branch pins the office's certificate in its
// phonebook, the office requires a client certificate and pins the branch's in USERS.ini.
// Every line that should not carry the call is refused before the logon, with an event that
// names the cause, and the branch's task counts the failed try.
#include "e2e/TwoPrograms.h"
#include "platform/CertificateMaker.h"
#include "platform/TlsLine.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>

using namespace nelk::test;

namespace {

// Makes a station's certificate the way an operator does; its fingerprint, "" on failure.
QString newCertificate(const Nelk& station, const QString& name)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NELK_HOME"), station.home.path());
    p.setProcessEnvironment(env);
    p.start(buildDir() + QStringLiteral("/src/nelk"), {QStringLiteral("--new-certificate"), name});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return QString();
    const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
    return nelk::parseFingerprint(QString::fromLatin1(lines.last())).isEmpty() ? QString()
                                                                               : QString::fromLatin1(lines.last());
}

// A pair of files that is not the station's, in `folder`; its fingerprint.
QString otherCertificate(const QString& folder, qint64 startsInSecs = 0, int days = 3650)
{
    nelk::CertificateRequest request;
    request.commonName = QStringLiteral("somebody-else");
    request.startsInSecs = startsInSecs;
    request.validDays = days;
    QString fingerprint;
    QString why;
    QDir().mkpath(folder);
    if (!nelk::makeSelfSignedCertificate(folder + QStringLiteral("/other.crt"), folder + QStringLiteral("/other.key"),
                                         request, fingerprint, why))
        qWarning() << why;
    return fingerprint;
}

// Keys added to a section of the station's NELK.ini.
void addKeys(const Nelk& station, const QString& section, const QStringList& lines)
{
    QFile f(station.path(QStringLiteral("NELK.ini")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QByteArray ini = f.readAll();
    f.close();
    const QByteArray header = "[" + section.toLatin1() + "]\r\n";
    const QByteArray keys = crlf(lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    const qsizetype at = ini.indexOf(header);
    if (at < 0)
        ini += header + keys;
    else
        ini.insert(at + header.size(), keys);
    station.write(QStringLiteral("NELK.ini"), ini);
}

// Relays a TCP line and keeps what crossed it each way.
class Relay : public QObject {
public:
    explicit Relay(quint16 target) : m_target(target)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* in = m_server.nextPendingConnection()) {
                auto* out = new QTcpSocket(in);
                out->connectToHost(QHostAddress::LocalHost, m_target);
                connect(in, &QTcpSocket::readyRead, out, [this, in, out] { up += pass(in, out); });
                connect(out, &QTcpSocket::readyRead, in, [this, in, out] { down += pass(out, in); });
                connect(in, &QTcpSocket::disconnected, out, &QTcpSocket::disconnectFromHost);
                connect(out, &QTcpSocket::disconnected, in, &QTcpSocket::disconnectFromHost);
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    QByteArray up;    // caller to office
    QByteArray down;  // office to caller

private:
    static QByteArray pass(QTcpSocket* from, QTcpSocket* to)
    {
        const QByteArray bytes = from->readAll();
        to->write(bytes);
        return bytes;
    }
    QTcpServer m_server;
    quint16 m_target;
};

// A relay in the middle that ends TLS with a certificate of its own and opens TLS of its own
// to the office: it reads everything the caller says.
class Impostor : public QTcpServer {
public:
    Impostor(const QString& folder, quint16 target) : m_target(target)
    {
        QString why;
        m_identity =
            nelk::loadTlsIdentity(folder + QStringLiteral("/other.crt"), folder + QStringLiteral("/other.key"), why);
        listen(QHostAddress::LocalHost, 0);
    }
    QByteArray heard;  // plain text the caller sent it

protected:
    void incomingConnection(qintptr fd) override
    {
        auto* in = new QSslSocket(this);
        in->setSocketDescriptor(fd);
        in->setLocalCertificate(m_identity.certificate);
        in->setPrivateKey(m_identity.key);
        auto* out = new QSslSocket(in);
        out->setPeerVerifyMode(QSslSocket::VerifyNone);
        connect(in, &QSslSocket::encrypted, out,
                [this, out] { out->connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_target); });
        connect(in, &QSslSocket::readyRead, out, [this, in, out] {
            const QByteArray bytes = in->readAll();
            heard += bytes;
            out->write(bytes);
        });
        connect(out, &QSslSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
        connect(in, &QSslSocket::disconnected, out, &QSslSocket::disconnectFromHost);
        in->startServerEncryption();
    }

private:
    nelk::TlsIdentity m_identity;
    quint16 m_target;
};

bool has(const QList<Event>& events, int type, const QString& text)
{
    for (const Event& e : events)
        if (e.type == type && e.text.contains(text))
            return true;
    return false;
}

int countTry(const Nelk& station)
{
    QFile f(station.path(QStringLiteral("TASKS.ini")));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("CountTry=(\\d+)")).match(QString::fromUtf8(f.readAll()));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

}  // namespace

class TestTlsLine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(QFileInfo(buildDir() + QStringLiteral("/src/nelk")).isExecutable(),
                 "no nelk program in NELK_BUILD_DIR");
        QVERIFY2(QSslSocket::supportsSsl(), "Qt has no TLS backend: the openssl plugin of libqt6network6 is missing");
    }

    // Both OutBoxes cross byte for byte, with the extension, and what crossed the wire is
    // neither the password nor a file.
    void exchangeOverTls()
    {
        Stations s;
        s.prepare();
        const QString officePrint = newCertificate(s.office, QStringLiteral("office"));
        const QString branchPrint = newCertificate(s.branch, QStringLiteral("branch"));
        QVERIFY(!officePrint.isEmpty() && !branchPrint.isEmpty());
        const QFileDevice::Permissions keyMode = QFile::permissions(s.office.path(QStringLiteral("station.key")));
        QVERIFY(keyMode.testFlags(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QCOMPARE(int(keyMode & 0x00FF), 0);  // nothing for the group or others
        addKeys(s.office, QStringLiteral("VirtualModem"),
                {QStringLiteral("Tls=True"), QStringLiteral("RequireClientCertificate=True")});
        s.office.knowUser(QStringLiteral("branch"), QStringLiteral("branch"));
        {
            QFile users(s.office.path(QStringLiteral("Users/USERS.ini")));
            QVERIFY(users.open(QIODevice::Append));
            users.write(crlf(QStringLiteral("CertificatePin=%1\n").arg(branchPrint.toLower())));
        }
        QVERIFY2(s.office.start(), s.office.output.constData());
        Relay wire(s.office.port);
        s.branch.configure(QStringLiteral("tls://127.0.0.1:%1 pin=%2").arg(wire.port()).arg(officePrint));
        QVERIFY2(s.branch.start(), s.branch.output.constData());
        QVERIFY2(QTest::qWaitFor([&] { return s.branch.callEnded() && s.office.callEnded(); }, 180000),
                 qPrintable(describe(s.branch.events()) + " // " + describe(s.office.events())));
        QCOMPARE(s.branch.stop(), 0);
        QCOMPARE(s.office.stop(), 0);

        const QList<Event> atBranch = s.branch.events();
        const QList<Event> atOffice = s.office.events();
        const QString trace = describe(atBranch) + " // " + describe(atOffice);
        QVERIFY2(has(atBranch, 4, QStringLiteral("LOGON COMPLETE")), qPrintable(trace));
        QVERIFY2(has(atOffice, 12, QStringLiteral("EXTENSIONS: NELKEXT=1 CRC32"))
                     && has(atBranch, 12, QStringLiteral("EXTENSIONS: NELKEXT=1 CRC32")),
                 qPrintable(trace));
        for (const Event& e : atBranch + atOffice)
            QVERIFY2(e.type != 11, qPrintable(e.text));
        const auto session = [](const QString& box) { return box + QLatin1Char('/') + subfolders(box).value(0); };
        QCOMPARE(filesBelow(session(s.branchBox(QStringLiteral("InBox")))), s.officeFiles);
        QCOMPARE(filesBelow(session(s.officeBox(QStringLiteral("InBox")))), upperCased(s.branchFiles));

        QVERIFY(wire.up.size() > 1000 && wire.down.size() > 4000);
        for (const QByteArray& seen : {wire.up, wire.down}) {
            QVERIFY(!seen.contains(kPassword));
            QVERIFY(!seen.contains("USER:") && !seen.contains("CONNECT"));
            QVERIFY(!seen.contains(s.officeFiles.value(QStringLiteral("price-list.txt")).left(64)));
            QVERIFY(!seen.contains(s.branchFiles.value(QStringLiteral("sales.csv")).left(64)));
        }
        // The key reached no log and no screen.
        QFile key(s.office.path(QStringLiteral("station.key")));
        QVERIFY(key.open(QIODevice::ReadOnly));
        const QByteArray keyBody = key.readAll().split('\n').value(1);
        QVERIFY(keyBody.size() > 20);
        for (const QByteArray& seen : {s.office.log(), s.branch.log(), s.office.output, s.branch.output})
            QVERIFY(!seen.contains(keyBody) && !seen.contains(kPassword));
    }

    void refusedBeforeTheLogon_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("where");  // the station whose event names the cause
        QTest::addColumn<QString>("cause");
        QTest::newRow("wrong pin") << "wrong pin"
                                   << "branch"
                                   << "IS NOT THE PINNED";
        QTest::newRow("expired certificate") << "expired"
                                             << "branch"
                                             << "EXPIRED ON";
        QTest::newRow("plain caller to a TLS line") << "plain caller"
                                                    << "office"
                                                    << "THE CALLER DOES NOT SPEAK TLS";
        QTest::newRow("TLS caller to a plain line") << "plain line"
                                                    << "branch"
                                                    << "THE LINE DOES NOT SPEAK TLS";
        QTest::newRow("no client certificate") << "no client certificate"
                                               << "office"
                                               << "NO CLIENT CERTIFICATE";
        QTest::newRow("relay with another certificate") << "impostor"
                                                        << "branch"
                                                        << "IS NOT THE PINNED";
    }

    void refusedBeforeTheLogon()
    {
        QFETCH(QString, line);
        QFETCH(QString, where);
        QFETCH(QString, cause);
        Stations s;
        s.prepare();
        QString officePrint;
        const QString strangerFolder = s.office.path(QStringLiteral("stranger"));
        const QString strangerPrint = otherCertificate(strangerFolder);
        if (line == QLatin1String("expired")) {
            officePrint = otherCertificate(s.office.path(QStringLiteral("old")), -10 * 86400, 1);
            addKeys(s.office, QStringLiteral("VirtualModem"),
                    {QStringLiteral("Certificate=old/other.crt"), QStringLiteral("Key=old/other.key")});
        } else {
            officePrint = newCertificate(s.office, QStringLiteral("office"));
        }
        QVERIFY(!officePrint.isEmpty() && !strangerPrint.isEmpty());
        if (line != QLatin1String("plain line"))
            addKeys(s.office, QStringLiteral("VirtualModem"),
                    {QStringLiteral("Tls=True"), QStringLiteral("HandshakeTimeout=2000")});
        if (line == QLatin1String("no client certificate"))
            addKeys(s.office, QStringLiteral("VirtualModem"), {QStringLiteral("RequireClientCertificate=True")});
        QVERIFY2(s.office.start(), s.office.output.constData());

        Relay wire(s.office.port);
        Impostor impostor(strangerFolder, s.office.port);
        const quint16 port = line == QLatin1String("impostor") ? impostor.serverPort() : wire.port();
        const QString pin = line == QLatin1String("wrong pin") ? strangerPrint : officePrint;
        s.branch.configure(line == QLatin1String("plain caller")
                               ? QStringLiteral("127.0.0.1:%1").arg(port)
                               : QStringLiteral("tls://127.0.0.1:%1 pin=%2").arg(port).arg(pin));
        QVERIFY2(s.branch.start(), s.branch.output.constData());

        Nelk& judge = where == QLatin1String("office") ? s.office : s.branch;
        const auto refused = [&] {
            return has(judge.events(), 11, cause) && has(s.branch.events(), 17, QStringLiteral("ERROR RING"));
        };
        QVERIFY2(QTest::qWaitFor(refused, 120000),
                 qPrintable(describe(s.branch.events()) + " // " + describe(s.office.events())));
        QCOMPARE(s.branch.stop(), 0);
        QCOMPARE(s.office.stop(), 0);

        const QList<Event> atBranch = s.branch.events();
        const QList<Event> atOffice = s.office.events();
        const QString trace = describe(atBranch) + " // " + describe(atOffice);
        // Named: the entry and both fingerprints, where a certificate was the cause.
        if (cause == QLatin1String("IS NOT THE PINNED")) {
            const QString seen = line == QLatin1String("wrong pin") ? officePrint : strangerPrint;
            QVERIFY2(has(atBranch, 11,
                         QStringLiteral("PHONEBOOK office (127.0.0.1:%1): CERTIFICATE %2 IS NOT THE PINNED %3")
                             .arg(port)
                             .arg(seen, pin)),
                     qPrintable(trace));
        }
        // Before the logon: the office never asked for a name, the branch never sent one.
        QVERIFY2(!has(atBranch, 3, QStringLiteral("Connect")), qPrintable(trace));
        QVERIFY2(!has(atOffice, 4, QString()), qPrintable(trace));
        for (const QByteArray& heard : {wire.up, impostor.heard}) {
            QVERIFY(!heard.contains(kPassword));
            QVERIFY(!heard.contains("branch\r"));
        }
        QVERIFY(impostor.heard.isEmpty());
        // The try counts: the task is kept to run again.
        QVERIFY2(countTry(s.branch) >= 1, qPrintable(trace));
    }

    // A user whose certificate is pinned does not log on with his password alone.
    void pinnedUserWithAnotherCertificate()
    {
        Stations s;
        s.prepare();
        const QString officePrint = newCertificate(s.office, QStringLiteral("office"));
        const QString branchPrint = newCertificate(s.branch, QStringLiteral("branch"));
        const QString strangerPrint = otherCertificate(s.office.path(QStringLiteral("stranger")));
        QVERIFY(!officePrint.isEmpty() && !branchPrint.isEmpty() && !strangerPrint.isEmpty());
        addKeys(s.office, QStringLiteral("VirtualModem"), {QStringLiteral("Tls=True")});
        QFile users(s.office.path(QStringLiteral("Users/USERS.ini")));
        QVERIFY(users.open(QIODevice::Append));
        users.write(crlf(QStringLiteral("CertificatePin=%1\n").arg(strangerPrint)));
        users.close();
        QVERIFY2(s.office.start(), s.office.output.constData());
        s.branch.configure(QStringLiteral("tls://127.0.0.1:%1 pin=%2").arg(s.office.port).arg(officePrint));
        QVERIFY2(s.branch.start(), s.branch.output.constData());
        const QString refusal = QStringLiteral("LOGON REFUSED branch: CLIENT CERTIFICATE %1 IS NOT THE PINNED %2")
                                    .arg(branchPrint, strangerPrint);
        QVERIFY2(QTest::qWaitFor([&] { return has(s.office.events(), 11, refusal) && s.office.callEnded(); }, 120000),
                 qPrintable(describe(s.branch.events()) + " // " + describe(s.office.events())));
        QCOMPARE(s.branch.stop(), 0);
        QCOMPARE(s.office.stop(), 0);
        QVERIFY(!has(s.office.events(), 4, QStringLiteral("LOGON COMPLETE")));
        QCOMPARE(filesBelow(s.branchBox(QStringLiteral("InBox"))), Files());
    }
};

QTEST_GUILESS_MAIN(TestTlsLine)
#include "test_tlsline.moc"
