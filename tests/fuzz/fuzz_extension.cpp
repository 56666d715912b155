// The parsers of the extension on any bytes. The first byte picks one:
//   0  sequenced frames and answers scanned at every position: what is taken good re-packs to
//      the bytes it came from, and no scan reads or reports past the bytes it was given;
//   1  the negotiation's words as proposal and as answer: what is read lies within the ranges,
//      and the answer written for it reads back the same;
//   2  a part's file name: what parses is written back to the same name.
#include "FuzzSupport.h"
#include "link/Extension.h"
#include "link/SequencedFrames.h"
#include "store/PartialFiles.h"

using namespace nelk;
using namespace nelk::fuzz;

namespace {

void scanFrames(const QByteArray& bytes)
{
    for (qsizetype at = 0; at < bytes.size(); ++at) {
        const Seq::Scan s = Seq::scanFrame(bytes, at, Ext::MaxFrameSize);
        require(s.length >= 0, "a scan takes a negative length", bytes);
        if (s.what == Seq::Scan::Good) {
            require(at + s.length <= bytes.size(), "a good frame reaches past its bytes", bytes);
            require(Seq::pack(s.frame) == bytes.mid(at, s.length), "a good frame does not re-pack to its bytes", bytes);
            require(s.frame.data.size() <= Ext::MaxFrameSize, "a good frame longer than the largest", bytes);
        }
        if (s.what == Seq::Scan::Damaged)
            require(at + s.length <= bytes.size(), "a damaged frame reaches past its bytes", bytes);
        const Seq::Answer a = Seq::scanAnswer(bytes, at);
        if (a.what == Seq::Answer::Good) {
            require(at + Seq::AnswerSize <= bytes.size(), "a good answer reaches past its bytes", bytes);
            require(Seq::answer(a.kind, a.seq) == bytes.mid(at, Seq::AnswerSize), "a good answer does not re-pack",
                    bytes);
        }
    }
}

void readWords(const QByteArray& bytes)
{
    const QString line = QString::fromLatin1(bytes);
    for (const QString& lead : {Ext::Proposal, Ext::Answer}) {
        const std::optional<Ext::Agreement> a = Ext::agreementOf(lead + line, lead);
        if (!a)
            continue;
        if (a->has(Ext::Window)) {
            require(a->window >= 1 && a->window <= Ext::MaxWindow, "a window out of range", bytes);
            require(a->frameSize >= Ext::MinFrameSize && a->frameSize <= Ext::MaxFrameSize, "a frame size out of range",
                    bytes);
        }
        require(!a->has(Ext::Resume) || a->has(Ext::Crc32), "RESUME without CRC32", bytes);
        const std::optional<Ext::Agreement> back = Ext::agreementOf(Ext::answerLine(*a), Ext::Answer);
        require(back && *back == *a, "the answer written does not read back", bytes);
        require(Ext::intersect(*a, *a) == *a, "an agreement is not its own intersection", bytes);
    }
}

void readPartName(const QByteArray& bytes)
{
    const QString name = QString::fromUtf8(bytes);
    if (const std::optional<partials::Part> part = partials::parse(name))
        require(partials::fileName(*part) == name || partials::fileName(*part).isEmpty(),
                "a part's name does not write back to itself", bytes);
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
    const QByteArray bytes(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0:
        scanFrames(bytes);
        break;
    case 1:
        readWords(bytes);
        break;
    default:
        readPartName(bytes);
        break;
    }
    return 0;
}
