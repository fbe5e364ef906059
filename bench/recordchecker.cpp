/*
 * Checks each connection's byte stream and fails the run at a wrong record. consume has the peer's
 * framer cut the stream into whole records and passes them to records, which expects sync or data
 * records according to phase. Progress is kept in the Peer, so a check carries on where the last
 * piece of the stream ended.
 */
#include "bench/recordchecker.h"

#include "bench/benchkit.h"

#include <algorithm>
#include <cstdio>

namespace bench {

// Sender ids run from 0 to senders - 1, and a checked peer's expected must hold that many entries
// before data arrives.
Checker::Checker(std::uint32_t senders)
    : m_senders(senders)
{
}

void Checker::consume(Peer &peer, const char *data, std::size_t size)
{
    peer.framer.take(data, size, [&](const char *whole, std::size_t length) { records(peer, whole, length / kRecordSize); });
}

void Checker::records(Peer &peer, const char *data, std::size_t count)
{
    if (phase == Phase::Sync) {
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t x, y;
            std::memcpy(&x, data + i * kRecordSize, 4);
            std::memcpy(&y, data + i * kRecordSize + 4, 4);
            if (x != kSyncTag)
                fail(peer.name() + ": got record (" + hex(x) + ", " + std::to_string(y) + ") while syncing");
            peer.lastSync = std::max(peer.lastSync, y);
        }
        return;
    }
    if (!peer.checked)
        fail(peer.name() + ": got data it should not have");
    std::uint32_t runTag = peer.runTag;
    std::uint64_t runLength = peer.runLength;
    // With no run begun, next is null, which sends the first record through the tag check whatever
    // its tag.
    std::uint32_t *next = runLength ? &peer.expected[runTag & ~kTagMask] : nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t x, y;
        std::memcpy(&x, data + i * kRecordSize, 4);
        std::memcpy(&y, data + i * kRecordSize + 4, 4);
        if (x != runTag || !next) {
            // The id is checked before it indexes expected: 0x5D000003 is sender 3 and needs at
            // least 4 senders.
            if ((x & kTagMask) != kDataTag || (x & ~kTagMask) >= m_senders)
                fail(peer.name() + ": misframed or foreign record (" + hex(x) + ", " + std::to_string(y)
                     + ") after " + std::to_string(peer.received + i) + " records");
            // Folds in the run that just ended: records from A, A, B add (A, 2) when B comes. The
            // last run stays open for finalHash.
            if (runLength)
                peer.orderHash = mix(mix(peer.orderHash, runTag), runLength);
            runTag = x;
            runLength = 0;
            next = &peer.expected[x & ~kTagMask];
        }
        if (y != *next)
            fail(peer.name() + ": from sender " + std::to_string(x & ~kTagMask) + " expected record "
                 + std::to_string(*next) + ", got " + std::to_string(y)
                 + (y < *next ? " (doubled or reordered)" : " (lost)"));
        ++*next;
        ++runLength;
    }
    peer.runTag = runTag;
    peer.runLength = runLength;
    peer.received += count;
    if (peer.received > peer.wanted)
        fail(peer.name() + ": got " + std::to_string(peer.received) + " records, more than the "
             + std::to_string(peer.wanted) + " sent to it");
}

std::string Checker::hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

} // namespace bench
