/*
 * Turns each participant's byte stream into records and holds them against what that room's
 * drawers sent. take() frames the bytes and hands whole records to records(), which decodes each
 * one, checks its class, drawer and sequence, notes its latency and folds it into the
 * participant's hash. The send times belong to the caller and are read by reference, so they must
 * outlive the check, and an entry must be there before its record arrives. startDrawing() has to
 * come before the first drawn record, and verifyOneOrderPerRoom() compares hashes once reading is
 * done.
 */
#include "bench/roomscheck.h"

#include <algorithm>
#include <string>

namespace bench {

namespace {

// The old hash is shifted into the new value and then multiplied, so the same positions in another
// order give another result. Unsigned overflow simply wraps.
std::uint64_t mix(std::uint64_t hash, std::uint64_t value)
{
    hash ^= value + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2);
    return hash * 0xFF51AFD7ED558CCDull;
}

// As many classes as the pad's positions allow without a sequence wrapping, at most one
// a room; a room alone has one, whatever it draws.
std::uint32_t classesFor(std::uint32_t rooms, std::uint32_t drawers, std::uint64_t perDrawer)
{
    const std::uint64_t fit = PadCode::kPositions / ((std::uint64_t(drawers) + 1) * (perDrawer + 1));
    // Tested before the fit, so that a lone room may draw past the pad's points and wrap.
    if (rooms == 1)
        return 1;
    if (fit < 1)
        fail("rooms: " + std::to_string(perDrawer) + " records per drawer do not fit the pad's points without a "
             "sequence wrapping: draw fewer (--rate, --seconds)");
    // With a fit of 40 and 1000 rooms there are 40 classes, and rooms 3 and 43 share class 3.
    return std::uint32_t(std::min<std::uint64_t>(fit, rooms));
}

} // namespace

// m_code is sized from m_classes, so m_classes must stay declared before it in the class.
RoomsCheck::RoomsCheck(std::uint32_t rooms, std::uint32_t perRoom, std::uint32_t drawers, std::uint64_t perDrawer,
                       const SendTimes &sent)
    : m_perRoom(perRoom)
    , m_drawers(drawers)
    , m_wanted(perDrawer * drawers)
    , m_classes(classesFor(rooms, drawers, perDrawer))
    , m_sent(sent)
    , m_code(m_classes * (drawers + 1))
    , m_seen(std::size_t(rooms) * perRoom)
    , m_next(std::size_t(rooms) * perRoom * drawers, 0)
{
}

void RoomsCheck::take(std::uint32_t participant, const char *data, std::size_t size, Clock::time_point arrived,
                      const Latency &latency)
{
    m_seen[participant].framer.take(data, size, [&](const char *whole, std::size_t length) {
        records(participant, whole, length, arrived, latency);
    });
}

void RoomsCheck::records(std::uint32_t participant, const char *data, std::size_t size, Clock::time_point arrived,
                         const Latency &latency)
{
    const std::uint32_t room = participant / m_perRoom;
    const std::uint32_t period = m_code.period();
    Seen &seen = m_seen[participant];
    // Counters lie participant by participant: with 2 drawers, participant 3 owns entries 6 and 7.
    std::uint32_t *next = &m_next[std::size_t(participant) * m_drawers];
    for (std::size_t at = 0; at < size; at += kRecordSize) {
        const std::uint32_t position = m_code.position(data + at);
        if (position == PadCode::kPositions)
            fail(who(participant) + ": a record that no drawer sent, after " + std::to_string(seen.received)
                 + " records (misframed?)");
        const std::uint32_t sender = m_code.sender(position);
        const std::uint32_t sequence = m_code.wrappedSequence(position);
        // With 2 drawers and 3 classes, room 4 is class 1 and owns senders 3, 4 and 5. Sender 5
        // gives 5 / 3 = 1 for the class and 5 % 3 = 2 for the drawer, which is the sync.
        if (sender / (m_drawers + 1) != room % m_classes)
            fail(who(participant) + ": a record from another room (class " + std::to_string(sender / (m_drawers + 1))
                 + ", this room's is " + std::to_string(room % m_classes) + ")");
        const std::uint32_t drawer = sender % (m_drawers + 1);
        if (drawer == m_drawers) {
            // The last sync round may still be on its way when drawing starts, and a
            // relay need not take it before records sent after it on other connections.
            if (!seen.synced) {
                seen.synced = true;
                ++m_synced;
            }
            // Sync records stay out of the hash and the count, since their place among the drawn
            // ones may differ between participants.
            continue;
        }
        if (!m_drawing)
            fail(who(participant) + ": a drawn record before anyone drew (a relay that remembers an earlier run replays it: "
                         "give each run a fresh relay)");
        const std::vector<Clock::time_point> &sent = m_sent[std::size_t(room) * m_drawers + drawer];
        const std::uint64_t wanted = next[drawer];
        // The size test also guards the read of sent[wanted] below.
        if (sequence != wanted % period || wanted >= sent.size())
            fail(who(participant) + ": from drawer " + std::to_string(drawer) + " expected record " + std::to_string(wanted)
                 + " (" + std::to_string(wanted % period) + " in the wrapped count), got " + std::to_string(sequence)
                 + ": lost, doubled, reordered or from another room");
        const bool own = latency.own && drawer == latency.self;
        if (wanted >= latency.skip && (latency.all || own)) {
            // Records completed by one take() share its arrival time.
            const double micros = std::chrono::duration<double, std::micro>(arrived - sent[wanted]).count();
            if (latency.all)
                latency.all->push_back(micros);
            if (own)
                latency.own->push_back(micros);
        }
        ++next[drawer];
        seen.hash = mix(seen.hash, position);
        ++seen.received;
    }
    // Only an excess shows here; a shortfall shows in received() staying below wanted().
    if (seen.received > m_wanted)
        fail(who(participant) + ": more records than were drawn");
}

std::string RoomsCheck::who(std::uint32_t participant) const
{
    return "room " + std::to_string(participant / m_perRoom) + ", participant " + std::to_string(participant % m_perRoom);
}

void RoomsCheck::verifyOneOrderPerRoom() const
{
    for (std::uint32_t i = 0; i < m_seen.size(); ++i) {
        // i - i % m_perRoom is the room's participant 0: with 10 a room, 37 is compared with 30.
        if (m_seen[i].hash != m_seen[i - i % m_perRoom].hash)
            fail(who(i) + " saw its room's records in another order than the room's participant 0");
    }
}

} // namespace bench
