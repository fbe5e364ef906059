/*
 * Measures how fast a relay hands records from its senders to its receivers, and fails if
 * connections saw them in different orders. Connections are opened and synced first, then each
 * sender gets a quota and each peer the count it must receive. One loop feeds the senders within
 * their windows and pumps the session until the counts are met or time runs out. Order hashes are
 * compared after the clock has stopped.
 */
#include "bench/loadgenmodes.h"

#include "bench/benchsockets.h"
#include "bench/loadsession.h"
#include "bench/processprobe.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace bench {

int runThroughput(const Options &options)
{
    const sockaddr_in relay = relayAddress(options);
    const long long receivers = options.number("receivers", 1);
    const long long senders = options.number("senders", 1);
    const long long records = options.number("records", 1000000);
    const long long batch = options.number("batch", 1024);
    // Records, all senders together; 0: unpaced.
    const long long window = options.number("window", 262144);
    const double timeout = double(options.number("timeout", 120));
    const bool echo = options.has("echo");
    const long long serverPid = options.number("server-pid", 0); // to tell what the relay spent
    // The window's share per sender, divided out below, must come to at least one batch: 4 senders
    // with batches of 1024 need 4096. A window of 0 passes as unpaced.
    if (receivers < 1 || senders < 1 || senders > 0xFFFFFF || records < senders || records > 0x7FFFFFFF
        || batch < 1 || window < 0 || (window > 0 && window < batch * senders))
        fail("throughput: bad counts (a window must hold one batch per sender)");

    Session session(relay, echo, std::uint32_t(senders));
    // Receivers first: with a relay that serves in acceptance order they come before
    // the senders' own copies, as a room's viewers would.
    for (long long i = 0; i < receivers; ++i)
        session.open(false, false);
    for (long long i = 0; i < senders; ++i)
        session.open(true, false);
    session.watchAll();
    auto &peers = session.peers();
    // Peers stand in the order they were opened, so index receivers is the first sender.
    Peer &first = peers[std::size_t(receivers)];
    session.sync(first, 20);

    std::vector<Peer *> sending;
    for (long long i = 0; i < senders; ++i) {
        Peer &sender = peers[std::size_t(receivers + i)];
        // The remainder goes one record each to the earliest senders, so the quotas add up to
        // records: 10 records over 3 senders give 4, 3 and 3.
        sender.quota = std::uint32_t(records / senders + (i < records % senders ? 1 : 0));
        sending.push_back(&sender);
    }
    for (Peer &peer : peers) {
        for (const Peer *sender : sending)
            if (session.receives(peer, sender->senderId))
                peer.wanted += sender->quota;
        // A lone sender without echo has nothing to receive, so it goes unchecked.
        peer.checked = peer.wanted > 0 || !peer.isSender;
    }

    const std::uint64_t perSenderWindow = std::uint64_t(window / senders);
    const double serverCpuStart = processCpuSeconds(serverPid);
    const double ownCpuStart = ownCpuSeconds();
    const auto start = Clock::now();
    for (;;) {
        bool anyFeedable = false;
        for (Peer *sender : sending) {
            session.feed(*sender, std::uint32_t(batch), perSenderWindow);
            anyFeedable |= session.canFeed(*sender, std::uint32_t(batch), perSenderWindow);
        }
        // Receipts alone do not settle it: a sender must also have used up its quota and emptied
        // its output. Counts must match exactly, so a surplus record does not pass as done.
        bool done = true;
        for (const Peer &peer : peers)
            done &= peer.received == peer.wanted;
        for (const Peer *sender : sending)
            done &= sender->sent == sender->quota && sender->outOffset == sender->outSize;
        if (done)
            break;
        if (secondsSince(start) > timeout) {
            std::string state;
            for (const Peer &peer : peers)
                if (peer.received != peer.wanted) {
                    state += ' ';
                    state += peer.name();
                    state += '=' + std::to_string(peer.received) + '/' + std::to_string(peer.wanted);
                }
            fail("throughput: not done after " + std::to_string(int(timeout)) + " s:" + state);
        }
        session.pump(anyFeedable ? 0 : 50);
    }
    const double seconds = secondsSince(start);
    // A negative start means there was no reading, and is carried through to the result as -1.
    const double serverCpu = serverCpuStart < 0 ? -1 : processCpuSeconds(serverPid) - serverCpuStart;
    const double ownCpu = ownCpuSeconds() - ownCpuStart;

    // Every connection that saw every record must have seen them in one order.
    std::uint64_t hash = 0;
    bool haveHash = false;
    for (const Peer &peer : peers) {
        if (peer.isSender && !echo)
            continue; // sees all but its own records: a different list by design
        // Receivers come first and are never skipped, so the reference hash is that of peers[0],
        // which the failure message names.
        if (!haveHash) {
            hash = peer.finalHash();
            haveHash = true;
        } else if (peer.finalHash() != hash) {
            fail("throughput: " + peer.name() + " saw the records in another order than " + peers[0].name());
        }
    }

    std::uint64_t delivered = 0;
    // Copies echoed to senders are left out: 2 receivers and 1000000 records make 2000000.
    for (const Peer &peer : peers)
        if (!peer.isSender)
            delivered += peer.received;
    std::printf("RESULT mode=throughput receivers=%lld senders=%lld records=%lld batch=%lld seconds=%.6f "
                "delivered=%llu delivered_per_s=%.0f order_hash=%016llx relay_cores=%.2f driver_cores=%.2f\n",
                receivers, senders, records, batch, seconds, (unsigned long long)delivered, double(delivered) / seconds,
                (unsigned long long)hash, serverCpu < 0 ? -1.0 : serverCpu / seconds, ownCpu / seconds);
    return 0;
}

} // namespace bench
