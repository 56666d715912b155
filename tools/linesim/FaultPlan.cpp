/*
 * Damages a byte stream with a seeded generator; apply makes the draws for each byte and carries
 * generator state, tally and cut over to the next chunk.
 */
#include "FaultPlan.h"

namespace linesim {

std::uint64_t FaultPlan::next(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double FaultPlan::uniform()
{
    // The top 53 bits times 2^-53 give a value from 0 up to, but not including, 1, so probability
    // 1 always hits and 0 never does.
    return double(next(m_state) >> 11) * (1.0 / 9007199254740992.0);  // 53 bits
}

QByteArray FaultPlan::apply(const QByteArray& in)
{
    QByteArray out;
    out.reserve(in.size());
    for (const char c : in) {
        if (m_faults.cutAfter >= 0 && m_tally.in >= m_faults.cutAfter)
            m_cut = true;
        if (m_cut)
            break;
        ++m_tally.in;
        const double dropDraw = uniform();
        const double corruptDraw = uniform();
        const int bit = int(next(m_state) % 8);
        const double duplicateDraw = uniform();
        if (dropDraw < m_faults.drop) {
            ++m_tally.dropped;
        } else {
            char b = c;
            if (corruptDraw < m_faults.corrupt) {
                b = char(b ^ (1 << bit));
                ++m_tally.corrupted;
            }
            out.append(b);
            if (duplicateDraw < m_faults.duplicate) {
                out.append(b);
                ++m_tally.duplicated;
            }
        }
        // Checked again so that cut() turns true at once: with cutAfter 3, the third byte sets it
        // without waiting for a fourth.
        if (m_faults.cutAfter >= 0 && m_tally.in >= m_faults.cutAfter)
            m_cut = true;
    }
    m_tally.out += out.size();
    return out;
}

}  // namespace linesim
