// Load driver for the relay benchmarks, and the small peers they are measured against.
//
// Plain C++20 and POSIX sockets only, so that it can drive any relay that speaks the
// record stream (the program's own, ncat --broker, the forwarder below) with the same
// code on the measuring side. Every record it sends is numbered and every record it
// receives is checked; a run that loses, doubles, reorders or misframes a record fails
// loudly with a non-zero exit instead of printing a figure.
//
//   loadgen throughput --port P [--host H] [--receivers N] [--senders S] [--records R]
//                      [--batch K] [--window W (0: unpaced)] [--echo] [--timeout SEC]
//                      [--server-pid PID]
//   loadgen ping       --port P [--host H] [--idle I] [--pings P] [--warmup W] [--echo] [--bare]
//                      [--interval-us G]
//   loadgen idle       --port P [--host H] [--count C] [--echo] [--hold SEC]
//   loadgen join       --port P [--host H] [--joins J]
//   loadgen room       --port P [--host H] [--server-pid PID] [--seconds S]
//   loadgen forward    [--listen ADDR] [--port P] [--lifetime SEC]
//   loadgen echo       [--listen ADDR] [--port P] [--lifetime SEC]
//   loadgen plainrelay [--listen ADDR] [--port P] [--lifetime SEC]
//   loadgen freeport
//
// --echo says that the relay sends a record back to its sender too (the program's
// relay does, ncat --broker and the forwarder do not); the senders then read and check
// their input like any receiver, and must, or the relay would cut them off.
//
// Results go to stdout as one "RESULT key=value ..." line; diagnostics go to stderr.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <linux/sock_diag.h>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

static_assert(std::endian::native == std::endian::little, "records are read in place as little-endian");

