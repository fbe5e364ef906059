/*
 * Drives many client connections to one relay from a single thread, with one epoll set. Callers
 * open the peers, register them with watchAll and let sync show that records reach them; after
 * that, feed writes and pump reads. The two are coupled through the peers: feed sets blocked when
 * a socket is full and pump clears it on EPOLLOUT, while the expected counts of the receivers
 * decide how far a windowed sender may run ahead. An error on a connection, or its closing by the
 * relay, ends in fail with the peer's name.
 */
#include "bench/loadsession.h"

#include "bench/benchkit.h"
#include "bench/benchsockets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

constexpr std::size_t kReadChunk = std::size_t(256) << 10;

// How many connections wait in the accept queue of the listener on port (loopback or
// any address), or -1 when that cannot be told. /proc/net/tcp shows a listener's
// queue length where other sockets show unread bytes.
int acceptQueueLength(int port)
{
    // The table lists the sockets of this machine only, so a relay running elsewhere is not found
    // and the length stays -1.
    FILE *table = std::fopen("/proc/net/tcp", "r");
    if (!table)
        return -1;
    char line[512];
    int length = -1;
    std::fgets(line, sizeof line, table); // column names
    while (std::fgets(line, sizeof line, table)) {
        unsigned address = 0, localPort = 0, state = 0, sendQueue = 0, receiveQueue = 0;
        // The starred fields (slot number, remote address and port) are skipped and do not count,
        // so 5 means that each stored field was read.
        if (std::sscanf(line, " %*d: %8x:%4x %*8x:%*4x %2x %8x:%8x", &address, &localPort, &state, &sendQueue,
                        &receiveQueue) != 5)
            continue;
        if (state == 0x0A && int(localPort) == port && (address == 0 || address == 0x0100007Fu)) {
            length = int(receiveQueue);
            break;
        }
    }
    std::fclose(table);
    return length;
}

// A relay with a short listen backlog (ncat's is 10) drops the SYNs of connections
// opened faster than it accepts them, and each drop costs a second of retransmission;
// so the connections are opened no faster than the relay takes them in.
void waitForAcceptRoom(int port)
{
    // After 5 s it gives up without an error and the caller connects anyway.
    const auto start = Clock::now();
    while (secondsSince(start) < 5) {
        const int waiting = acceptQueueLength(port);
        if (waiting < 0 || waiting <= 2)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

} // namespace

Session::Session(const sockaddr_in &relay, bool echo, std::uint32_t senders)
    : m_relay(relay)
    , m_echo(echo)
    , m_checker(senders)
    , m_senderCount(senders)
    , m_buffer(kReadChunk)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0)
        fail(errnoText("epoll_create1"));
}

Session::~Session()
{
    for (Peer &peer : m_peers)
        if (peer.fd >= 0)
            ::close(peer.fd);
    ::close(m_epoll);
}

void Session::open(bool isSender, bool idle, int receiveBuffer)
{
    // Looks before the 4th, 8th, 12th connection and so on. With at most 2 waiting at a look and 4
    // connections opened until the next, about 6 can queue, which still fits a backlog of 10.
    if (m_peers.size() % 4 == 3)
        waitForAcceptRoom(ntohs(m_relay.sin_port));
    Peer peer;
    peer.fd = connectTo(m_relay, receiveBuffer);
    peer.index = int(m_peers.size());
    peer.isSender = isSender;
    peer.idle = idle;
    peer.checked = !idle;
    // One counter for each sender. senderId indexes it, so no more senders may be opened than the
    // constructor was told.
    peer.expected.assign(m_senderCount, 0);
    if (isSender)
        peer.senderId = m_sendersOpened++;
    // Growing the vector can move the peers: a reference taken from peers() does not outlive the
    // next open.
    m_peers.push_back(std::move(peer));
}

// Called once, after the last open: a peer opened later is not in the set, and adding a descriptor
// twice fails.
void Session::watchAll()
{
    for (std::size_t i = 0; i < m_peers.size(); ++i) {
        Peer &peer = m_peers[i];
        epoll_event event{};
        // Senders are edge-triggered so that room to write wakes us once; their
        // input is then read until the system has no more.
        event.events = peer.isSender ? EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET : EPOLLIN | EPOLLRDHUP;
        // The index, not a pointer, finds the peer again in pump.
        event.data.u64 = i;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, peer.fd, &event) != 0)
            fail(errnoText("epoll_ctl"));
    }
}

// The descriptor stays open. While receives() still holds for the peer, its expected count stands
// still, and a windowed sender stops once it is a window ahead of it.
void Session::forget(Peer &peer)
{
    if (::epoll_ctl(m_epoll, EPOLL_CTL_DEL, peer.fd, nullptr) != 0)
        fail(errnoText("epoll_ctl"));
}

