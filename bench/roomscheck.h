#pragma once

// What each participant of a building of rooms receives, checked record by record: only
// its own room's records, each of its room's drawers' records exactly once and in that
// drawer's order, and a hash of the whole order, so that the participants of one room are
// compared at the end at the cost of a word each. A room of many alone is the building of
// one room: the one check of both drivers (rooms.cpp, scale.cpp). Records are pad points
// (padcode.h) whose sender is the room's class (room mod classes) and the drawer in it,
// the sync record being the drawer after the room's last: a record from a room of another
// class fails at once as crossed, and one from a room of the same class breaks the
// drawer's sequence, which fails just the same. In a building, sequences never wrap
// within a run (the constructor refuses one that would), so that no gap goes unseen; a
// room alone may draw more than the pad has points, its sequences wrapping, and then only
// a gap of exactly a whole period would go unseen. Costs a compare, a multiply and an
// increment per record, and a word per drawer per participant.

#include "bench/benchkit.h"
#include "bench/padcode.h"
#include "net/recordframer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

class RoomsCheck
{
public:
    // Per room and drawer (room * drawers + drawer), the time each of its records was
    // sent, one entry a record sent: a record that arrives before its entry is there is
    // one nobody sent.
    using SendTimes = std::vector<std::vector<Clock::time_point>>;

    RoomsCheck(std::uint32_t rooms, std::uint32_t perRoom, std::uint32_t drawers, std::uint64_t perDrawer,
               const SendTimes &sent);

    // Rooms that share a class (and so their records' senders), and the code itself.
    std::uint32_t classes() const { return m_classes; }
    const PadCode &code() const { return m_code; }
    std::uint32_t sender(std::uint32_t room, std::uint32_t drawer) const
    {
        return (room % m_classes) * (m_drawers + 1) + drawer;
    }
    std::uint32_t syncSender(std::uint32_t room) const { return sender(room, m_drawers); }
    // Drawn records may arrive from now on.
    void startDrawing() { m_drawing = true; }

    // Where the latencies of what one participant reads go, as arrived minus send time,
    // past the first skip records of each drawer: every drawn record's to all, those of
    // its room's drawer self (the participant itself, when it draws) to own. Either may be
    // left out.
    struct Latency
    {
        std::vector<double> *all = nullptr;
        std::vector<double> *own = nullptr;
        std::uint32_t self = ~std::uint32_t(0);
        std::uint64_t skip = 0;
    };

    // Bytes participant (room * perRoom + index) read, cut anywhere, that arrived then.
    void take(std::uint32_t participant, const char *data, std::size_t size, Clock::time_point arrived,
              const Latency &latency);

    // "room R, participant I", as failures name participant (room * perRoom + index).
    std::string who(std::uint32_t participant) const;
    std::uint32_t synced() const { return m_synced; }
    bool synced(std::uint32_t participant) const { return m_seen[participant].synced; }
    // Drawn records every participant must end with.
    std::uint64_t wanted() const { return m_wanted; }
    std::uint64_t received(std::uint32_t participant) const { return m_seen[participant].received; }
    // Fails unless the participants of each room saw one order.
    void verifyOneOrderPerRoom() const;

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

    std::uint32_t m_perRoom;
    std::uint32_t m_drawers;
    std::uint64_t m_wanted;
    std::uint32_t m_classes;
    const SendTimes &m_sent;
    PadCode m_code;
    std::vector<Seen> m_seen;
    std::vector<std::uint32_t> m_next; // next sequence a participant wants, per drawer of its room
    std::uint32_t m_synced = 0;
    bool m_drawing = false;
};

} // namespace bench
