#pragma once

#include <QString>

namespace nelk {

// A station's key and self-signed certificate, so that an operator needs no other tool to put
// TLS on the virtual modem's line. Made with the system's libcrypto.
struct CertificateRequest {
    QString commonName;  // also the certificate's DNS (or IP) name
    int validDays = 3650;
    qint64 startsInSecs = 0;  // when the certificate becomes valid, from now (negative: in the past)
};

// Writes a new P-256 key (PEM, mode 0600) and its certificate (PEM). Never replaces a file that
// exists. On success `fingerprint` is the certificate's; on failure `why` says what went wrong
// and no file is left behind.
bool makeSelfSignedCertificate(const QString& certificateFile, const QString& keyFile,
                               const CertificateRequest& request, QString& fingerprint, QString& why);

}  // namespace nelk
