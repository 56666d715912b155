#pragma once

#include <optional>

namespace nelk {

// "--new-certificate [NAME]" makes the station's key and self-signed certificate where
// [VirtualModem] Key and Certificate of the program folder's NELK.ini say (default station.key
// and station.crt there) and prints the certificate's fingerprint, for the peers to pin;
// "--fingerprint" prints the fingerprint of the certificate there. The result is the exit code,
// or nothing when the command line is another one.
std::optional<int> answerCertificateOption(int argc, char** argv);

}  // namespace nelk