namespace {

using Clock = std::chrono::steady_clock;

// The top byte of X tells what a record is for, so that a stream that slipped by a
// few bytes shows up at once as a tag that is not one of these.
constexpr std::uint32_t kTagMask = 0xFF000000u;
constexpr std::uint32_t kDataTag = 0x5D000000u; // low 24 bits: sender id; Y: sequence
constexpr std::uint32_t kSyncTag = 0x5E000000u; // Y: sync round
constexpr std::uint32_t kPingTag = 0x5F000000u; // Y: ping number
constexpr std::size_t kRecord = 8;
constexpr std::size_t kReadChunk = std::size_t(256) << 10;

[[noreturn]] void fail(const std::string &message)
{
    std::fprintf(stderr, "loadgen: FAILED: %s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

void note(const std::string &message)
{
    std::fprintf(stderr, "loadgen: %s\n", message.c_str());
}

std::string errnoText(const char *call)
{
    return std::string(call) + ": " + std::strerror(errno);
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// --key value pairs, and bare --flag switches.
class Options
{
public:
    Options(int argc, char **argv, int first)
    {
        for (int i = first; i < argc; ++i) {
            std::string key = argv[i];
            if (key.rfind("--", 0) != 0)
                fail("unexpected argument '" + key + "'");
            key = key.substr(2);
            if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0)
                m_values[key] = argv[++i];
            else
                m_values[key] = "";
        }
    }
    bool has(const std::string &key) const { return m_values.count(key) != 0; }
    std::string text(const std::string &key, const std::string &fallback) const
    {
        const auto it = m_values.find(key);
        return it == m_values.end() ? fallback : it->second;
    }
    long long number(const std::string &key, long long fallback) const
    {
        const auto it = m_values.find(key);
        if (it == m_values.end())
            return fallback;
        char *end = nullptr;
        const long long value = std::strtoll(it->second.c_str(), &end, 10);
        if (it->second.empty() || *end != '\0')
            fail("--" + key + " wants a number, got '" + it->second + "'");
        return value;
    }

private:
    std::map<std::string, std::string> m_values;
};

void setNonBlocking(int fd, bool on)
{
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

void setNoDelay(int fd)
{
    // Our side must never be the one that holds a small record back.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in addressOf(const std::string &host, long long port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        fail("not a numeric IPv4 address: " + host);
    return address;
}

// A connection with a bound on how long it may take: a relay whose accept queue is
// full makes a plain connect wait for minutes of SYN retries.
// receiveBuffer, when not 0, is set before connecting, so that the window offered
// matches it from the start.
int connectTo(const sockaddr_in &address, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        fail(errnoText("socket"));
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS)
            fail(errnoText("connect"));
        pollfd waiting{fd, POLLOUT, 0};
        if (::poll(&waiting, 1, 10000) != 1)
            fail("connect: no answer within 10 s");
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            errno = error;
            fail(errnoText("connect"));
        }
    }
    setNoDelay(fd);
    return fd;
}

int listenOn(const std::string &host, long long port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail(errnoText("socket"));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = addressOf(host, port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        fail(errnoText("bind"));
    if (::listen(fd, SOMAXCONN) != 0)
        fail(errnoText("listen"));
    return fd;
}

int boundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// Sends all of size bytes on a blocking or non-blocking socket, waiting at most
// timeoutMs for room each time; false when the peer is gone or stays full.
bool sendAll(int fd, const char *data, std::size_t size, int timeoutMs)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waiting{fd, POLLOUT, 0};
            if (::poll(&waiting, 1, timeoutMs) != 1)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// How many connections wait in the accept queue of the listener on port (loopback or
// any address), or -1 when that cannot be told. /proc/net/tcp shows a listener's
// queue length where other sockets show unread bytes.
int acceptQueueLength(int port)
{
    FILE *table = std::fopen("/proc/net/tcp", "r");
    if (!table)
        return -1;
    char line[512];
    int length = -1;
    std::fgets(line, sizeof line, table); // column names
    while (std::fgets(line, sizeof line, table)) {
        unsigned address = 0, localPort = 0, state = 0, sendQueue = 0, receiveQueue = 0;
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
    const auto start = Clock::now();
    while (secondsSince(start) < 5) {
        const int waiting = acceptQueueLength(port);
        if (waiting < 0 || waiting <= 2)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// CPU time of every thread of process pid so far, in seconds; -1 when unknown.
// schedstat counts nanoseconds, where /proc/PID/stat counts ticks of 10 ms.
double processCpuSeconds(long long pid)
{
    if (pid <= 0)
        return -1;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *directory = ::opendir(tasks.c_str());
    if (!directory)
        return -1;
    double total = 0;
    while (const dirent *entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        FILE *stat = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r");
        if (!stat)
            continue;
        unsigned long long nanos = 0;
        if (std::fscanf(stat, "%llu", &nanos) == 1)
            total += double(nanos) / 1e9;
        std::fclose(stat);
    }
    ::closedir(directory);
    return total;
}

double ownCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void encode(char *out, std::uint32_t x, std::uint32_t y)
{
    std::memcpy(out, &x, 4);
    std::memcpy(out + 4, &y, 4);
}

std::uint64_t mix(std::uint64_t hash, std::uint64_t value)
{
    hash ^= value + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2);
    return hash * 0xFF51AFD7ED558CCDull;
}

// ---------------------------------------------------------------------------------
// The checking side of every client mode.

enum class Phase { Sync, Data };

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
    char partial[kRecord]{};
    std::size_t partialSize = 0;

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

class Checker
{
public:
    explicit Checker(std::uint32_t senders)
        : m_senders(senders)
    {
    }

    Phase phase = Phase::Sync;

    void consume(Peer &peer, const char *data, std::size_t size)
    {
        if (peer.partialSize > 0) {
            const std::size_t take = std::min(size, kRecord - peer.partialSize);
            std::memcpy(peer.partial + peer.partialSize, data, take);
            peer.partialSize += take;
            data += take;
            size -= take;
            if (peer.partialSize < kRecord)
                return;
            peer.partialSize = 0;
            records(peer, peer.partial, 1);
        }
        const std::size_t whole = size / kRecord;
        records(peer, data, whole);
        peer.partialSize = size - whole * kRecord;
        std::memcpy(peer.partial, data + whole * kRecord, peer.partialSize);
    }

private:
    void records(Peer &peer, const char *data, std::size_t count)
    {
        if (phase == Phase::Sync) {
            for (std::size_t i = 0; i < count; ++i) {
                std::uint32_t x, y;
                std::memcpy(&x, data + i * kRecord, 4);
                std::memcpy(&y, data + i * kRecord + 4, 4);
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
        std::uint32_t *next = runLength ? &peer.expected[runTag & ~kTagMask] : nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t x, y;
            std::memcpy(&x, data + i * kRecord, 4);
            std::memcpy(&y, data + i * kRecord + 4, 4);
            if (x != runTag || !next) {
                if ((x & kTagMask) != kDataTag || (x & ~kTagMask) >= m_senders)
                    fail(peer.name() + ": misframed or foreign record (" + hex(x) + ", " + std::to_string(y)
                         + ") after " + std::to_string(peer.received + i) + " records");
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

    static std::string hex(std::uint32_t value)
    {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", value);
        return text;
    }

    std::uint32_t m_senders;
};

// All client connections of one run on one epoll set.
class Session
{
public:
    Session(const sockaddr_in &relay, bool echo, std::uint32_t senders)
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
    ~Session()
    {
        for (Peer &peer : m_peers)
            if (peer.fd >= 0)
                ::close(peer.fd);
        ::close(m_epoll);
    }

    std::vector<Peer> &peers() { return m_peers; }

    // Acceptance order is the relay's send order: callers open the connections in the
    // order they want them served.
    void open(bool isSender, bool idle, int receiveBuffer = 0)
    {
        if (m_peers.size() % 4 == 3)
            waitForAcceptRoom(ntohs(m_relay.sin_port));
        Peer peer;
        peer.fd = connectTo(m_relay, receiveBuffer);
        peer.index = int(m_peers.size());
        peer.isSender = isSender;
        peer.idle = idle;
        peer.checked = !idle;
        peer.expected.assign(m_senderCount, 0);
        if (isSender)
            peer.senderId = m_sendersOpened++;
        m_peers.push_back(std::move(peer));
    }

    void watchAll()
    {
        for (std::size_t i = 0; i < m_peers.size(); ++i) {
            Peer &peer = m_peers[i];
            epoll_event event{};
            // Senders are edge-triggered so that room to write wakes us once; their
            // input is then read until the system has no more.
            event.events = peer.isSender ? EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET : EPOLLIN | EPOLLRDHUP;
            event.data.u64 = i;
            if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, peer.fd, &event) != 0)
                fail(errnoText("epoll_ctl"));
        }
    }

    // Makes sure that the relay has taken every connection: one sender repeats a
    // numbered sync record until a round reaches every connection that should see it.
    // A connection accepted late misses earlier rounds but not later ones.
    void sync(Peer &syncer, double limitSeconds)
    {
        m_checker.phase = Phase::Sync;
        const auto start = Clock::now();
        std::uint32_t round = 0;
        while (secondsSince(start) < limitSeconds) {
            ++round;
            char record[kRecord];
            encode(record, kSyncTag, round);
            if (!sendAll(syncer.fd, record, kRecord, 2000))
                fail(syncer.name() + ": cannot send a sync record");
            const auto roundStart = Clock::now();
            while (secondsSince(roundStart) < 0.2) {
                pump(20);
                if (everyoneSynced(syncer, round)) {
                    m_checker.phase = Phase::Data;
                    return;
                }
            }
        }
        std::size_t missing = 0;
        for (const Peer &peer : m_peers)
            missing += (&peer != &syncer || m_echo) && peer.lastSync != round;
        fail("the relay did not pass sync records to " + std::to_string(missing) + " of "
             + std::to_string(m_peers.size()) + " connections within " + std::to_string(int(limitSeconds))
             + " s (does it accept that many?)");
    }

    // Waits for events at most timeoutMs and handles them; returns the events handled.
    int pump(int timeoutMs)
    {
        epoll_event events[256];
        int count = ::epoll_wait(m_epoll, events, 256, timeoutMs);
        if (count < 0) {
            if (errno == EINTR)
                return 0;
            fail(errnoText("epoll_wait"));
        }
        for (int i = 0; i < count; ++i) {
            Peer &peer = m_peers[events[i].data.u64];
            if (events[i].events & EPOLLOUT)
                peer.blocked = false;
            if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                readFrom(peer);
        }
        return count;
    }

    void readFrom(Peer &peer)
    {
        // Level-triggered receivers give way after a few chunks so that one busy
        // connection does not starve the rest; edge-triggered senders read to the end.
        for (int chunk = 0; peer.isSender || chunk < 4; ++chunk) {
            const ssize_t n = ::recv(peer.fd, m_buffer.data(), m_buffer.size(), 0);
            if (n > 0) {
                m_checker.consume(peer, m_buffer.data(), std::size_t(n));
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

    // Hands the system as many records as window and room allow, in writes of batch
    // records. A sender may run at most window records ahead of the slowest
    // connection that must receive them: the relay under test is not asked to hold
    // more than that, as a real drawing peer never sends faster than it sees. A window
    // of 0 sends as fast as TCP takes the records, whatever the receivers have read.
    void feed(Peer &sender, std::uint32_t batch, std::uint64_t window)
    {
        while (!sender.blocked) {
            if (sender.outOffset == sender.outSize) {
                const std::uint32_t left = sender.quota - sender.sent;
                if (left == 0)
                    return;
                const std::uint32_t count = std::min(batch, left);
                if (!withinWindow(sender, count, window))
                    return;
                sender.out.resize(std::size_t(count) * kRecord);
                for (std::uint32_t i = 0; i < count; ++i)
                    encode(sender.out.data() + std::size_t(i) * kRecord, kDataTag | sender.senderId, sender.sent + i);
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
                sender.blocked = true;
                return;
            }
            fail(sender.name() + ": " + errnoText("send"));
        }
    }

    bool canFeed(const Peer &sender, std::uint32_t batch, std::uint64_t window)
    {
        if (sender.blocked)
            return false;
        if (sender.outOffset < sender.outSize)
            return true;
        const std::uint32_t left = sender.quota - sender.sent;
        return left > 0 && withinWindow(sender, std::min(batch, left), window);
    }

    // Whether peer is meant to receive the records of sender id.
    bool receives(const Peer &peer, std::uint32_t id) const
    {
        if (!peer.checked || peer.idle)
            return false;
        return !peer.isSender || m_echo || peer.senderId != id;
    }

private:
    bool everyoneSynced(const Peer &syncer, std::uint32_t round) const
    {
        for (const Peer &peer : m_peers)
            if ((&peer != &syncer || m_echo) && peer.lastSync != round)
                return false;
        return true;
    }

    bool withinWindow(const Peer &sender, std::uint32_t count, std::uint64_t window) const
    {
        return window == 0 || std::uint64_t(sender.sent) + count <= slowest(sender.senderId) + window;
    }

    std::uint64_t slowest(std::uint32_t id) const
    {
        std::uint64_t least = UINT64_MAX;
        for (const Peer &peer : m_peers)
            if (receives(peer, id))
                least = std::min<std::uint64_t>(least, peer.expected[id]);
        return least == UINT64_MAX ? 0 : least;
    }

    sockaddr_in m_relay;
    bool m_echo;
    Checker m_checker;
    std::uint32_t m_senderCount;
    std::uint32_t m_sendersOpened = 0;
    std::vector<Peer> m_peers;
    std::vector<char> m_buffer;
    int m_epoll = -1;
};

// ---------------------------------------------------------------------------------

int runThroughput(const Options &options)
{
    const sockaddr_in relay = addressOf(options.text("host", "127.0.0.1"), options.number("port", 0));
    const long long receivers = options.number("receivers", 1);
    const long long senders = options.number("senders", 1);
    const long long records = options.number("records", 1000000);
    const long long batch = options.number("batch", 1024);
    // Records, all senders together; 0: unpaced.
    const long long window = options.number("window", 262144);
    const double timeout = double(options.number("timeout", 120));
    const bool echo = options.has("echo");
    const long long serverPid = options.number("server-pid", 0); // to tell what the relay spent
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
    Peer &first = peers[std::size_t(receivers)];
    session.sync(first, 20);

    std::vector<Peer *> sending;
    for (long long i = 0; i < senders; ++i) {
        Peer &sender = peers[std::size_t(receivers + i)];
        sender.quota = std::uint32_t(records / senders + (i < records % senders ? 1 : 0));
        sending.push_back(&sender);
    }
    for (Peer &peer : peers) {
        for (const Peer *sender : sending)
            if (session.receives(peer, sender->senderId))
                peer.wanted += sender->quota;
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
    const double serverCpu = serverCpuStart < 0 ? -1 : processCpuSeconds(serverPid) - serverCpuStart;
    const double ownCpu = ownCpuSeconds() - ownCpuStart;

    // Every connection that saw every record must have seen them in one order.
    std::uint64_t hash = 0;
    bool haveHash = false;
    for (const Peer &peer : peers) {
        if (peer.isSender && !echo)
            continue; // sees all but its own records: a different list by design
        if (!haveHash) {
            hash = peer.finalHash();
            haveHash = true;
        } else if (peer.finalHash() != hash) {
            fail("throughput: " + peer.name() + " saw the records in another order than " + peers[0].name());
        }
    }

    std::uint64_t delivered = 0;
    for (const Peer &peer : peers)
        if (!peer.isSender)
            delivered += peer.received;
    std::printf("RESULT mode=throughput receivers=%lld senders=%lld records=%lld batch=%lld seconds=%.6f "
                "delivered=%llu delivered_per_s=%.0f order_hash=%016llx relay_cores=%.2f driver_cores=%.2f\n",
                receivers, senders, records, batch, seconds, (unsigned long long)delivered, double(delivered) / seconds,
                (unsigned long long)hash, serverCpu < 0 ? -1.0 : serverCpu / seconds, ownCpu / seconds);
    return 0;
}

// Reads exactly size bytes from a blocking socket whose receive timeout bounds the wait.
void readExactly(int fd, char *out, std::size_t size, const char *who)
{
    while (size > 0) {
        const ssize_t n = ::recv(fd, out, size, 0);
        if (n > 0) {
            out += n;
            size -= std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            fail(std::string(who) + ": the peer closed the connection");
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            fail(std::string(who) + ": nothing arrived within 2 s");
        fail(std::string(who) + ": " + errnoText("recv"));
    }
}

void makeBlocking(int fd)
{
    setNonBlocking(fd, false);
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Records at a steady pace, as a drag of the pointer sends them, each without waiting
// for the one before: what a relay that holds small writes back (Nagle's algorithm
// waiting for an acknowledgement) adds shows here and not in a strict ping-pong.
int pacedPings(Peer &sender, Peer &receiver, bool readEcho, long long idle, long long pings, long long warmup,
               long long intervalUs)
{
    const long long total = pings + warmup;
    std::vector<Clock::time_point> sentAt(static_cast<std::size_t>(total));
    std::vector<double> micros;
    micros.reserve(std::size_t(pings));
    std::vector<char> buffer(std::size_t(64) << 10);
    char receiverPartial[kRecord];
    std::size_t receiverPartialSize = 0;
    long long sent = 0, received = 0, echoed = 0;
    const auto interval = std::chrono::microseconds(intervalUs);
    const auto start = Clock::now();
    auto nextSend = start;
    const double limit = double(total) * double(intervalUs) / 1e6 + 10;
    const bool sameSocket = &sender == &receiver;
    while (received < total || (readEcho && echoed < total)) {
        if (secondsSince(start) > limit)
            fail("paced ping: " + std::to_string(received) + " of " + std::to_string(total) + " arrived in time");
        auto now = Clock::now();
        if (sent < total && now >= nextSend) {
            char out[kRecord];
            encode(out, kPingTag, std::uint32_t(sent));
            sentAt[std::size_t(sent)] = now;
            if (!sendAll(sender.fd, out, kRecord, 2000))
                fail("paced ping: " + errnoText("send"));
            ++sent;
            nextSend += interval;
            continue;
        }
        pollfd waiting[2] = {{receiver.fd, POLLIN, 0}, {sender.fd, POLLIN, 0}};
        const nfds_t count = readEcho && !sameSocket ? 2 : 1;
        timespec timeout{1, 0};
        if (sent < total) {
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(nextSend - now).count();
            timeout = {time_t(wait / 1000000000), long(wait % 1000000000)};
        }
        if (::ppoll(waiting, count, &timeout, nullptr) < 0 && errno != EINTR)
            fail("paced ping: " + errnoText("ppoll"));
        if (waiting[0].revents) {
            const ssize_t n = ::recv(receiver.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0)
                fail("paced ping: the relay closed the receiver");
            if (n > 0) {
                const auto arrived = Clock::now();
                std::size_t offset = 0;
                while (offset < std::size_t(n)) {
                    const std::size_t take = std::min(kRecord - receiverPartialSize, std::size_t(n) - offset);
                    std::memcpy(receiverPartial + receiverPartialSize, buffer.data() + offset, take);
                    receiverPartialSize += take;
                    offset += take;
                    if (receiverPartialSize < kRecord)
                        break;
                    receiverPartialSize = 0;
                    std::uint32_t x, y;
                    std::memcpy(&x, receiverPartial, 4);
                    std::memcpy(&y, receiverPartial + 4, 4);
                    if (x != kPingTag || y != std::uint32_t(received) || received >= sent)
                        fail("paced ping: expected ping " + std::to_string(received) + ", got another record");
                    if (received >= warmup)
                        micros.push_back(
                            std::chrono::duration<double, std::micro>(arrived - sentAt[std::size_t(received)]).count());
                    ++received;
                }
            }
        }
        if (count == 2 && waiting[1].revents) {
            const ssize_t n = ::recv(sender.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0)
                fail("paced ping: the relay closed the sender");
            if (n > 0)
                echoed += n / ssize_t(kRecord); // whole records only ever leave in 8-byte writes here
        }
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) { return micros[std::min(micros.size() - 1, std::size_t(q * double(micros.size())))]; };
    std::printf("RESULT mode=ping idle=%lld pings=%lld interval_us=%lld p50_us=%.1f p99_us=%.1f max_us=%.1f\n", idle,
                pings, intervalUs, at(0.50), at(0.99), micros.back());
    return 0;
}

int runPing(const Options &options)
{
    const sockaddr_in relay = addressOf(options.text("host", "127.0.0.1"), options.number("port", 0));
    const long long idle = options.number("idle", 0);
    const long long pings = options.number("pings", 2000);
    const long long warmup = options.number("warmup", 200);
    const bool echo = options.has("echo");
    const bool bare = options.has("bare"); // an echo peer: the record comes back on the same connection
    if (idle < 0 || pings < 1 || warmup < 0 || pings + warmup > 0x7FFFFFFF)
        fail("ping: bad counts");
    // Idle connections soak up every ping without reading; keep that within what the
    // system buffers for them, so that the relay never has to hold it.
    if ((pings + warmup + 64) * kRecord > 64 * 1024)
        fail("ping: too many pings for unread idle connections; use at most 8000");

    Session session(relay, echo, 1);
    // Idle connections first: a relay that serves in acceptance order passes each of
    // them before it reaches the receiver, so their cost lies on the measured path.
    for (long long i = 0; i < idle; ++i)
        session.open(false, true);
    if (!bare)
        session.open(false, false);
    session.open(true, false);
    session.watchAll();
    auto &peers = session.peers();
    Peer &sender = peers.back();
    Peer &receiver = bare ? sender : peers[peers.size() - 2];
    if (!bare)
        session.sync(sender, 20);

    const long long intervalUs = options.number("interval-us", 0);
    if (intervalUs > 0)
        return pacedPings(sender, receiver, echo && !bare, idle, pings, warmup, intervalUs);

    makeBlocking(sender.fd);
    makeBlocking(receiver.fd);
    std::vector<double> micros;
    micros.reserve(std::size_t(pings));
    for (long long i = 0; i < warmup + pings; ++i) {
        char out[kRecord];
        char in[kRecord];
        encode(out, kPingTag, std::uint32_t(i));
        const auto start = Clock::now();
        if (::send(sender.fd, out, kRecord, MSG_NOSIGNAL) != ssize_t(kRecord))
            fail("ping: " + errnoText("send"));
        readExactly(receiver.fd, in, kRecord, "ping receiver");
        const auto end = Clock::now();
        if (std::memcmp(in, out, kRecord) != 0)
            fail("ping " + std::to_string(i) + ": a different record came back");
        if (echo && !bare) {
            readExactly(sender.fd, in, kRecord, "ping sender");
            if (std::memcmp(in, out, kRecord) != 0)
                fail("ping " + std::to_string(i) + ": the sender's own copy differs");
        }
        if (i >= warmup)
            micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) { return micros[std::min(micros.size() - 1, std::size_t(q * double(micros.size())))]; };
    std::printf("RESULT mode=ping idle=%lld pings=%lld p50_us=%.1f p99_us=%.1f max_us=%.1f\n", idle, pings, at(0.50),
                at(0.99), micros.back());
    return 0;
}

int runIdle(const Options &options)
{
    const sockaddr_in relay = addressOf(options.text("host", "127.0.0.1"), options.number("port", 0));
    const long long count = options.number("count", 1000);
    const long long hold = options.number("hold", 120);
    const bool echo = options.has("echo");
    if (count < 1 || hold < 1)
        fail("idle: bad counts");
    Session session(relay, echo, 1);
    for (long long i = 0; i < count; ++i)
        session.open(false, true);
    session.open(true, false);
    session.watchAll();
    auto &peers = session.peers();
    session.sync(peers.back(), 30);
    // Only the idle ones stay: the relay's memory is then theirs alone.
    ::close(peers.back().fd);
    peers.back().fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("RESULT mode=idle connections=%lld ready=1\n", count);
    std::fflush(stdout);

    // Hold until whoever measures closes our standard input, or the hold runs out.
    const auto start = Clock::now();
    while (secondsSince(start) < double(hold)) {
        pollfd input{0, POLLIN, 0};
        const int ready = ::poll(&input, 1, 200);
        if (ready > 0) {
            char scrap[64];
            if (::read(0, scrap, sizeof scrap) <= 0)
                return 0;
        }
    }
    note("idle: hold ran out");
    return 0;
}

// ---------------------------------------------------------------------------------
// One room under a flood, with every kind of reader at once.

constexpr std::size_t kFloodChunk = std::size_t(64) << 10;
constexpr std::size_t kFastRead = std::size_t(1) << 20;
constexpr auto kStopAfter = std::chrono::milliseconds(300);
constexpr auto kPersonInterval = std::chrono::milliseconds(10);
// Small buffers in front of the readers that stop, so that they fill soon.
constexpr int kStoppedBuffer = 64 << 10;
// After the flood: the run ends once nobody has read anything for kQuiet, or at kSettle.
constexpr auto kQuiet = std::chrono::milliseconds(500);
constexpr auto kSettle = std::chrono::seconds(30);
constexpr std::uint64_t kSlowRate = std::uint64_t(1) << 20;
constexpr std::uint64_t kMediumRate = std::uint64_t(3) << 20;

// Resident and peak resident memory of a process, in KiB; -1 when unknown.
long long processMemoryKib(long long pid, const char *field)
{
    if (pid <= 0)
        return -1;
    FILE *status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!status)
        return -1;
    char line[256];
    long long value = -1;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            value = std::atoll(line + length + 1);
            break;
        }
    }
    std::fclose(status);
    return value;
}

// Starts a new peak for VmHWM; false when the system does not let us.
bool resetPeakMemory(long long pid)
{
    if (pid <= 0)
        return false;
    FILE *file = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w");
    if (!file)
        return false;
    const bool written = std::fputs("5", file) >= 0;
    return std::fclose(file) == 0 && written;
}

bool hardError(ssize_t n)
{
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The peers of one flooded room, each on the thread that keeps it honest: the fast
// reader, the flooder that reads its echo and the one that never reads have threads of
// their own; the paced readers, the reader that stops and the person need little and
// share the main thread.
class RoomScenario
{
public:
    enum Who { Fast, Slow, Medium, Stopper, EchoFlooder, MuteFlooder, Person, Everyone };
    // Sender ids, in the order the senders are opened.
    static constexpr std::uint32_t kEchoId = 0, kMuteId = 1, kPersonId = 2;

    RoomScenario(Session &session, Clock::duration flood)
        : m_peers(session.peers())
        , m_checker(3)
        , m_flood(flood)
        , m_personSent(std::size_t(flood / kPersonInterval) + 2)
    {
        m_checker.phase = Phase::Data;
        for (Peer &peer : m_peers)
            peer.wanted = UINT64_MAX;
        for (auto &sent : m_personSent)
            sent = -1;
    }

    void run()
    {
        m_start = Clock::now();
        m_lastProgress = 0;
        std::thread fast([this] { readFast(m_peers[Fast]); });
        std::thread echo([this] { flood(m_peers[EchoFlooder], true); });
        std::thread mute([this] { flood(m_peers[MuteFlooder], false); });
        serveLight();
        m_end = sinceStart(Clock::now());
        m_stop = true;
        fast.join();
        echo.join();
        mute.join();
        if (!m_cut[MuteFlooder])
            m_cut[MuteFlooder] = closedWhileUnread(m_peers[MuteFlooder]);
    }

    void report(long long serverPid, double baseMib, bool peakReset)
    {
        const Peer &fast = m_peers[Fast];
        if (m_cut[Fast])
            fail("room: the relay cut the fast reader after " + std::to_string(fast.received) + " records");
        for (Who who : {Slow, Medium, Stopper, EchoFlooder, Person}) {
            const Peer &peer = m_peers[who];
            if (m_cut[who])
                continue;
            if (peer.received != fast.received)
                fail("room: " + name(who) + " was not cut, yet got " + std::to_string(peer.received) + " of the "
                     + std::to_string(fast.received) + " records the fast reader got");
            if (peer.finalHash() != fast.finalHash())
                fail("room: " + name(who) + " saw the records in another order than the fast reader");
        }
        const auto lost = [&](Who who) { return (unsigned long long)(fast.received - std::min(fast.received, m_peers[who].received)); };

        // A person's record that never arrived counts as waiting until the end of the run.
        const std::uint64_t personSent = m_personCount;
        std::vector<double> delays = m_personDelays;
        for (std::uint64_t i = fast.expected[kPersonId]; i < personSent; ++i)
            delays.push_back(double(m_end - m_personSent[i].load()) / 1e6);
        std::sort(delays.begin(), delays.end());
        const auto at = [&](double q) {
            return delays.empty() ? 0.0 : delays[std::min(delays.size() - 1, std::size_t(q * double(delays.size())))];
        };
        const long long peak = processMemoryKib(serverPid, "VmHWM");
        const double peakMib = peak < 0 ? -1 : double(peak) / 1024 - baseMib;
        const double floodMib = double(m_peers[Fast].expected[kEchoId] + m_peers[Fast].expected[kMuteId]) * kRecord
                                / double(1 << 20);
        std::printf("RESULT mode=room flood_s=%.1f slow_cut=%d slow_lost=%llu medium_cut=%d medium_lost=%llu "
                    "stopper_cut=%d mute_cut=%d echo_cut=%d pause_ms=%.1f person_p50_ms=%.2f person_p99_ms=%.2f "
                    "person_delivered=%llu person_sent=%llu echo_unrelayed=%llu flood_mib=%.1f "
                    "relay_peak_mib=%.1f peak_reset=%d\n",
                    std::chrono::duration<double>(m_flood).count(), int(m_cut[Slow]), lost(Slow), int(m_cut[Medium]),
                    lost(Medium), int(m_cut[Stopper]), int(m_cut[MuteFlooder]), int(m_cut[EchoFlooder]),
                    m_longestPause / 1e6, at(0.5), at(0.99), (unsigned long long)fast.expected[kPersonId],
                    (unsigned long long)personSent,
                    (unsigned long long)(m_echoSent - std::min<std::uint64_t>(m_echoSent, fast.expected[kEchoId])),
                    floodMib, peakMib, int(peakReset));
    }

private:
    static std::string name(Who who)
    {
        static const char *const names[] = {"the fast reader", "the 1 MiB/s reader", "the 3 MiB/s reader",
                                            "the reader that stops", "the flooder that reads its echo",
                                            "the flooder that never reads", "the person"};
        return names[who];
    }

    std::int64_t sinceStart(Clock::time_point at) const { return (at - m_start).count(); }

    void progress(Clock::time_point at) { m_lastProgress = sinceStart(at); }

    // Reads as fast as the system delivers, and times the person's records and the
    // flood's pauses.
    void readFast(Peer &peer)
    {
        std::vector<char> buffer(kFastRead);
        const std::int64_t stopAt = sinceStart(m_start + kStopAfter);
        const std::int64_t floodEnd = sinceStart(m_start + m_flood);
        std::int64_t lastFlood = 0;
        while (!m_stop) {
            pollfd waiting{peer.fd, POLLIN, 0};
            ::poll(&waiting, 1, 20);
            const ssize_t n = ::recv(peer.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (hardError(n)) {
                m_cut[Fast] = true;
                return;
            }
            if (n <= 0)
                continue;
            const auto now = Clock::now();
            const std::int64_t at = sinceStart(now);
            const std::uint64_t floodBefore = peer.expected[kEchoId] + peer.expected[kMuteId];
            const std::uint32_t personBefore = peer.expected[kPersonId];
            m_checker.consume(peer, buffer.data(), std::size_t(n));
            progress(now);
            if (peer.expected[kEchoId] + peer.expected[kMuteId] != floodBefore) {
                notePause(lastFlood, at, stopAt, floodEnd);
                lastFlood = at;
            }
            for (std::uint32_t i = personBefore; i < peer.expected[kPersonId]; ++i)
                m_personDelays.push_back(double(at - m_personSent[i].load()) / 1e6);
        }
        notePause(lastFlood, floodEnd, stopAt, floodEnd);
    }

    // The part after the stop of a gap between two arrivals of the flood's records.
    void notePause(std::int64_t from, std::int64_t to, std::int64_t stopAt, std::int64_t floodEnd)
    {
        const std::int64_t pause = std::min(to, floodEnd) - std::max(from, stopAt);
        m_longestPause = std::max(m_longestPause, pause);
    }

    // Sends numbered records as fast as the relay takes them until the flood ends; the
    // echoing one reads what comes back until the run ends.
    void flood(Peer &peer, bool reads)
    {
        const Who who = reads ? EchoFlooder : MuteFlooder;
        std::vector<char> chunk(kFloodChunk);
        std::size_t offset = chunk.size();
        std::uint32_t sequence = 0;
        std::vector<char> buffer(reads ? kFastRead : 0);
        const auto floodEnd = m_start + m_flood;
        while (!m_stop) {
            const bool flooding = Clock::now() < floodEnd;
            if (!flooding && !reads)
                break;
            pollfd waiting{peer.fd, short((reads ? POLLIN : 0) | (flooding ? POLLOUT : 0)), 0};
            ::poll(&waiting, 1, 20);
            if (flooding && waiting.revents & (POLLOUT | POLLERR | POLLHUP)) {
                if (offset == chunk.size()) {
                    for (std::size_t i = 0; i < chunk.size() / kRecord; ++i)
                        encode(chunk.data() + i * kRecord, kDataTag | peer.senderId, sequence++);
                    offset = 0;
                }
                const ssize_t n = ::send(peer.fd, chunk.data() + offset, chunk.size() - offset,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    offset += std::size_t(n);
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    m_cut[who] = true;
                    break;
                }
            }
            if (reads && waiting.revents & (POLLIN | POLLERR | POLLHUP)) {
                const ssize_t n = ::recv(peer.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (hardError(n)) {
                    m_cut[who] = true;
                    break;
                }
                if (n > 0) {
                    m_checker.consume(peer, buffer.data(), std::size_t(n));
                    progress(Clock::now());
                }
            }
        }
        // Only whole records handed to the system count as sent.
        if (reads)
            m_echoSent = std::uint64_t(sequence) - (chunk.size() - offset + kRecord - 1) / kRecord;
    }

    // The paced readers, the reader that stops (and reads again once the flood is over,
    // to learn whether it was cut) and the person, who reads the room like anyone in it,
    // on this thread.
    void serveLight()
    {
        std::vector<char> buffer(kFloodChunk);
        const auto floodEnd = m_start + m_flood;
        auto nextPerson = m_start;
        auto lastPace = m_start;
        std::uint64_t budget[Everyone] = {};
        std::uint32_t personSequence = 0;
        for (;;) {
            const auto now = Clock::now();
            const bool flooding = now < floodEnd;
            if (flooding && now >= nextPerson) {
                char record[kRecord];
                encode(record, kDataTag | m_peers[Person].senderId, personSequence);
                m_personSent[personSequence] = sinceStart(now);
                if (!sendAll(m_peers[Person].fd, record, kRecord, 2000))
                    fail("room: the person could not send a record within 2 s: " + errnoText("send"));
                m_personCount = ++personSequence;
                nextPerson += kPersonInterval;
            }
            const double elapsed = std::chrono::duration<double>(now - lastPace).count();
            lastPace = now;
            for (Who who : {Slow, Medium, Stopper, Person}) {
                if (m_cut[who] || (who == Stopper && flooding && now - m_start >= kStopAfter))
                    continue;
                std::uint64_t want = 4 * buffer.size();
                if (who == Slow || who == Medium) {
                    // At most a tenth of a second's worth at once, as a steady link takes it.
                    const std::uint64_t rate = who == Slow ? kSlowRate : kMediumRate;
                    budget[who] = std::min<std::uint64_t>(budget[who] + std::uint64_t(elapsed * double(rate)), rate / 10);
                    want = budget[who];
                }
                Peer &peer = m_peers[who];
                while (want > 0) {
                    const ssize_t n = ::recv(peer.fd, buffer.data(), std::min<std::uint64_t>(want, buffer.size()),
                                             MSG_DONTWAIT);
                    if (hardError(n)) {
                        m_cut[who] = true;
                        break;
                    }
                    if (n < 0)
                        break;
                    m_checker.consume(peer, buffer.data(), std::size_t(n));
                    progress(now);
                    want -= std::uint64_t(n);
                    if (who == Slow || who == Medium)
                        budget[who] -= std::uint64_t(n);
                }
            }
            if (!flooding) {
                const auto quiet = std::chrono::nanoseconds(sinceStart(now) - m_lastProgress.load());
                if (quiet > kQuiet || now - floodEnd > kSettle)
                    return;
            }
            std::this_thread::sleep_until(std::min(nextPerson, now + std::chrono::milliseconds(1)));
        }
    }

    // Whether the relay closed the connection of a peer that never read: its unread
    // bytes are read now, for a bounded time.
    static bool closedWhileUnread(Peer &peer)
    {
        std::vector<char> buffer(kFastRead);
        const auto start = Clock::now();
        while (secondsSince(start) < 3) {
            pollfd waiting{peer.fd, POLLIN, 0};
            if (::poll(&waiting, 1, 200) == 0)
                return false;
            const ssize_t n = ::recv(peer.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (hardError(n))
                return true;
        }
        return false;
    }

    std::vector<Peer> &m_peers;
    Checker m_checker;
    Clock::duration m_flood;
    Clock::time_point m_start;
    std::int64_t m_end = 0; // ns since the start
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_cut[Everyone] = {};
    // Nanoseconds since the start: the last time any reader got anything.
    std::atomic<std::int64_t> m_lastProgress{0};
    std::vector<std::atomic<std::int64_t>> m_personSent;
    std::atomic<std::uint64_t> m_personCount{0};
    std::vector<double> m_personDelays; // ms, the fast reader's thread's
    std::int64_t m_longestPause = 0;    // ns, the fast reader's thread's
    std::uint64_t m_echoSent = 0;       // the echoing flooder's thread's
};

int runRoom(const Options &options)
{
    const sockaddr_in relay = addressOf(options.text("host", "127.0.0.1"), options.number("port", 0));
    const long long seconds = options.number("seconds", 5);
    const long long serverPid = options.number("server-pid", 0);
    if (seconds < 1 || seconds > 600)
        fail("room: --seconds wants 1 to 600");

    // Both relays measured send a record back to its sender; the order of opening is
    // the RoomScenario::Who order.
    Session session(relay, true, 3);
    for (int who = RoomScenario::Fast; who < RoomScenario::EchoFlooder; ++who)
        session.open(false, false, who == RoomScenario::Stopper ? kStoppedBuffer : 0);
    session.open(true, false);
    session.open(true, false, kStoppedBuffer);
    session.open(true, false);
    session.watchAll();
    session.sync(session.peers()[RoomScenario::Person], 20);

    const long long base = processMemoryKib(serverPid, "VmRSS");
    const bool peakReset = resetPeakMemory(serverPid);
    RoomScenario scenario(session, std::chrono::seconds(seconds));
    scenario.run();
    scenario.report(serverPid, base < 0 ? 0 : double(base) / 1024, peakReset);
    return 0;
}

// ---------------------------------------------------------------------------------
// Peers for the ceilings.

volatile std::sig_atomic_t g_stop = 0;

void onStop(int)
{
    g_stop = 1;
}

void catchStopSignals()
{
    struct sigaction action{};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

// Serves until stopped or lifetime runs out. handle(fd, all) is called for a readable
// connection; it returns false to drop that connection.
template<typename Handler>
int serve(const Options &options, const char *what, Handler handle)
{
    catchStopSignals();
    const int listener = listenOn(options.text("listen", "127.0.0.1"), options.number("port", 0));
    const double lifetime = double(options.number("lifetime", 1800));
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    std::fprintf(stderr, "loadgen %s: listening on %s:%d\n", what, options.text("listen", "127.0.0.1").c_str(),
                 boundPort(listener));
    std::fflush(stderr);

    std::vector<int> connections;
    const auto start = Clock::now();
    while (!g_stop && secondsSince(start) < lifetime) {
        epoll_event events[64];
        const int count = ::epoll_wait(epoll, events, 64, 1000);
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (connection < 0)
                    continue;
                setNoDelay(connection);
                epoll_event added{};
                added.events = EPOLLIN | EPOLLRDHUP;
                added.data.fd = connection;
                ::epoll_ctl(epoll, EPOLL_CTL_ADD, connection, &added);
                connections.push_back(connection);
                continue;
            }
            if (std::find(connections.begin(), connections.end(), fd) == connections.end())
                continue; // dropped earlier in this batch
            if (!handle(fd, connections)) {
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                ::close(fd);
                std::erase(connections, fd);
            }
        }
    }
    for (const int fd : connections)
        ::close(fd);
    ::close(listener);
    ::close(epoll);
    return 0;
}

// The least a relay can do: one large read, then the whole records in it to every
// other connection, waiting for each in turn. What it reaches is the ceiling of the
// loopback and of this driver together. Only whole records go out, or two senders'
// bytes could interleave inside a record.
int runForward(const Options &options)
{
    std::vector<char> buffer(std::size_t(1) << 20);
    std::map<int, std::string> partials;
    return serve(options, "forward", [&buffer, &partials](int fd, std::vector<int> &all) {
        std::string &partial = partials[fd];
        std::memcpy(buffer.data(), partial.data(), partial.size());
        const ssize_t n = ::recv(fd, buffer.data() + partial.size(), buffer.size() - partial.size(), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            partials.erase(fd);
            return false;
        }
        if (n < 0)
            return true;
        const std::size_t total = partial.size() + std::size_t(n);
        const std::size_t whole = total - total % kRecord;
        partial.assign(buffer.data() + whole, total - whole);
        for (const int other : all)
            if (other != fd)
                sendAll(other, buffer.data(), whole, 5000);
        return true;
    });
}

// The reference the issue measures our relay against: the plain way to relay with flow
// control. Level-triggered epoll, reads of 64 KiB, every whole record to every
// connection (the sender too, as ours does), one send per connection per batch of
// events, EPOLLOUT only while bytes wait; while any connection has kPlainPause queued
// it reads from nobody, so TCP slows every sender, and it never cuts anyone.
constexpr std::size_t kPlainRead = std::size_t(64) << 10;
constexpr std::size_t kPlainPause = std::size_t(4) << 20;

class PlainRelay
{
public:
    explicit PlainRelay(const Options &options)
        : m_listener(listenOn(options.text("listen", "127.0.0.1"), options.number("port", 0)))
        , m_lifetime(double(options.number("lifetime", 1800)))
    {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0)
            fail(errnoText("epoll_create1"));
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = m_listener;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listener, &event);
        std::fprintf(stderr, "loadgen plainrelay: listening on %s:%d\n", options.text("listen", "127.0.0.1").c_str(),
                     boundPort(m_listener));
        std::fflush(stderr);
    }

    ~PlainRelay()
    {
        for (const auto &[fd, link] : m_links)
            ::close(fd);
        ::close(m_listener);
        ::close(m_epoll);
    }

    int run()
    {
        const auto start = Clock::now();
        std::vector<char> buffer(kPlainRead + kRecord);
        std::vector<epoll_event> events(256);
        while (!g_stop && secondsSince(start) < m_lifetime) {
            const int count = ::epoll_wait(m_epoll, events.data(), int(events.size()), 1000);
            for (int i = 0; i < count; ++i) {
                const int fd = events[i].data.fd;
                if (fd == m_listener) {
                    accept();
                    continue;
                }
                const auto it = m_links.find(fd);
                if (it == m_links.end())
                    continue; // dropped earlier in this batch
                if (events[i].events & EPOLLOUT)
                    it->second.writable = true;
                // A hangup is read even while paused, or level-triggered epoll repeats it.
                if (events[i].events & (EPOLLHUP | EPOLLERR) || (!m_paused && events[i].events & (EPOLLIN | EPOLLRDHUP)))
                    readFrom(fd, it->second, buffer);
            }
            flush();
        }
        return 0;
    }

private:
    struct Link
    {
        std::vector<char> partial;
        std::vector<char> queue; // bytes for the peer, from queueOffset on
        std::size_t queueOffset = 0;
        bool writable = true;
        bool closing = false;
        std::uint32_t watched = 0;
        std::size_t queued() const { return queue.size() - queueOffset; }
    };

    void accept()
    {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        setNoDelay(fd);
        Link &link = m_links[fd];
        epoll_event event{};
        event.data.fd = fd;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
        watch(fd, link);
    }

    void readFrom(int fd, Link &link, std::vector<char> &buffer)
    {
        std::memcpy(buffer.data(), link.partial.data(), link.partial.size());
        const ssize_t n = ::recv(fd, buffer.data() + link.partial.size(), kPlainRead, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            link.closing = true;
            return;
        }
        if (n < 0)
            return;
        const std::size_t total = link.partial.size() + std::size_t(n);
        const std::size_t whole = total - total % kRecord;
        m_batch.insert(m_batch.end(), buffer.data(), buffer.data() + whole);
        link.partial.assign(buffer.data() + whole, buffer.data() + total);
    }

    // One send per connection: what waited, then this batch's records.
    void flush()
    {
        bool over = false;
        for (auto &[fd, link] : m_links) {
            if (link.closing)
                continue;
            if (link.queued() == 0 && !m_batch.empty()) {
                const std::size_t sent = send(fd, link, m_batch.data(), m_batch.size());
                link.queue.assign(m_batch.begin() + std::ptrdiff_t(sent), m_batch.end());
                link.queueOffset = 0;
            } else {
                link.queue.insert(link.queue.end(), m_batch.begin(), m_batch.end());
                if (link.writable && link.queued() > 0)
                    link.queueOffset += send(fd, link, link.queue.data() + link.queueOffset, link.queued());
            }
            if (link.queueOffset == link.queue.size()) {
                link.queue.clear();
                link.queueOffset = 0;
            } else if (link.queueOffset > link.queue.size() / 2) {
                link.queue.erase(link.queue.begin(), link.queue.begin() + std::ptrdiff_t(link.queueOffset));
                link.queueOffset = 0;
            }
            over |= link.queued() >= kPlainPause;
        }
        m_batch.clear();
        for (auto it = m_links.begin(); it != m_links.end();) {
            if (it->second.closing) {
                ::close(it->first);
                it = m_links.erase(it);
            } else {
                ++it;
            }
        }
        m_paused = over;
        for (auto &[fd, link] : m_links)
            watch(fd, link);
    }

    std::size_t send(int fd, Link &link, const char *data, std::size_t size)
    {
        if (!link.writable)
            return 0;
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                link.closing = true;
            link.writable = false;
            return 0;
        }
        link.writable = std::size_t(n) == size;
        return std::size_t(n);
    }

    void watch(int fd, Link &link)
    {
        const std::uint32_t wanted = (m_paused ? 0u : std::uint32_t(EPOLLIN | EPOLLRDHUP))
                                     | (link.queued() > 0 ? std::uint32_t(EPOLLOUT) : 0u);
        if (wanted == link.watched)
            return;
        epoll_event event{};
        event.events = wanted;
        event.data.fd = fd;
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
        link.watched = wanted;
    }

    int m_listener;
    double m_lifetime;
    int m_epoll = -1;
    std::map<int, Link> m_links;
    std::vector<char> m_batch; // whole records read in this batch of events
    bool m_paused = false;
};

int runPlainRelay(const Options &options)
{
    catchStopSignals();
    PlainRelay relay(options);
    return relay.run();
}

int runEcho(const Options &options)
{
    std::vector<char> buffer(std::size_t(64) << 10);
    return serve(options, "echo", [&buffer](int fd, std::vector<int> &) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return false;
        if (n < 0)
            return true;
        return sendAll(fd, buffer.data(), std::size_t(n), 5000);
    });
}

// Reads exactly size bytes from a blocking socket into out, or fails naming who.
std::vector<char> receiveExactly(int fd, std::size_t size, const char *who)
{
    std::vector<char> bytes(size);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::recv(fd, bytes.data() + done, size - done, 0);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        fail(std::string(who) + ": got " + std::to_string(done) + " of " + std::to_string(size) + " bytes"
             + (n == 0 ? " before the relay closed" : ", then " + errnoText("recv")));
    }
    return bytes;
}

// The system's memory for TCP buffers, all sockets together, in KiB.
long long tcpKernelKib()
{
    std::FILE *file = std::fopen("/proc/net/sockstat", "r");
    if (!file)
        fail("cannot read /proc/net/sockstat");
    char line[256];
    long long pages = -1;
    while (std::fgets(line, sizeof line, file)) {
        if (const char *mem = std::strncmp(line, "TCP:", 4) == 0 ? std::strstr(line, " mem ") : nullptr)
            pages = std::atoll(mem + 5);
    }
    std::fclose(file);
    if (pages < 0)
        fail("no TCP memory in /proc/net/sockstat");
    return pages * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The system's memory for fd's buffers, in KiB.
long long socketKib(int fd)
{
    std::uint32_t info[SK_MEMINFO_VARS]{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0)
        fail(errnoText("getsockopt SO_MEMINFO"));
    return (static_cast<long long>(info[SK_MEMINFO_RMEM_ALLOC]) + info[SK_MEMINFO_WMEM_QUEUED] + info[SK_MEMINFO_FWD_ALLOC]) / 1024;
}

struct KernelMemory
{
    long long allKib = 0;        // every TCP socket of the machine
    long long newcomersKib = 0;  // the newcomers' own ends
};

// What newcomers that do not read cost the system: count of them connect to a full pad
// and read nothing while the relay hands them what it will; then each must read exactly
// the picture. Both ends are on this machine: the newcomers' own receive buffers are
// counted apart, so that what remains is the relay's.
KernelMemory idleNewcomersKib(const sockaddr_in &relay, long long count, const std::vector<char> &painting)
{
    const long long before = tcpKernelKib();
    std::vector<int> newcomers;
    for (long long i = 0; i < count; ++i) {
        newcomers.push_back(connectTo(relay));
        setNonBlocking(newcomers.back(), false);
    }
    // Long enough for the relay to have handed over whatever it hands to a peer that
    // does not read, far shorter than it waits before giving up on one.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    KernelMemory held;
    held.allKib = tcpKernelKib() - before;
    for (int fd : newcomers)
        held.newcomersKib += socketKib(fd);
    for (std::size_t i = 0; i < newcomers.size(); ++i) {
        if (receiveExactly(newcomers[i], painting.size(), "idle newcomer") != painting)
            fail("join: idle newcomer " + std::to_string(i) + " got another picture than the one drawn");
        ::close(newcomers[i]);
    }
    return held;
}

// The time a newcomer takes to get a full pad's picture from a relay that remembers:
// one painter puts a dot on every position that can touch the 321 x 209 pad, then
// joiners connect one after another and each must receive exactly those records, in
// the painter's order, before anything else. With --idle N, N newcomers that do not
// read join too, and the system's TCP memory they cost is measured.
int runJoin(const Options &options)
{
    const sockaddr_in relay = addressOf(options.text("host", "127.0.0.1"), options.number("port", 0));
    const long long joins = options.number("joins", 20);
    const long long idle = options.number("idle", 0);
    if (joins < 1 || idle < 0)
        fail("join: bad counts");
    constexpr int kFirst = -4, kColumns = 330, kRows = 218; // positions whose dot touches the pad
    std::vector<char> painting(std::size_t(kColumns) * kRows * kRecord);
    std::size_t at = 0;
    // Row by row, alternating direction, as a hand would fill it.
    for (int row = 0; row < kRows; ++row) {
        for (int i = 0; i < kColumns; ++i) {
            const int column = row % 2 ? kColumns - 1 - i : i;
            encode(painting.data() + at, std::uint32_t(kFirst + column), std::uint32_t(kFirst + row));
            at += kRecord;
        }
    }
    const int painter = connectTo(relay);
    setNonBlocking(painter, false);
    if (!sendAll(painter, painting.data(), painting.size(), 10000))
        fail("join: cannot send the painting");
    // Its own echo says that the relay has taken all of it.
    if (receiveExactly(painter, painting.size(), "painter") != painting)
        fail("join: the painter's echo differs from what it drew (was the room empty?)");
    ::close(painter);

    std::vector<double> millis;
    for (long long i = 0; i < joins; ++i) {
        const auto start = Clock::now();
        const int joiner = connectTo(relay);
        setNonBlocking(joiner, false);
        const std::vector<char> picture = receiveExactly(joiner, painting.size(), "joiner");
        millis.push_back(secondsSince(start) * 1000.0);
        if (picture != painting)
            fail("join: joiner " + std::to_string(i) + " got another picture than the one drawn");
        ::close(joiner);
    }
    std::sort(millis.begin(), millis.end());
    const KernelMemory held = idle > 0 ? idleNewcomersKib(relay, idle, painting) : KernelMemory();
    std::printf("RESULT mode=join joins=%lld picture_bytes=%zu p50_ms=%.2f max_ms=%.2f idle=%lld idle_kernel_kib=%lld "
                "idle_relay_kernel_kib=%lld\n",
                joins, painting.size(), millis[millis.size() / 2], millis.back(), idle, held.allKib,
                held.allKib - held.newcomersKib);
    return 0;
}

int runFreePort()
{
    const int fd = listenOn("127.0.0.1", 0);
    std::printf("%d\n", boundPort(fd));
    ::close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: loadgen throughput|ping|idle|join|room|forward|echo|plainrelay|freeport [--option value ...]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argv[1];
    const Options options(argc, argv, 2);
    if (mode == "throughput")
        return runThroughput(options);
    if (mode == "ping")
        return runPing(options);
    if (mode == "idle")
        return runIdle(options);
    if (mode == "room")
        return runRoom(options);
    if (mode == "forward")
        return runForward(options);
    if (mode == "echo")
        return runEcho(options);
    if (mode == "plainrelay")
        return runPlainRelay(options);
    if (mode == "freeport")
        return runFreePort();
    if (mode == "join")
        return runJoin(options);
    fail("unknown mode '" + mode + "'");
}