void Session::sync(Peer &syncer, double limitSeconds)
{
    m_checker.phase = Phase::Sync;
    const auto start = Clock::now();
    std::uint32_t round = 0;
    while (secondsSince(start) < limitSeconds) {
        ++round;
        char record[kRecordSize];
        encode(record, kSyncTag, round);
        if (!sendAll(syncer.fd, record, kRecordSize, 2000))
            fail(syncer.name() + ": cannot send a sync record");
        const auto roundStart = Clock::now();
        // Each round has 200 ms to arrive before the next record is sent. Only the current number
        // counts, so a connection that got just an earlier round has to see a new one.
        while (secondsSince(roundStart) < 0.2) {
            pump(20);
            if (everyoneSynced(syncer, round)) {
                m_checker.phase = Phase::Data;
                return;
            }
        }
    }
    // Counts by the same rule as everyoneSynced: the syncer itself matters only when the relay
    // echoes.
    std::size_t missing = 0;
    for (const Peer &peer : m_peers)
        missing += (&peer != &syncer || m_echo) && peer.lastSync != round;
    fail("the relay did not pass sync records to " + std::to_string(missing) + " of "
         + std::to_string(m_peers.size()) + " connections within " + std::to_string(int(limitSeconds))
         + " s (does it accept that many?)");
}

int Session::pump(int timeoutMs)
{
    epoll_event events[256];
    int count = ::epoll_wait(m_epoll, events, 256, timeoutMs);
    if (count < 0) {
        // A signal is no failure; the caller sees it as a wait without events.
        if (errno == EINTR)
            return 0;
        fail(errnoText("epoll_wait"));
    }
    for (int i = 0; i < count; ++i) {
        Peer &peer = m_peers[events[i].data.u64];
        if (events[i].events & EPOLLOUT)
            peer.blocked = false;
        // Hangups and errors go to readFrom as well, where recv tells the cause and the failure
        // names the peer.
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            readFrom(peer);
    }
    return count;
}

void Session::readFrom(Peer &peer)
{
    // Level-triggered receivers give way after a few chunks so that one busy
    // connection does not starve the rest; edge-triggered senders read to the end.
    for (int chunk = 0; peer.isSender || chunk < 4; ++chunk) {
        const ssize_t n = ::recv(peer.fd, m_buffer.data(), m_buffer.size(), 0);
        if (n > 0) {
            m_checker.consume(peer, m_buffer.data(), std::size_t(n));
            // A short read means a receiver's socket was emptied, and epoll reports later data by
            // itself. A sender must read on until EAGAIN, since its edge is not repeated for bytes
            // left behind.
            if (std::size_t(n) < m_buffer.size() && !peer.isSender)
                return;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n == 0)
            fail(peer.name() + ": the relay closed the connection after " + std::to_string(peer.received)
                 + " of " + std::to_string(peer.wanted) + " records");
        fail(peer.name() + ": " + errnoText("recv") + " after " + std::to_string(peer.received) + " records");
    }
}

// A batch is encoded only once the one before has left completely, so a record cut by a partial
// write is continued from outOffset. sent counts records encoded, not those the system has taken.
void Session::feed(Peer &sender, std::uint32_t batch, std::uint64_t window)
{
    while (!sender.blocked) {
        if (sender.outOffset == sender.outSize) {
            const std::uint32_t left = sender.quota - sender.sent;
            if (left == 0)
                return;
            const std::uint32_t count = std::min(batch, left);
            // A batch goes whole or not at all. With the slowest receiver at 100, a window of 64
            // and batches of 32, a sender at 128 may go to 160 (limit 164) but not on to 192. A
            // full batch larger than the window never goes.
            if (!withinWindow(sender, count, window))
                return;
            sender.out.resize(std::size_t(count) * kRecordSize);
            for (std::uint32_t i = 0; i < count; ++i)
                encode(sender.out.data() + std::size_t(i) * kRecordSize, kDataTag | sender.senderId, sender.sent + i);
            sender.sent += count;
            sender.outOffset = 0;
            sender.outSize = sender.out.size();
        }
        const ssize_t n = ::send(sender.fd, sender.out.data() + sender.outOffset, sender.outSize - sender.outOffset,
                                 MSG_NOSIGNAL);
        if (n > 0) {
            sender.outOffset += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Stays set until pump sees EPOLLOUT, which the edge-triggered watch reports when room
            // returns.
            sender.blocked = true;
            return;
        }
        fail(sender.name() + ": " + errnoText("send"));
    }
}

// Mirrors the stopping conditions of feed without sending; a partly written batch goes on
// regardless of window and quota.
bool Session::canFeed(const Peer &sender, std::uint32_t batch, std::uint64_t window)
{
    if (sender.blocked)
        return false;
    if (sender.outOffset < sender.outSize)
        return true;
    const std::uint32_t left = sender.quota - sender.sent;
    return left > 0 && withinWindow(sender, std::min(batch, left), window);
}

bool Session::receives(const Peer &peer, std::uint32_t id) const
{
    if (!peer.checked || peer.idle)
        return false;
    return !peer.isSender || m_echo || peer.senderId != id;
}

bool Session::everyoneSynced(const Peer &syncer, std::uint32_t round) const
{
    for (const Peer &peer : m_peers)
        if ((&peer != &syncer || m_echo) && peer.lastSync != round)
            return false;
    return true;
}

bool Session::withinWindow(const Peer &sender, std::uint32_t count, std::uint64_t window) const
{
    return window == 0 || std::uint64_t(sender.sent) + count <= slowest(sender.senderId) + window;
}

// Scans all the peers for each batch checked. With no receiver it returns 0, so a windowed sender
// then stops after window records in all.
std::uint64_t Session::slowest(std::uint32_t id) const
{
    std::uint64_t least = UINT64_MAX;
    for (const Peer &peer : m_peers)
        if (receives(peer, id))
            least = std::min<std::uint64_t>(least, peer.expected[id]);
    return least == UINT64_MAX ? 0 : least;
}

} // namespace bench
