#pragma once

// All client connections of one loadgen run on one epoll set: opening them in the
// order the relay should serve them, making sure the relay has taken them all, feeding
// the senders within a window and passing everything read through the Checker. One
// thread; reads of up to 256 KiB at a time, so that the driver costs the relay as
// little of the machine as it can.

#include "bench/recordchecker.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include <netinet/in.h>

namespace bench {

class Session
{
public:
    Session(const sockaddr_in &relay, bool echo, std::uint32_t senders);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    std::vector<Peer> &peers() { return m_peers; }

    // Acceptance order is the relay's send order: callers open the connections in the
    // order they want them served.
    void open(bool isSender, bool idle, int receiveBuffer = 0);
    void watchAll();
    // Stops watching peer: what arrives for it from now on stays in the system, unread,
    // as for a peer that stopped reading.
    void forget(Peer &peer);

    // Makes sure that the relay has taken every connection: one sender repeats a
    // numbered sync record until a round reaches every connection that should see it.
    // A connection accepted late misses earlier rounds but not later ones.
    void sync(Peer &syncer, double limitSeconds);

    // Waits for events at most timeoutMs and handles them; returns the events handled.
    int pump(int timeoutMs);
    void readFrom(Peer &peer);

    // Hands the system as many records as window and room allow, in writes of batch
    // records. A sender may run at most window records ahead of the slowest
    // connection that must receive them: the relay under test is not asked to hold
    // more than that, as a real drawing peer never sends faster than it sees. A window
    // of 0 sends as fast as TCP takes the records, whatever the receivers have read.
    void feed(Peer &sender, std::uint32_t batch, std::uint64_t window);
    bool canFeed(const Peer &sender, std::uint32_t batch, std::uint64_t window);

    // Whether peer is meant to receive the records of sender id.
    bool receives(const Peer &peer, std::uint32_t id) const;

private:
    bool everyoneSynced(const Peer &syncer, std::uint32_t round) const;
    bool withinWindow(const Peer &sender, std::uint32_t count, std::uint64_t window) const;
    std::uint64_t slowest(std::uint32_t id) const;

    sockaddr_in m_relay;
    bool m_echo;
    Checker m_checker;
    std::uint32_t m_senderCount;
    std::uint32_t m_sendersOpened = 0;
    std::vector<Peer> m_peers;
    std::vector<char> m_buffer;
    int m_epoll = -1;
};

} // namespace bench
