/*
 * Checks a single room in which each sender number is a drawer's index and the number after the
 * last is the sync. Bytes go through the participant's own framer in take() and then record by
 * record through records(), which moves that participant's counters and hash on. The caller
 * appends send times while the check reads them by reference, calls startDrawing() before drawn
 * records can arrive, and ends with verifyOneOrder().
 */
#include "bench/scalecheck.h"

#include <string>

namespace bench {

namespace {

// Order counts, because each step scrambles the earlier hash before the next value enters.
std::uint64_t mix(std::uint64_t hash, std::uint64_t value)
{
    hash ^= value + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2);
    return hash * 0xFF51AFD7ED558CCDull;
}

std::string who(std::uint32_t participant)
{
    return "scale: participant " + std::to_string(participant);
}

} // namespace

// One zeroed counter per participant and drawer, so 10000 participants and 20 drawers take 200000
// entries.
ScaleCheck::ScaleCheck(std::uint32_t participants, std::uint32_t drawers, std::uint64_t perDrawer, const SendTimes &sent)
    : m_drawers(drawers)
    , m_wanted(perDrawer * drawers)
    , m_sent(sent)
    , m_code(drawers + 1)
    , m_seen(participants)
    , m_next(std::size_t(participants) * drawers, 0)
{
}

void ScaleCheck::take(std::uint32_t participant, const char *data, std::size_t size, Clock::time_point arrived,
                      const Latency &latency)
{
    // The framer keeps its state per participant, so a record cut between two reads is joined only
    // with bytes of the same stream.
    m_seen[participant].framer.take(data, size, [&](const char *whole, std::size_t length) {
        records(participant, whole, length, arrived, latency);
    });
}

void ScaleCheck::records(std::uint32_t participant, const char *data, std::size_t size, Clock::time_point arrived,
                         const Latency &latency)
{
    Seen &seen = m_seen[participant];
    std::uint32_t *next = &m_next[std::size_t(participant) * m_drawers];
    const std::uint32_t period = m_code.period();
    for (std::size_t at = 0; at < size; at += kRecordSize) {
        const std::uint32_t position = m_code.position(data + at);
        if (position == PadCode::kPositions)
            fail(who(participant) + ": a record that no drawer sent, after " + std::to_string(seen.received)
                 + " records (misframed?)");
        const std::uint32_t sender = m_code.sender(position);
        const std::uint32_t sequence = m_code.wrappedSequence(position);
        // Handled before the m_drawing test, so sync records are accepted in either phase, and a
        // repeated one does not raise m_synced again.
        if (sender == m_drawers) {
            // The last sync round may still be on its way when drawing starts, and a
            // relay need not take it before records sent after it on other connections.
            if (!seen.synced) {
                seen.synced = true;
                ++m_synced;
            }
            continue;
        }
        if (!m_drawing)
            fail(who(participant) + ": a drawn record before anyone drew (a relay that remembers an earlier run "
                                    "replays it to those who join: give each run a fresh relay)");
        const std::uint64_t wanted = next[sender];
        // The pad carries only the wrapped count: with a period of 1000, wanted 2500 must show as
        // 500. The size test catches a record whose wrapped count fits but which has no send time
        // yet.
        if (sequence != wanted % period || wanted >= m_sent[sender].size())
            fail(who(participant) + ": from drawer " + std::to_string(sender) + " expected record "
                 + std::to_string(wanted) + " (" + std::to_string(wanted % period) + " in the wrapped count), got "
                 + std::to_string(sequence) + ": lost, doubled or reordered");
        // The skip applies to each drawer's own count: a skip of 200 leaves out records 0 to 199
        // of every drawer. The default self matches no drawer.
        if (wanted >= latency.skip && (latency.all || (latency.own && sender == latency.self))) {
            const double micros = std::chrono::duration<double, std::micro>(arrived - m_sent[sender][wanted]).count();
            if (latency.all)
                latency.all->push_back(micros);
            if (latency.own && sender == latency.self)
                latency.own->push_back(micros);
        }
        ++next[sender];
        // The position holds both sender and sequence, so the hash covers how the drawers' records
        // interleave, which the per-drawer counters cannot see.
        seen.hash = mix(seen.hash, position);
        ++seen.received;
    }
    if (seen.received > m_wanted)
        fail(who(participant) + ": more records than were drawn");
}

void ScaleCheck::verifyOneOrder() const
{
    // Equal hashes stand for equal orders, and participants that stopped at different counts
    // differ as well.
    for (std::uint32_t i = 1; i < m_seen.size(); ++i) {
        if (m_seen[i].hash != m_seen[0].hash)
            fail(who(i) + " saw the drawers' records in another order than participant 0");
    }
}

} // namespace bench
