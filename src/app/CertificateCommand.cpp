#include "app/CertificateCommand.h"

#include "link/SettingsFile.h"
#include "link/Station.h"
#include "platform/CertificateMaker.h"
#include "platform/TlsLine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QSslCertificate>
#include <QTextStream>

#include <cstring>

namespace nelk {

namespace {

QString stationFile(Station& station, const QString& key, const QString& fallback)
{
    QString file =
        station.settings().ReadSetting(QStringLiteral("NELK"), QStringLiteral("VirtualModem"), key).trimmed();
    if (file.isEmpty())
        file = fallback;
    return QDir::isAbsolutePath(file) ? file : QDir(station.programFolder()).filePath(file);
}

}  // namespace

std::optional<int> answerCertificateOption(int argc, char** argv)
{
    if (argc < 2)
        return std::nullopt;
    const bool make = std::strcmp(argv[1], "--new-certificate") == 0;
    const bool show = std::strcmp(argv[1], "--fingerprint") == 0;
    if (!make && !show)
        return std::nullopt;
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    if ((make && argc > 3) || (show && argc > 2)) {
        err << "Usage: nelk --new-certificate [NAME] | --fingerprint" << Qt::endl;
        return 2;
    }
    Station station(Station::defaultProgramFolder());
    const QString certificate = stationFile(station, QStringLiteral("Certificate"), QStringLiteral("station.crt"));
    const QString key = stationFile(station, QStringLiteral("Key"), QStringLiteral("station.key"));
    if (show) {
        QFile file(certificate);
        const QList<QSslCertificate> chain = file.open(QIODevice::ReadOnly)
                                                 ? QSslCertificate::fromData(file.readAll(), QSsl::Pem)
                                                 : QList<QSslCertificate>();
        if (chain.isEmpty()) {
            err << "nelk: no certificate in " << certificate << Qt::endl;
            return 1;
        }
        out << certificateFingerprint(chain.first()) << Qt::endl;
        return 0;
    }
    CertificateRequest request;
    request.commonName = argc == 3 ? QString::fromLocal8Bit(argv[2]) : QHostInfo::localHostName();
    QString fingerprint;
    QString why;
    if (!makeSelfSignedCertificate(certificate, key, request, fingerprint, why)) {
        err << "nelk: no certificate made: " << why << Qt::endl;
        return 1;
    }
    out << "Key:         " << key << " (readable by its owner only)\n"
        << "Certificate: " << certificate << " (" << request.commonName << ", valid " << request.validDays << " days)\n"
        << "SHA-256 fingerprint, for the peers to pin:\n"
        << fingerprint << Qt::endl;
    return 0;
}

}  // namespace nelk
