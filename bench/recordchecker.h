#pragma once

// The driver's numbered records and the check every received byte goes through.
// A data record carries its sender and that sender's sequence number, so that each
// connection's stream is checked record by record: a lost, doubled, reordered or
// misframed record fails the run at once, naming the connection and the record. The
// order across senders is kept as a hash of runs of one sender, so that connections
// that must agree on one order are compared in the end at the cost of a few words each.
// The check costs a compare and an increment per record, on the reading thread.

#include "net/recordframer.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

static_assert(std::endian::native == std::endian::little, "records are read in place as little-endian");

namespace bench {

// The top byte of X tells what a record is for, so that a stream that slipped by a
// few bytes shows up at once as a tag that is not one of these.
constexpr std::uint32_t kTagMask = 0xFF000000u;
constexpr std::uint32_t kDataTag = 0x5D000000u; // low 24 bits: sender id; Y: sequence
constexpr std::uint32_t kSyncTag = 0x5E000000u; // Y: sync round
constexpr std::uint32_t kPingTag = 0x5F000000u; // Y: ping number

inline void encode(char *out, std::uint32_t x, std::uint32_t y)
{
    std::memcpy(out, &x, 4);
    std::memcpy(out + 4, &y, 4);
}

inline std::uint64_t mix(std::uint64_t hash, std::uint64_t value)
{
    hash ^= value + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2);
    return hash * 0xFF51AFD7ED558CCDull;
}

// While syncing, only sync records may arrive; then only data records.
enum class Phase { Sync, Data };

// One connection of a run: what it must receive and has received, and, for a sender,
// what it has sent.
struct Peer
{
    int fd = -1;
    int index = 0;
    bool isSender = false;
    std::uint32_t senderId = 0;
    bool idle = false;       // holds its place; counts for sync only
    bool checked = true;     // reads and checks data records
    std::uint64_t wanted = 0; // data records it must end with
    std::uint64_t received = 0;
    std::vector<std::uint32_t> expected; // next sequence per sender
    // The global order as runs of one sender: per-sender sequences are checked
    // record by record, so the order is exactly the list of (sender, run length).
    std::uint32_t runTag = 0;
    std::uint64_t runLength = 0;
    std::uint64_t orderHash = 0x84222325CBF29CE4ull;
    std::uint32_t lastSync = 0;
    RecordFramer framer;

    // Sending side.
    std::uint32_t sent = 0;  // records handed to the system
    std::uint32_t quota = 0; // records this sender sends in all
    std::vector<char> out;
    std::size_t outOffset = 0;
    std::size_t outSize = 0;
    bool blocked = false;

    std::string name() const { return (isSender ? "sender " : idle ? "idle " : "receiver ") + std::to_string(index); }

    std::uint64_t finalHash() const { return runLength ? mix(mix(orderHash, runTag), runLength) : orderHash; }
};


// Checks what arrives on each connection against the senders' sequences.
class Checker
{
public:
    explicit Checker(std::uint32_t senders);

    Phase phase = Phase::Sync;

    // Takes size bytes of peer's stream, cut anywhere; fails the run on a wrong record.
    void consume(Peer &peer, const char *data, std::size_t size);

private:
    void records(Peer &peer, const char *data, std::size_t count);
    static std::string hex(std::uint32_t value);

    std::uint32_t m_senders;
};

} // namespace bench
