#include "platform/TlsLine.h"

#include "platform/VirtualModem.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>

namespace nelk {

QString formatFingerprint(const QByteArray& digest)
{
    return QString::fromLatin1(digest.toHex(':').toUpper());
}

QString certificateFingerprint(const QSslCertificate& certificate)
{
    if (certificate.isNull())
        return QString();
    return formatFingerprint(certificate.digest(QCryptographicHash::Sha256));
}

QByteArray parseFingerprint(const QString& text)
{
    QString hex = text.trimmed();
    hex.remove(QLatin1Char(':'));
    static const QRegularExpression hex64(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    if (!hex64.match(hex).hasMatch())
        return QByteArray();
    return QByteArray::fromHex(hex.toLatin1());
}

QString certificateDateProblem(const QSslCertificate& certificate, const QDateTime& now)
{
    const QString form = QStringLiteral("yyyy.MM.dd HH:mm:ss UTC");
    if (certificate.expiryDate().isValid() && now > certificate.expiryDate())
        return QStringLiteral("EXPIRED ON %1").arg(certificate.expiryDate().toUTC().toString(form));
    if (certificate.effectiveDate().isValid() && now < certificate.effectiveDate())
        return QStringLiteral("NOT VALID BEFORE %1").arg(certificate.effectiveDate().toUTC().toString(form));
    return QString();
}

TlsIdentity loadTlsIdentity(const QString& certificateFile, const QString& keyFile, QString& why)
{
    TlsIdentity identity;
    QFile certFile(certificateFile);
    if (!certFile.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("CERTIFICATE %1: %2").arg(certificateFile, certFile.errorString());
        return TlsIdentity();
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull()) {
        why = QStringLiteral("CERTIFICATE %1: NO PEM CERTIFICATE IN IT").arg(certificateFile);
        return TlsIdentity();
    }
    identity.certificate = chain.first();
    QFile key(keyFile);
    if (!key.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("KEY %1: %2").arg(keyFile, key.errorString());
        return TlsIdentity();
    }
    const QByteArray pem = key.readAll();
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa}) {
        identity.key = QSslKey(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!identity.key.isNull())
            break;
    }
    if (identity.key.isNull()) {
        why = QStringLiteral("KEY %1: NO UNENCRYPTED PEM PRIVATE KEY IN IT").arg(keyFile);
        return TlsIdentity();
    }
    return identity;
}

bool parseDialTarget(const QString& text, DialTarget& target, QString& why)
{
    target = DialTarget{};
    const QStringList words = text.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty()) {
        why = QStringLiteral("EMPTY");
        return false;
    }
    QString line = words.first();
    if (line.startsWith(QLatin1String("tls://"), Qt::CaseInsensitive)) {
        target.tls = true;
        line = line.mid(6);
    }
    if (!VirtualModem::splitHostPort(line, target.host, target.port) || target.port == 0 || target.host.isEmpty()) {
        why = QStringLiteral("NOT HOST:PORT: %1").arg(line);
        return false;
    }
    for (qsizetype i = 1; i < words.size(); ++i) {
        const QString& word = words[i];
        const qsizetype eq = word.indexOf(QLatin1Char('='));
        const QString key = word.left(eq).toLower();
        const QString value = eq < 0 ? QString() : word.mid(eq + 1);
        if (key == QLatin1String("pin") && target.pin.isEmpty()) {
            target.pin = parseFingerprint(value);
            if (target.pin.isEmpty()) {
                why = QStringLiteral("PIN IS NOT A SHA-256 FINGERPRINT: %1").arg(value);
                return false;
            }
        } else if (key == QLatin1String("ca") && target.caFile.isEmpty() && !value.isEmpty()) {
            target.caFile = value;
        } else {
            why = QStringLiteral("UNKNOWN OR REPEATED: %1").arg(word);
            return false;
        }
    }
    if (!target.tls && (!target.pin.isEmpty() || !target.caFile.isEmpty())) {
        why = QStringLiteral("PIN= AND CA= NEED A tls:// LINE");
        return false;
    }
    if (!target.pin.isEmpty() && !target.caFile.isEmpty()) {
        why = QStringLiteral("PIN= OR CA=, NOT BOTH");
        return false;
    }
    return true;
}

}  // namespace nelk
