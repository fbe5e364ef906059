#pragma once

// Numbered records that are points a pad can draw: who sent a record and its place in
// that sender's sequence, packed into the pad's positions, so that a relay that keeps a
// room's picture (and may drop or fold points off the pad) relays them like any drawing.
// A position p (0 <= p < kPositions) is the point (kFirstX + p % kColumns, kFirstY + p /
// kColumns); p = (sequence mod period) * senders + sender. A sequence wraps after period
// records: a gap of exactly a whole period would go unseen, which no run comes near.
// Header only, a division and a modulo per record.

#include "net/padgeometry.h"
#include "net/recordframer.h"

#include <cstdint>
#include <cstring>

namespace bench {

class PadCode
{
public:
    // Every point whose dot touches the pad: a dot reaches kDotRadius pixels left of and
    // above its point and kDotRadius - 1 right of and below it.
    static constexpr std::int32_t kFirstX = -(kDotRadius - 1);
    static constexpr std::int32_t kFirstY = -(kDotRadius - 1);
    static constexpr std::uint32_t kColumns = kPadWidth + 2 * kDotRadius - 1;
    static constexpr std::uint32_t kRows = kPadHeight + 2 * kDotRadius - 1;
    static constexpr std::uint32_t kPositions = kColumns * kRows;

    // senders: how many distinct senders share the code (at least 1, at most kPositions / 2).
    explicit PadCode(std::uint32_t senders) : m_senders(senders), m_period(kPositions / senders) {}

    std::uint32_t senders() const { return m_senders; }
    std::uint32_t period() const { return m_period; }

    void encode(char *out, std::uint32_t sender, std::uint64_t sequence) const
    {
        const std::uint32_t position = std::uint32_t(sequence % m_period) * m_senders + sender;
        const std::int32_t x = kFirstX + std::int32_t(position % kColumns);
        const std::int32_t y = kFirstY + std::int32_t(position / kColumns);
        std::memcpy(out, &x, 4);
        std::memcpy(out + 4, &y, 4);
    }

    // The position of the record at in, or kPositions when it is no point this code makes.
    std::uint32_t position(const char *in) const
    {
        std::int32_t x, y;
        std::memcpy(&x, in, 4);
        std::memcpy(&y, in + 4, 4);
        const std::int64_t column = std::int64_t(x) - kFirstX, row = std::int64_t(y) - kFirstY;
        if (column < 0 || column >= kColumns || row < 0 || row >= kRows)
            return kPositions;
        const std::uint32_t position = std::uint32_t(row) * kColumns + std::uint32_t(column);
        return position < m_period * m_senders ? position : kPositions;
    }
    std::uint32_t sender(std::uint32_t position) const { return position % m_senders; }
    std::uint32_t wrappedSequence(std::uint32_t position) const { return position / m_senders; }

private:
    std::uint32_t m_senders;
    std::uint32_t m_period;
};

} // namespace bench
