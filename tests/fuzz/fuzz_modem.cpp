// The virtual modem's AT command parser on any bytes from the port: it answers without
// faults and keeps its registers within a byte. Every number dialled is looked up to a
// closed loopback port, so the fuzzer never reaches out of the machine.
#include "FuzzSupport.h"
#include "platform/SerialBackend.h"
#include "platform/VirtualModem.h"
#include "support/ManualClock.h"

using namespace nelk;
using namespace nelk::fuzz;

namespace {

struct Listener final : SerialBackendListener {
    void lineReceived(const QByteArray& bytes) override { received += bytes.size(); }
    void lineEvent(int) override {}
    void lineSent() override {}
    qint64 received = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ensureApp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ensureApp();
    ManualClock clock;
    VirtualModem modem(clock, [] {
        VirtualModemConfig config;
        config.listen = QStringLiteral("127.0.0.1:0");
        config.phonebook = [](const QString&) { return QStringLiteral("127.0.0.1:9"); };
        return config;
    });
    Listener listener;
    modem.open(listener, LineSettings{}, 0, true);
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    // In pieces cut at line ends, the clock moving in between, as a program types them.
    for (const QByteArray& piece : bytes.split('\r')) {
        modem.write(piece + '\r');
        clock.advance(50);
        QCoreApplication::processEvents();
    }
    modem.close();
    require(modem.ringCount() >= 0 && modem.ringCount() <= 255, "a register outside a byte");
    return 0;
}
