// TLS beneath the virtual modem, below the whole program: the phone-book form, fingerprints,
// the certificate maker, and the answering modem's handshake limit on the manual clock.
#include "platform/CertificateMaker.h"
#include "platform/RoutedSerialControl.h"
#include "platform/RunTimeError.h"
#include "platform/TlsLine.h"
#include "platform/VirtualModem.h"
#include "support/ManualClock.h"

#include <QDir>
#include <QFile>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace nelk;

namespace {

const QString kPin =
    QStringLiteral("3A:F1:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:01:23:45:67:89:AB:CD:EF:10:32:54:76:98:BA");

}  // namespace

class TestTlsLine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void phonebookEntries_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("pin");  // as formatted back
        QTest::addColumn<QString>("ca");
        QTest::newRow("plain line") << "10.0.0.5:7460" << true << false << "10.0.0.5" << 7460 << ""
                                    << "";
        QTest::newRow("pinned") << "tls://office.example:7460 pin=" + kPin << true << true << "office.example" << 7460
                                << kPin << "";
        QTest::newRow("pin without colons, lower case")
            << "TLS://[::1]:7460   PIN=" + kPin.toLower().remove(QLatin1Char(':')) << true << true << "::1" << 7460
            << kPin << "";
        QTest::newRow("a CA") << "tls://office.example:7460 ca=certs/office-ca.pem" << true << true << "office.example"
                              << 7460 << ""
                              << "certs/office-ca.pem";
        QTest::newRow("system CAs") << "tls://office.example:443" << true << true << "office.example" << 443 << ""
                                    << "";
        QTest::newRow("short pin") << "tls://h:1 pin=3A:F1" << false << false << "" << 0 << ""
                                   << "";
        QTest::newRow("pin on a plain line") << "h:1 pin=" + kPin << false << false << "" << 0 << ""
                                             << "";
        QTest::newRow("pin and CA") << "tls://h:1 pin=" + kPin + " ca=x.pem" << false << false << "" << 0 << ""
                                    << "";
        QTest::newRow("two pins") << "tls://h:1 pin=" + kPin + " pin=" + kPin << false << false << "" << 0 << ""
                                  << "";
        QTest::newRow("unknown word") << "tls://h:1 verify=no" << false << false << "" << 0 << ""
                                      << "";
        QTest::newRow("no port") << "tls://office.example" << false << false << "" << 0 << ""
                                 << "";
    }

    void phonebookEntries()
    {
        QFETCH(QString, entry);
        QFETCH(bool, ok);
        DialTarget target;
        QString why;
        QCOMPARE(parseDialTarget(entry, target, why), ok);
        if (!ok) {
            QVERIFY(!why.isEmpty());
            return;
        }
        QFETCH(bool, tls);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, pin);
        QFETCH(QString, ca);
        QCOMPARE(target.tls, tls);
        QCOMPARE(target.host, host);
        QCOMPARE(int(target.port), port);
        QCOMPARE(target.pin.isEmpty() ? QString() : formatFingerprint(target.pin), pin);
        QCOMPARE(target.caFile, ca);
    }

    void madeCertificateIsTheStationsIdentity()
    {
        QTemporaryDir dir;
        const QString crt = dir.filePath(QStringLiteral("station.crt"));
        const QString key = dir.filePath(QStringLiteral("station.key"));
        CertificateRequest request;
        request.commonName = QStringLiteral("office.example");
        QString fingerprint;
        QString why;
        QVERIFY2(makeSelfSignedCertificate(crt, key, request, fingerprint, why), qPrintable(why));
        QVERIFY(QFile::permissions(key).testFlags(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QCOMPARE(int(QFile::permissions(key) & 0x00FF), 0);  // nothing for the group or others
        const TlsIdentity identity = loadTlsIdentity(crt, key, why);
        QVERIFY2(!identity.isNull(), qPrintable(why));
        QCOMPARE(certificateFingerprint(identity.certificate), fingerprint);
        QCOMPARE(parseFingerprint(fingerprint).size(), 32);
        QVERIFY(identity.certificate.subjectAlternativeNames()
                    .values(QSsl::DnsEntry)
                    .contains(QStringLiteral("office.example")));
        QVERIFY(certificateDateProblem(identity.certificate, QDateTime::currentDateTimeUtc()).isEmpty());
        QVERIFY(certificateDateProblem(identity.certificate, QDateTime::currentDateTimeUtc().addYears(11))
                    .startsWith(QLatin1String("EXPIRED ON")));

        // A station's identity is never replaced by accident, and a refused one leaves the old.
        QFile keyFile(key);
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        const QByteArray keyBytes = keyFile.readAll();
        keyFile.close();
        QString second;
        QVERIFY(!makeSelfSignedCertificate(crt, key, request, second, why));
        QVERIFY(why.contains(QLatin1String("EXISTS")));
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        QCOMPARE(keyFile.readAll(), keyBytes);

        // What a broken key file says names the file, never its bytes.
        QFile broken(dir.filePath(QStringLiteral("broken.key")));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write(keyBytes.left(keyBytes.size() / 2));
        broken.close();
        QVERIFY(loadTlsIdentity(crt, broken.fileName(), why).isNull());
        QVERIFY(why.contains(QLatin1String("broken.key")));
        QVERIFY(!why.contains(QString::fromLatin1(keyBytes.split('\n').value(1))));
    }

    // A caller that says nothing on a TLS line (a plain modem waiting for CONNECT) is refused
    // once the handshake limit has passed on the station's clock, and never rings.
    void silentCallerIsRefusedAtTheHandshakeLimit()
    {
        QTemporaryDir dir;
        CertificateRequest request;
        request.commonName = QStringLiteral("office");
        QString fingerprint;
        QString why;
        QVERIFY(makeSelfSignedCertificate(dir.filePath(QStringLiteral("station.crt")),
                                          dir.filePath(QStringLiteral("station.key")), request, fingerprint, why));
        ManualClock clock;
        QMap<QString, QString> ini{{QStringLiteral("VirtualModem/Listen"), QStringLiteral("127.0.0.1:0")},
                                   {QStringLiteral("VirtualModem/Tls"), QStringLiteral("True")},
                                   {QStringLiteral("VirtualModem/HandshakeTimeout"), QStringLiteral("4000")}};
        QStringList reports;
        int rings = 0;
        RoutedSerialControl control(
            clock,
            [&](const QString& section, const QString& key) { return ini.value(section + QLatin1Char('/') + key); },
            dir.path(), [&](const QString& en, const QString&) { reports << en; });
        control.setOnComm([&] { rings += control.commEvent() == SerialControl::EvRing; });
        control.setPortOpen(true);

        QTcpSocket caller;
        caller.connectToHost(QHostAddress::LocalHost, control.virtualModem()->listenPort());
        QVERIFY(caller.waitForConnected(5000));
        QTest::qWait(200);
        clock.advance(3999);
        QTest::qWait(50);
        QVERIFY(reports.isEmpty());
        QCOMPARE(caller.state(), QAbstractSocket::ConnectedState);
        clock.advance(1);
        QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 1, 5000);
        QVERIFY2(reports.first().startsWith(QLatin1String("TLS CALLER REFUSED (127.0.0.1:")),
                 qPrintable(reports.first()));
        QVERIFY2(reports.first().endsWith(QLatin1String("NO TLS HANDSHAKE WITHIN 4 S: THE CALLER DOES NOT SPEAK TLS")),
                 qPrintable(reports.first()));
        QTRY_COMPARE_WITH_TIMEOUT(caller.state(), QAbstractSocket::UnconnectedState, 5000);
        QCOMPARE(caller.readAll(), QByteArray());
        QCOMPARE(rings, 0);
        QCOMPARE(control.virtualModem()->state(), VirtualModem::State::Idle);
    }

    // Tls on with no usable certificate keeps the port shut instead of answering in the clear.
    void tlsWithoutACertificateDoesNotOpen()
    {
        QTemporaryDir dir;
        ManualClock clock;
        QMap<QString, QString> ini{{QStringLiteral("VirtualModem/Listen"), QStringLiteral("127.0.0.1:0")},
                                   {QStringLiteral("VirtualModem/Tls"), QStringLiteral("True")}};
        RoutedSerialControl control(
            clock,
            [&](const QString& section, const QString& key) { return ini.value(section + QLatin1Char('/') + key); },
            dir.path());
        bool refused = false;
        try {
            control.setPortOpen(true);
        } catch (const RunTimeError& e) {
            refused = e.description().contains(QLatin1String("station.crt"));
        }
        QVERIFY(refused);
        QVERIFY(!control.portOpen());
    }
};

QTEST_GUILESS_MAIN(TestTlsLine)
#include "test_tlsline.moc"
