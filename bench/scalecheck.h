#pragma once

// What each participant of a room of many receives, checked record by record: only sync
// records while the room gathers, then every drawer's records exactly once and in that
// drawer's sequence, and a hash of the whole order, so that participants that must all
// see one order are compared at the end at the cost of a word each. Records are pad
// points (padcode.h); the sync's sender id is the one after the drawers'. A wrong record
// fails the run at once, naming the participant and the record. Costs a compare, a
// multiply and an increment per record, and a word per drawer per participant.

#include "bench/benchkit.h"
#include "bench/padcode.h"
#include "net/recordframer.h"

#include <cstdint>
#include <vector>

namespace bench {

class ScaleCheck
{
public:
    // Per drawer, the time each of its records was sent, one entry a record sent: the
    // drawers' side keeps it, and a record that arrives before its entry is there is one
    // nobody sent.
    using SendTimes = std::vector<std::vector<Clock::time_point>>;

    ScaleCheck(std::uint32_t participants, std::uint32_t drawers, std::uint64_t perDrawer, const SendTimes &sent);

    const PadCode &code() const { return m_code; }
    std::uint32_t syncSender() const { return m_drawers; }
    // Drawn records may arrive from now on.
    void startDrawing() { m_drawing = true; }

    // Where the latencies of what one participant reads go, as arrived minus send time,
    // past the first skip records of each drawer: every drawn record's to all, the
    // participant's own records' (it is drawer self) to own. Either may be left out.
    struct Latency
    {
        std::vector<double> *all = nullptr;
        std::vector<double> *own = nullptr;
        std::uint32_t self = ~std::uint32_t(0);
        std::uint64_t skip = 0;
    };

    // Bytes participant read, cut anywhere, that arrived then.
    void take(std::uint32_t participant, const char *data, std::size_t size, Clock::time_point arrived,
              const Latency &latency);

    std::uint32_t synced() const { return m_synced; }
    // Drawn records every participant must end with.
    std::uint64_t wanted() const { return m_wanted; }
    std::uint64_t received(std::uint32_t participant) const { return m_seen[participant].received; }
    // Fails unless every participant saw the same order as participant 0.
    void verifyOneOrder() const;

private:
    struct Seen
    {
        std::uint64_t received = 0; // drawn records
        std::uint64_t hash = 0x84222325CBF29CE4ull;
        bool synced = false;
        RecordFramer framer;
    };

    void records(std::uint32_t participant, const char *data, std::size_t size, Clock::time_point arrived,
                 const Latency &latency);

    std::uint32_t m_drawers;
    std::uint64_t m_wanted;
    const SendTimes &m_sent;
    PadCode m_code;
    std::vector<Seen> m_seen;
    std::vector<std::uint32_t> m_next; // next sequence a participant wants, per drawer
    std::uint32_t m_synced = 0;
    bool m_drawing = false;
};

} // namespace bench
