#include "app/InfoOptions.h"

#include <cstdio>
#include <cstring>

namespace nelk {

namespace {

constexpr const char* kHelp =
    "Usage: nelk [-Embedding]\n"
    "       nelk /INSTALL\n"
    "       nelk --new-certificate [NAME] | --fingerprint\n"
    "       nelk --help | --version\n"
    "\n"
    "Exchanges files with remote users over a modem line: a serial port with a Hayes modem,\n"
    "or the built-in virtual modem whose telephone line is TCP. It answers calls (logon, a\n"
    "line-oriented command protocol, files in checksummed frames), places the calls its task\n"
    "list and automation clients ask for, and logs every status event to comm.log.\n"
    "\n"
    "  (none)       start: a tray icon on a desktop, headless otherwise\n"
    "  -Embedding   the same, as the D-Bus activation starts it\n"
    "  /INSTALL     copy libcourel.so into the program folder and org.nelk.NELK.service into\n"
    "               the bus's service folder (from the users folder, else from where the\n"
    "               build or the install put them), then end\n"
    "  --new-certificate [NAME]\n"
    "               make the station's key and self-signed certificate for TLS on the\n"
    "               virtual modem's line ([VirtualModem] Key and Certificate, default\n"
    "               station.key and station.crt in the program folder; NAME defaults to\n"
    "               the host name) and show its fingerprint, for the peers to pin\n"
    "  --fingerprint\n"
    "               show the SHA-256 fingerprint of the station's certificate\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "\n"
    "Environment:\n"
    "  NELK_HOME    the program folder: NELK.ini, TASKS.ini, comm.log, Users/\n"
    "               (default $XDG_DATA_HOME/nelk, that is ~/.local/share/nelk)\n"
    "\n"
    "SIGTERM and SIGINT end the program the way the tray menu's exit does.\n"
    "Any other command line shows the usage and ends with exit code 2.\n"
    "The manual page nelk(1) and configuration.md, in the documentation folder, say more.\n";

}  // namespace

// The value is the exit code, 0 for an answered option; nullopt means nothing was printed and the
// arguments are still to be handled.
std::optional<int> answerInfoOption(int argc, const char* const* argv)
{
    // Exactly one argument: "nelk --help --version" has argc 3 and is not answered. The check also
    // keeps argv[1] from being used when argc is 1.
    if (argc != 2)
        return std::nullopt;
    const char* arg = argv[1];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (std::strcmp(arg, "--version") == 0) {
        // Joined at compile time, so NELK_VERSION_TEXT has to be a string literal.
        std::fputs("nelk " NELK_VERSION_TEXT "\n", stdout);
        return 0;
    }
    // /INSTALL and -Embedding end here, just as an unknown option does.
    return std::nullopt;
}

}  // namespace nelk
