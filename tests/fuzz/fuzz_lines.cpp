// Both line splitters and the answering side's intake on any text, in any chunks: the intake
// keeps every line within its cap, echoes no more than it got and nothing but stars of a chunk
// that is all password, and the splitters always end, each cut shortening the buffer.
#include "FuzzSupport.h"
#include "protocol/LineIntake.h"
#include "protocol/LineLayer.h"

using namespace nelk;
using namespace nelk::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ensureApp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    Choices choose(quint32(data[0]) << 8 | data[1]);
    // Bytes as the link's single-byte code page gives them: one character each.
    const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data) + 2, qsizetype(size - 2));

    LineIntake::Start start;
    start.role = LineIntake::Role(data[0] % 3);
    start.maskAll = (data[1] & 0x80) != 0;
    const auto check = [](const QString& name, const QString& password) { return name == password; };
    QString buffer;
    for (qsizetype at = 0; at < text.size();) {
        const qsizetype n = std::min<qsizetype>(choose.upTo(64), text.size() - at);
        const QString chunk = text.mid(at, n);
        at += n;
        const LineIntake::Result r = LineIntake::take(buffer, chunk, start, check);
        require(r.echo.size() <= chunk.size() && r.shown.size() <= chunk.size(), "the echo outgrew the chunk");
        if (start.maskAll)
            for (QChar c : r.echo)
                require(c == QLatin1Char('*') || c == QLatin1Char('\r') || c == QLatin1Char('\n')
                            || c == QLatin1Char('\b'),
                        "a masked chunk echoed a character", chunk.toLatin1());
        // Every line of the buffer within the larger cap (and its mark).
        qsizetype line = 0;
        for (QChar c : r.buffer) {
            line = (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QLatin1Char('\x1b')) ? 0 : line + 1;
            require(line <= LineIntake::CommandCap + 1, "a line passed its cap");
        }
        buffer = r.buffer;
        // The server splitter, as it runs after each chunk.
        while (true) {
            const qsizetype before = buffer.size();
            const std::optional<QString> cut = LineLayer::CutCommandLine(buffer);
            if (!cut)
                break;
            require(buffer.size() < before, "a cut left the buffer as long");
            require(!cut->contains(QLatin1Char('\b')), "a cut line kept a backspace");
        }
    }
    // The client splitter on the same text.
    QString reply = text;
    while (true) {
        const qsizetype before = reply.size();
        if (!LineLayer::CutReturnLine(reply))
            break;
        require(reply.size() < before, "a reply cut left the buffer as long");
    }
    // One rule for backspaces: applied twice they change nothing more.
    const QString once = LineIntake::RemoveBackspaces(text);
    require(!once.contains(QLatin1Char('\b')), "a backspace survived");
    return 0;
}
