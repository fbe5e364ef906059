// What peers that stop reading leave in the kernel once a relay is done with them.
//
//   loadgen cutpeers --port P [--host H] [--stoppers 50] [--readers 4] [--records 4000000]
//                    [--expect-cut]
//
// Readers that keep reading, stoppers with small receive buffers that read the sync and
// then nothing, and one flooder that sends as fast as the relay takes it. Prints the
// system's TCP counts (/proc/net/sockstat) before anyone connects and once the flood is
// over, with the stoppers still holding their sockets unread, and what the relay's own
// sockets still have queued for their peers (/proc/net/tcp). With --expect-cut the run
// fails unless the relay reset or closed every stopper and every reader got every
// record; without it (a relay that never cuts, measured for reference) the flood ends
// when the relay has taken nothing for a while, and nobody may have been cut. Every
// record a reader gets is checked, as in every mode.

#include "bench/loadgenmodes.h"

#include "bench/benchsockets.h"
#include "bench/loadsession.h"

#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <vector>

namespace bench {

namespace {

constexpr int kStopperBuffer = 16 << 10;
constexpr std::uint32_t kFloodBatch = 1024;
// A flood that moves nothing for this long is held for good by a relay that never cuts.
constexpr double kHeldSeconds = 2;
constexpr double kFloodLimitSeconds = 60;

struct SocketCounts
{
    long long inuse = -1, orphan = -1, timeWait = -1, memPages = -1;
};

SocketCounts sockstat()
{
    SocketCounts counts;
    FILE *file = std::fopen("/proc/net/sockstat", "r");
    if (!file)
        return counts;
    char line[256];
    while (std::fgets(line, sizeof line, file)) {
        if (std::sscanf(line, "TCP: inuse %lld orphan %lld tw %lld alloc %*d mem %lld", &counts.inuse, &counts.orphan,
                        &counts.timeWait, &counts.memPages)
            == 4)
            break;
    }
    std::fclose(file);
    return counts;
}

// Bytes that sockets with local port port (the relay's side) still have to send, and
// how many such sockets there are, listener aside.
std::pair<long long, int> queuedAt(int port)
{
    long long queued = 0;
    int sockets = 0;
    for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE *table = std::fopen(path, "r");
        if (!table)
            continue;
        char line[512];
        std::fgets(line, sizeof line, table); // column names
        while (std::fgets(line, sizeof line, table)) {
            unsigned localPort = 0, state = 0, sendQueue = 0;
            if (std::sscanf(line, " %*d: %*[0-9A-Fa-f]:%4x %*[0-9A-Fa-f]:%*4x %2x %8x", &localPort, &state, &sendQueue) != 3)
                continue;
            if (int(localPort) != port || state == 0x0A)
                continue;
            queued += sendQueue;
            ++sockets;
        }
        std::fclose(table);
    }
    return {queued, sockets};
}

// Whether the relay reset or closed the connection: a reset shows as an error even with
// unread bytes in front of it; a close shows once those are read, which a stopper does
// not, so only a hangup counts.
bool cut(const Peer &peer)
{
    pollfd state{peer.fd, POLLRDHUP, 0};
    return ::poll(&state, 1, 0) == 1 && state.revents & (POLLERR | POLLHUP | POLLRDHUP);
}

} // namespace

int runCutPeers(const Options &options)
{
    const sockaddr_in relay = relayAddress(options);
    const long long stoppers = options.number("stoppers", 50);
    const long long readers = options.number("readers", 4);
    const long long records = options.number("records", 4000000);
    const bool expectCut = options.has("expect-cut");
    if (stoppers < 1 || readers < 1 || records < 1 || records > 0x7FFFFFFF)
        fail("cutpeers: bad counts");

    const SocketCounts before = sockstat();
    Session session(relay, true, 1);
    for (long long i = 0; i < readers; ++i)
        session.open(false, false);
    for (long long i = 0; i < stoppers; ++i)
        session.open(false, true, kStopperBuffer);
    session.open(true, false);
    session.watchAll();
    auto &peers = session.peers();
    Peer &flooder = peers.back();
    session.sync(flooder, 30);
    for (long long i = 0; i < stoppers; ++i)
        session.forget(peers[std::size_t(readers + i)]);

    flooder.quota = std::uint32_t(records);
    for (Peer &peer : peers)
        peer.wanted = std::uint64_t(records);
    const auto start = Clock::now();
    auto lastProgress = start;
    std::uint64_t lastReceived = 0;
    const auto done = [&] {
        for (long long i = 0; i < readers; ++i)
            if (peers[std::size_t(i)].received < std::uint64_t(records))
                return false;
        return flooder.received == std::uint64_t(records);
    };
    while (!done()) {
        session.feed(flooder, kFloodBatch, 0);
        session.pump(50);
        if (peers[0].received != lastReceived) {
            lastReceived = peers[0].received;
            lastProgress = Clock::now();
        }
        if (secondsSince(lastProgress) > kHeldSeconds) {
            if (expectCut)
                fail("cutpeers: the flood stopped after " + std::to_string(lastReceived) + " of "
                     + std::to_string(records) + " records reached the first reader");
            break; // held for good, as a relay that never cuts holds it
        }
        if (secondsSince(start) > kFloodLimitSeconds)
            fail("cutpeers: the flood did not end within " + std::to_string(int(kFloodLimitSeconds)) + " s");
    }
    const double floodSeconds = secondsSince(start);

    long long cutCount = 0;
    for (long long i = 0; i < stoppers; ++i)
        cutCount += cut(peers[std::size_t(readers + i)]);
    if (expectCut && cutCount != stoppers)
        fail("cutpeers: the relay cut " + std::to_string(cutCount) + " of the " + std::to_string(stoppers)
             + " peers that stopped reading");
    if (!expectCut && cutCount != 0)
        fail("cutpeers: " + std::to_string(cutCount) + " peers were cut by a relay that should never cut");
    for (long long i = 1; i < readers; ++i)
        if (peers[std::size_t(i)].finalHash() != peers[0].finalHash() || peers[std::size_t(i)].received != peers[0].received)
            fail("cutpeers: reader " + std::to_string(i) + " saw another stream than reader 0");

    const SocketCounts after = sockstat();
    const auto [queued, relaySockets] = queuedAt(int(ntohs(relay.sin_port)));
    std::printf("RESULT mode=cutpeers stoppers=%lld cut=%lld readers=%lld records=%lld reader_records=%llu flood_s=%.2f "
                "before_inuse=%lld before_orphan=%lld before_tw=%lld before_mem_pages=%lld "
                "after_inuse=%lld after_orphan=%lld after_tw=%lld after_mem_pages=%lld "
                "relay_sockets=%d relay_queued_kib=%.1f\n",
                stoppers, cutCount, readers, records, static_cast<unsigned long long>(peers[0].received), floodSeconds,
                before.inuse, before.orphan, before.timeWait, before.memPages, after.inuse, after.orphan,
                after.timeWait, after.memPages, relaySockets, double(queued) / 1024);
    return 0;
}

} // namespace bench
