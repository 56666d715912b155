// The frame unpacker on any bytes under any chunking: the frames it accepts do not depend on
// how the bytes were cut, and each re-packs to the bytes it came from.
#include "FuzzSupport.h"
#include "link/Frame.h"

#include <vector>

using namespace nelk;
using namespace nelk::fuzz;

namespace {

struct Accepted {
    quint8 type;
    QByteArray data;
    bool operator==(const Accepted&) const = default;
};

// The frames read off the stream, in chunks of the given sizes (0: the stream whole), up to
// the first failure or the first empty-file frame (its tail bytes are not looked at).
std::vector<Accepted> unpack(const QByteArray& stream, Choices* sizes)
{
    std::vector<Accepted> out;
    Frame frame;
    for (qsizetype at = 0; at < stream.size();) {
        const qsizetype n = sizes ? std::min<qsizetype>(sizes->upTo(300), stream.size() - at) : stream.size();
        QByteArray chunk = stream.mid(at, n);
        at += n;
        while (!chunk.isEmpty()) {
            QByteArray rest;
            frame = UnPackFrame(frame, chunk, rest, 0);
            if (!frame.Error.isEmpty())
                return out;
            if (!frame.Complete) {
                require(rest.isEmpty(), "an incomplete frame hands nothing back");
                break;
            }
            out.push_back({frame.FrameType, frame.Bytes});
            if (frame.FrameType == FileEmpty)
                return out;
            frame = Frame{};
            chunk = rest;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ensureApp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray stream(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    // A chunk of wait signals alone means something of its own; keep them out of the cutting.
    if (stream.contains(Ctl::STX))
        return 0;
    Choices sizes(data[0] * 2654435761u);
    const std::vector<Accepted> whole = unpack(stream, nullptr);
    const std::vector<Accepted> cut = unpack(stream, &sizes);
    require(whole == cut, "the frames depend on the chunking", stream);

    qsizetype at = 0;
    for (const Accepted& f : whole) {
        QByteArray packed = PackFrame(f.data, f.type).Bytes;
        QByteArray original = stream.mid(at, packed.size());
        if (f.type == FileEmpty) {
            // Complete with its type byte: its length, digits and end are not looked at.
            require(original.size() >= 3 && original[0] == Ctl::SOH && original[2] == char(FileEmpty),
                    "an empty-file frame accepted without its start and type", stream);
            break;
        }
        // The check digits are read in either case and written in upper case.
        for (qsizetype i = 3 + f.data.size(); i < 7 + f.data.size() && i < original.size() && f.type != FileEmpty; ++i)
            if (original[i] >= 'a' && original[i] <= 'f')
                original[i] = char(original[i] - 'a' + 'A');
        require(packed == original, "an accepted frame does not re-pack to its bytes", stream);
        at += packed.size();
    }
    return 0;
}
