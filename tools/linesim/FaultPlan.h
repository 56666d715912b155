#pragma once

#include <QByteArray>

#include <cstdint>

namespace linesim {

// What the line does to each byte of one direction. Every byte draws the same four numbers
// from its own generator whatever happens to it, so the damage depends only on the seed and
// the position of the byte in the stream, never on how the bytes were cut into chunks.
struct Faults {
    double corrupt = 0;    // one bit flipped
    double drop = 0;       // lost
    double duplicate = 0;  // sent twice
    qint64 cutAfter = -1;  // the line is cut after this many bytes went in; -1 never

    bool any() const { return corrupt > 0 || drop > 0 || duplicate > 0 || cutAfter >= 0; }
};

struct Tally {
    qint64 in = 0, out = 0, corrupted = 0, dropped = 0, duplicated = 0;
};

class FaultPlan {
public:
    FaultPlan(const Faults& faults, std::uint64_t seed) : m_faults(faults), m_state(seed) {}

    // The bytes that leave for these that came in; cut() tells whether the line is gone.
    QByteArray apply(const QByteArray& in);
    bool cut() const { return m_cut; }
    const Tally& tally() const { return m_tally; }

    // splitmix64: small, fast and the same on every platform.
    static std::uint64_t next(std::uint64_t& state);

private:
    double uniform();

    Faults m_faults;
    std::uint64_t m_state;
    Tally m_tally;
    bool m_cut = false;
};

}  // namespace linesim
