#include "platform/CertificateMaker.h"

#include "platform/TlsLine.h"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace nelk {

namespace {

template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Number = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;

QString sslError(const char* what)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = {};
    if (code)
        ERR_error_string_n(code, text, sizeof text);
    return QStringLiteral("%1 FAILED%2")
        .arg(QLatin1String(what), code ? QStringLiteral(": ") + QLatin1String(text) : QString());
}

QByteArray bioBytes(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, size) : QByteArray();
}

bool addExtension(X509* cert, int nid, const QByteArray& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.constData()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Writes bytes to a new file of the given mode; false when it exists or cannot be written.
bool writeNewFile(const QString& path, const QByteArray& bytes, mode_t mode, QString& why)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        why = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(::strerror(errno)));
        return false;
    }
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0) {
            why = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(::strerror(errno)));
            ::close(fd);
            ::unlink(QFile::encodeName(path).constData());
            return false;
        }
        done += n;
    }
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        why = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(::strerror(errno)));
        ::unlink(QFile::encodeName(path).constData());
    }
    return ok;
}

}  // namespace

bool makeSelfSignedCertificate(const QString& certificateFile, const QString& keyFile,
                               const CertificateRequest& request, QString& fingerprint, QString& why)
{
    // A station's identity is pinned by its peers: replacing it must be a deliberate step.
    for (const QString& path : {keyFile, certificateFile}) {
        if (QFile::exists(path)) {
            why = QStringLiteral("%1 EXISTS; REMOVE THE KEY AND THE CERTIFICATE TO MAKE A NEW PAIR").arg(path);
            return false;
        }
    }
    const QByteArray name = request.commonName.toUtf8();
    if (name.isEmpty() || name.contains(',') || name.size() > 64) {
        why = QStringLiteral("THE NAME MUST BE 1 TO 64 CHARACTERS WITHOUT A COMMA");
        return false;
    }

    Key key(EVP_EC_gen("P-256"));
    if (!key) {
        why = sslError("KEY GENERATION");
        return false;
    }
    Cert cert(X509_new());
    Number serial(BN_new());
    if (!cert || !serial || !BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY)
        || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) || X509_set_version(cert.get(), 2) != 1
        || !X509_gmtime_adj(X509_getm_notBefore(cert.get()), long(request.startsInSecs))
        || !X509_time_adj_ex(X509_getm_notAfter(cert.get()), request.validDays, long(request.startsInSecs), nullptr)
        || X509_set_pubkey(cert.get(), key.get()) != 1) {
        why = sslError("CERTIFICATE");
        return false;
    }
    X509_NAME* subject = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(name.constData()), int(name.size()), -1, 0)
            != 1
        || X509_set_issuer_name(cert.get(), subject) != 1) {
        why = sslError("CERTIFICATE NAME");
        return false;
    }
    const bool isAddress = !QHostAddress(request.commonName).isNull();
    if (!addExtension(cert.get(), NID_subject_alt_name, (isAddress ? "IP:" : "DNS:") + name)
        || !addExtension(cert.get(), NID_subject_key_identifier, "hash")
        || !addExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth")) {
        why = sslError("CERTIFICATE EXTENSIONS");
        return false;
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        why = sslError("SIGNING");
        return false;
    }

    Bio keyPem(BIO_new(BIO_s_mem()));
    Bio certPem(BIO_new(BIO_s_mem()));
    if (!keyPem || !certPem
        || PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1
        || PEM_write_bio_X509(certPem.get(), cert.get()) != 1) {
        why = sslError("PEM");
        return false;
    }
    QByteArray keyBytes = bioBytes(keyPem.get());
    const QByteArray certBytes = bioBytes(certPem.get());
    const bool keyWritten = writeNewFile(keyFile, keyBytes, 0600, why);
    OPENSSL_cleanse(keyBytes.data(), size_t(keyBytes.size()));
    if (!keyWritten)
        return false;
    if (!writeNewFile(certificateFile, certBytes, 0644, why)) {
        ::unlink(QFile::encodeName(keyFile).constData());
        return false;
    }
    fingerprint = certificateFingerprint(QSslCertificate(certBytes, QSsl::Pem));
    return true;
}

}  // namespace nelk
