#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace nelk {

// What TLS beneath the virtual modem needs besides Qt's sockets: fingerprints, the station's
// own certificate and key, and the phone-book entries that name a TLS peer.
//
// A fingerprint is the SHA-256 of a certificate's DER bytes, written as 32 upper-case hex
// pairs joined by colons ("3A:F1:...:9C"): the form `nelk --new-certificate` prints and the
// events show. Read back, colons and letter case do not matter.
QString certificateFingerprint(const QSslCertificate& certificate);
QString formatFingerprint(const QByteArray& digest);
// The 32 bytes of a written fingerprint; empty when the text is not one.
QByteArray parseFingerprint(const QString& text);

// "" while the certificate is within its dates at `now`, else what is wrong, in words.
QString certificateDateProblem(const QSslCertificate& certificate, const QDateTime& now);

// A station's own certificate with its private key.
struct TlsIdentity {
    QSslCertificate certificate;
    QSslKey key;
    bool isNull() const { return certificate.isNull() || key.isNull(); }
};

// Reads both PEM files (the key unencrypted: RSA, EC or DSA). On failure the result is null and
// `why` names the file and the fault, never a byte of the key.
TlsIdentity loadTlsIdentity(const QString& certificateFile, const QString& keyFile, QString& why);

// Where a dialled number goes, from its phone-book entry (or the number itself):
//   host:port                              a plain line
//   tls://host:port pin=<fingerprint>      TLS; the peer's certificate must be that one
//   tls://host:port ca=<file>              TLS; the peer's certificate must be issued by a CA of
//                                          that PEM file (relative to the program folder) for host
//   tls://host:port                        TLS, verified against the system's CAs for host
struct DialTarget {
    QString host;
    quint16 port = 0;
    bool tls = false;
    QByteArray pin;  // the 32 bytes of the pinned fingerprint
    QString caFile;  // as written
};
// False with `why` when the text is none of those forms.
bool parseDialTarget(const QString& text, DialTarget& target, QString& why);

}  // namespace nelk
