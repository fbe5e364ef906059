// A room of many: P participants join one relay (or relays sharing a room), D of them
// draw at a person's pace, and every participant reads and checks everything.
//
//   loadgen scale --port P[,P2,...] [--host H] [--participants 10000] [--drawers 20]
//                 [--rate 200] [--seconds 10] [--warmup 1] [--web] [--server-pid PID[,PID2]]
//                 [--timeout 300]
//
// Participants join in order, 0 first, spread round-robin over the ports given (web ports
// with --web: then every participant, drawers too, is a WebSocket). The drawers are the
// D participants in the middle of the join order, so that neither measured participant
// is one; participant 0 sends the sync records that show who is in. Once one has reached
// every participant, each drawer draws rate
// records/s for warmup + seconds; latency counts from the send to the read at the first
// and at the last participant by join order, and at each drawer for its own records (the
// echo that draws its dot), after the warm-up. Every record is a point
// on the pad (padcode.h) and every participant checks each drawer's sequence and keeps a
// hash of the whole order: a lost, doubled or reordered record, or participants that saw
// different orders, fail the run. One thread, one epoll set over every socket.

#include "bench/loadgenmodes.h"

#include "bench/benchsockets.h"
#include "bench/processprobe.h"
#include "bench/roomscheck.h"
#include "bench/websocketclient.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

constexpr std::size_t kReadSize = std::size_t(256) << 10;
// Connections waiting for their handshake at once: the relay's accept queue must never
// overflow, or a connection that the system calls made waits a second for a retry.
constexpr int kConnectingAtOnce = 128;
// Far below the relay's accept queue (SOMAXCONN, 4,096 here).
constexpr std::uint32_t kJoinBatch = 1000;
constexpr int kEvents = 4096;
// Events handled between two looks at the measured participants, so that their reads are
// not delayed by reading the thousands of others in a batch: a read and its check take
// some 5 µs at 10,000 participants, so a drawer's own record waits about 0.1 ms for the
// driver (at 64 the driver went 1.1 ms between looks at p99), for one epoll_wait each.
constexpr int kMeasuredEvery = 16;
constexpr auto kSyncEvery = std::chrono::milliseconds(500);
// After the last record is sent, every participant has it within this.
constexpr double kDrainSeconds = 60;
// Descriptors beyond the participants': standard streams, epoll, /proc files.
constexpr rlim_t kSpareDescriptors = 64;

enum class Stage : std::uint8_t { Connecting, Upgrading, Open };
enum class Phase { Joining, Drawing };

struct Participant
{
    int fd = -1;
    Stage stage = Stage::Connecting;
};

struct Drawer
{
    std::uint32_t participant = 0;
    std::vector<char> pending; // bytes the relay has not taken yet
    std::size_t pendingOffset = 0;
    bool waitingForRoom = false; // watched for EPOLLOUT
};

class ScaleRun
{
public:
    explicit ScaleRun(const Options &options)
        : m_host(options.text("host", "127.0.0.1"))
        , m_web(options.has("web"))
        , m_participantCount(std::uint32_t(options.number("participants", 10000, 2, 1000000)))
        , m_drawerCount(std::uint32_t(options.number("drawers", 20, 1, 1000)))
        , m_rate(options.number("rate", 200, 1, 100000))
        , m_seconds(options.number("seconds", 10, 1, 3600))
        , m_warmup(options.number("warmup", 1, 0, 60))
        , m_timeout(double(options.number("timeout", 300, 1, 86400)))
        , m_perDrawer(std::uint64_t(m_rate) * std::uint64_t(m_seconds + m_warmup))
        , m_warmupRecords(std::uint64_t(m_rate) * std::uint64_t(m_warmup))
        , m_sentAt(m_drawerCount)
        , m_check(1, m_participantCount, m_drawerCount, m_perDrawer, m_sentAt)
    {
        for (const long long port : options.numbers(options.has("ports") ? "ports" : "port"))
            m_relays.push_back(addressOf(m_host, port));
        m_pids = options.numbers("server-pid");
        if (m_relays.empty())
            fail("scale: give the relay's port (--port P, or --ports P1,P2,... for relays sharing a room)");
        if (m_drawerCount > m_participantCount)
            fail("scale: more drawers than participants");
        m_participants.resize(m_participantCount);
        if (m_web)
            m_sockets.resize(m_participantCount);
        m_drawers.resize(m_drawerCount);
        const std::uint32_t first = (m_participantCount - m_drawerCount) / 2;
        m_drawerOf.assign(m_participantCount, -1);
        for (std::uint32_t d = 0; d < m_drawerCount; ++d) {
            m_drawers[d].participant = first + d;
            m_sentAt[d].reserve(m_perDrawer);
            m_drawerOf[first + d] = int(d);
        }
        m_buffer.resize(kReadSize);
        m_events.resize(kEvents);
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        m_measuredEpoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0 || m_measuredEpoll < 0)
            fail(errnoText("epoll_create1"));
    }

    ~ScaleRun()
    {
        for (const Participant &p : m_participants)
            if (p.fd >= 0)
                ::close(p.fd);
        ::close(m_epoll);
        ::close(m_measuredEpoll);
    }

    int run()
    {
        raiseDescriptorLimit();
        m_start = Clock::now();
        join();
        const double joinSeconds = secondsSince(m_start);
        note("scale: " + std::to_string(m_participantCount) + " in the room after " + std::to_string(joinSeconds)
             + " s, " + std::to_string(m_syncRounds) + " sync rounds");
        draw();
        drain();
        m_check.verifyOneOrderPerRoom();

        const double measured = std::chrono::duration<double>(m_measureEnd - m_measureStart).count();
        const double relayCpu = m_relayCpuBefore >= 0 && m_relayCpuAfter >= 0
                                    ? (m_relayCpuAfter - m_relayCpuBefore) / measured * 100
                                    : -1;
        std::printf("RESULT mode=scale participants=%u drawers=%u rate=%lld seconds=%lld relays=%zu web=%d "
                    "records_per_participant=%llu join_s=%.2f "
                    "own_p50_us=%.0f own_p99_us=%.0f own_max_us=%.0f "
                    "first_p50_us=%.0f first_p99_us=%.0f first_max_us=%.0f "
                    "last_p50_us=%.0f last_p99_us=%.0f last_max_us=%.0f "
                    "relay_cpu_pct=%.1f relay_rss_mib=%.1f loadgen_cpu_pct=%.1f\n",
                    m_participantCount, m_drawerCount, m_rate, m_seconds, m_relays.size(), int(m_web),
                    static_cast<unsigned long long>(m_check.wanted()), joinSeconds, quantile(m_ownMicros, 0.5),
                    quantile(m_ownMicros, 0.99), quantile(m_ownMicros, 1.0), quantile(m_firstMicros, 0.5),
                    quantile(m_firstMicros, 0.99), quantile(m_firstMicros, 1.0), quantile(m_lastMicros, 0.5),
                    quantile(m_lastMicros, 0.99), quantile(m_lastMicros, 1.0), relayCpu,
                    m_relayRssKib >= 0 ? double(m_relayRssKib) / 1024 : -1.0,
                    (m_ownCpuAfter - m_ownCpuBefore) / measured * 100);
        return 0;
    }

private:
    void raiseDescriptorLimit()
    {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < rlim_t(m_participantCount) + kSpareDescriptors)
            fail("scale: " + std::to_string(m_participantCount) + " participants need "
                 + std::to_string(m_participantCount + kSpareDescriptors) + " descriptors, and the hard limit is "
                 + std::to_string(limit.rlim_max) + " (ulimit -Hn)");
    }

    std::string name(std::uint32_t index) const
    {
        return "participant " + std::to_string(index) + (m_drawerOf[index] >= 0 ? " (a drawer)" : "");
    }

    void checkDeadline(const char *doing) const
    {
        if (secondsSince(m_start) > m_timeout)
            fail("scale: the run did not finish within " + std::to_string(int(m_timeout)) + " s (" + doing + ": "
                 + std::to_string(m_joined) + " of " + std::to_string(m_participantCount) + " joined, "
                 + std::to_string(m_check.synced()) + " synced)");
    }

    // Opens connections in join order, in batches that each end once a sync record from
    // participant 0 has reached all of them: a connection the system has made may still
    // wait in the relay's accept queue, and a queue that overflows costs a connection
    // seconds of retries. Once a participant has seen a sync record the relay has it in
    // the room, and it sees every record drawn after.
    void join()
    {
        std::uint32_t opened = 0;
        while (m_check.synced() < m_participantCount) {
            const std::uint32_t batchEnd = std::min(m_participantCount, opened + kJoinBatch);
            while (m_joined < batchEnd) {
                while (opened < batchEnd && opened - m_connected < kConnectingAtOnce)
                    open(opened++);
                checkDeadline("joining");
                pump(50);
            }
            auto nextRound = Clock::now();
            while (m_check.synced() < batchEnd) {
                if (Clock::now() >= nextRound) {
                    char record[kRecordSize];
                    m_check.code().encode(record, m_check.syncSender(0), m_syncRounds++);
                    sendNow(0, record);
                    nextRound += kSyncEvery;
                }
                checkDeadline("syncing");
                pump(10);
            }
        }
    }

    // A record from a participant that has nothing else on its way.
    void sendNow(std::uint32_t index, const char *record)
    {
        char frame[WebSocketClient::kRecordFrameSize];
        if (m_web)
            WebSocketClient::recordFrame(frame, record);
        if (!sendAll(m_participants[index].fd, m_web ? frame : record, m_web ? sizeof frame : kRecordSize, 2000))
            fail("scale: " + name(index) + ": a sync record could not be sent");
    }

    void open(std::uint32_t index)
    {
        const sockaddr_in &relay = m_relays[index % m_relays.size()];
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            fail("scale: " + name(index) + ": " + errnoText("socket"));
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&relay), sizeof relay) != 0 && errno != EINPROGRESS)
            fail("scale: " + name(index) + ": " + errnoText("connect"));
        m_participants[index].fd = fd;
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.u32 = index;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
            fail(errnoText("epoll_ctl"));
    }

    void connected(std::uint32_t index)
    {
        Participant &p = m_participants[index];
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            errno = error;
            fail("scale: " + name(index) + ": " + errnoText("connect"));
        }
        ++m_connected;
        setNoDelay(p.fd);
        watch(index, false);
        if (m_web) {
            const std::string request = WebSocketClient::request(m_host, ntohs(m_relays[index % m_relays.size()].sin_port));
            if (!sendAll(p.fd, request.data(), request.size(), 2000))
                fail("scale: " + name(index) + ": the upgrade request could not be sent");
            p.stage = Stage::Upgrading;
        } else {
            p.stage = Stage::Open;
            ++m_joined;
        }
    }

    void watch(std::uint32_t index, bool writable)
    {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | (writable ? EPOLLOUT : 0u);
        event.data.u32 = index;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_participants[index].fd, &event) != 0)
            fail(errnoText("epoll_ctl"));
    }

    Clock::time_point due(std::uint32_t drawer, std::uint64_t sequence) const
    {
        // Drawers take turns within each period, as people drawing at once would not send
        // in step.
        const double at = (double(sequence) + double(drawer) / double(m_drawerCount)) / double(m_rate);
        return m_drawStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
    }

    void draw()
    {
        m_phase = Phase::Drawing;
        m_check.startDrawing();
        m_firstMicros.reserve(m_check.wanted());
        m_lastMicros.reserve(m_check.wanted());
        m_ownMicros.reserve(m_check.wanted());
        for (std::uint32_t index : {std::uint32_t(0), m_participantCount - 1})
            measure(index);
        for (const Drawer &drawer : m_drawers)
            measure(drawer.participant);
        m_drawStart = Clock::now();
        const auto measureStart = m_drawStart + std::chrono::seconds(m_warmup);
        bool measuring = false;
        std::uint64_t left = m_check.wanted();
        char record[kRecordSize];
        while (left > 0) {
            const auto now = Clock::now();
            if (!measuring && now >= measureStart) {
                measuring = true;
                m_measureStart = now;
                m_relayCpuBefore = relayCpu();
                m_ownCpuBefore = ownCpuSeconds();
            }
            auto next = Clock::time_point::max();
            for (std::uint32_t d = 0; d < m_drawerCount; ++d) {
                std::vector<Clock::time_point> &sent = m_sentAt[d];
                while (sent.size() < m_perDrawer && due(d, sent.size()) <= now) {
                    m_check.code().encode(record, m_check.sender(0, d), sent.size());
                    sent.push_back(Clock::now());
                    send(m_drawers[d], record);
                    --left;
                }
                if (sent.size() < m_perDrawer)
                    next = std::min(next, due(d, sent.size()));
            }
            checkDeadline("drawing");
            if (left > 0) {
                const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(next - Clock::now()).count();
                pump(wait <= 0 ? 0 : int((wait + 999) / 1000));
            }
        }
        // The last records are due after the warm-up, so the measured time has begun.
        m_measureEnd = Clock::now();
        m_relayCpuAfter = relayCpu();
        m_ownCpuAfter = ownCpuSeconds();
        m_relayRssKib = relayRss();
    }

    void drain()
    {
        const auto end = Clock::now();
        std::uint32_t waiting = m_participantCount;
        while (waiting > 0) {
            waiting = 0;
            for (std::uint32_t i = 0; i < m_participantCount; ++i)
                waiting += m_check.received(i) < m_check.wanted();
            if (waiting == 0)
                break;
            if (secondsSince(end) > kDrainSeconds) {
                std::uint64_t least = m_check.wanted();
                std::uint32_t who = 0;
                for (std::uint32_t i = 0; i < m_participantCount; ++i) {
                    if (m_check.received(i) < least) {
                        least = m_check.received(i);
                        who = i;
                    }
                }
                fail("scale: " + std::to_string(waiting) + " participants still lack records "
                     + std::to_string(int(kDrainSeconds)) + " s after the last was sent; " + name(who) + " has "
                     + std::to_string(least) + " of " + std::to_string(m_check.wanted()));
            }
            checkDeadline("waiting for the last records");
            pump(50);
        }
    }

    double relayCpu() const
    {
        double total = 0;
        for (const long long pid : m_pids) {
            const double seconds = processCpuSeconds(pid);
            if (seconds < 0)
                return -1;
            total += seconds;
        }
        return m_pids.empty() ? -1 : total;
    }

    long long relayRss() const
    {
        long long total = 0;
        for (const long long pid : m_pids) {
            const long long kib = processMemoryKib(pid, "VmRSS");
            if (kib < 0)
                return -1;
            total += kib;
        }
        return m_pids.empty() ? -1 : total;
    }

    // Hands a record to the drawer's connection; what the relay does not take now waits
    // for it in order.
    void send(Drawer &drawer, const char *record)
    {
        char frame[WebSocketClient::kRecordFrameSize];
        const char *bytes = record;
        std::size_t size = kRecordSize;
        if (m_web) {
            WebSocketClient::recordFrame(frame, record);
            bytes = frame;
            size = sizeof frame;
        }
        drawer.pending.insert(drawer.pending.end(), bytes, bytes + size);
        flush(drawer);
    }

    void flush(Drawer &drawer)
    {
        const int fd = m_participants[drawer.participant].fd;
        while (drawer.pendingOffset < drawer.pending.size()) {
            const ssize_t n = ::send(fd, drawer.pending.data() + drawer.pendingOffset,
                                     drawer.pending.size() - drawer.pendingOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                drawer.pendingOffset += std::size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!drawer.waitingForRoom)
                    watch(drawer.participant, true);
                drawer.waitingForRoom = true;
                return;
            }
            fail("scale: " + name(drawer.participant) + ": " + errnoText("send"));
        }
        drawer.pending.clear();
        drawer.pendingOffset = 0;
        if (drawer.waitingForRoom)
            watch(drawer.participant, false);
        drawer.waitingForRoom = false;
    }

    // The participant's reads are timed: it is in the set looked at between events.
    void measure(std::uint32_t index)
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = index;
        if (::epoll_ctl(m_measuredEpoll, EPOLL_CTL_ADD, m_participants[index].fd, &event) != 0 && errno != EEXIST)
            fail(errnoText("epoll_ctl"));
    }

    // Reads the measured participants that have bytes waiting.
    void readMeasured()
    {
        epoll_event ready[64];
        const int count = ::epoll_wait(m_measuredEpoll, ready, 64, 0);
        for (int i = 0; i < count; ++i)
            read(ready[i].data.u32);
    }

    // Waits for events at most timeoutMs and handles them. While drawing, the measured
    // participants are read first, and again every kMeasuredEvery events, so that their
    // latency is not that of reading the thousands of others in a batch.
    void pump(int timeoutMs)
    {
        const int count = ::epoll_wait(m_epoll, m_events.data(), int(m_events.size()), timeoutMs);
        if (count < 0 && errno != EINTR)
            fail(errnoText("epoll_wait"));
        const bool drawing = m_phase == Phase::Drawing;
        for (int i = 0; i < count; ++i) {
            if (drawing && i % kMeasuredEvery == 0)
                readMeasured();
            handle(m_events[i].data.u32, m_events[i].events);
        }
        if (drawing)
            readMeasured();
    }

    void handle(std::uint32_t index, std::uint32_t events)
    {
        Participant &p = m_participants[index];
        if (p.stage == Stage::Connecting) {
            if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
                connected(index);
            return;
        }
        if (events & EPOLLOUT && m_drawerOf[index] >= 0)
            flush(m_drawers[std::size_t(m_drawerOf[index])]);
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            read(index);
    }

    void read(std::uint32_t index)
    {
        Participant &p = m_participants[index];
        const ssize_t n = ::recv(p.fd, m_buffer.data(), m_buffer.size(), 0);
        if (n == 0)
            fail("scale: the relay closed " + name(index) + " after " + std::to_string(m_check.received(index))
                 + " records");
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            fail("scale: " + name(index) + ": " + errnoText("recv"));
        }
        RoomsCheck::Latency latency;
        latency.skip = m_warmupRecords;
        latency.all = index == 0 ? &m_firstMicros : index == m_participantCount - 1 ? &m_lastMicros : nullptr;
        if (m_drawerOf[index] >= 0) {
            latency.own = &m_ownMicros;
            latency.self = std::uint32_t(m_drawerOf[index]);
        }
        const bool measured = latency.all || latency.own;
        const auto arrived = measured ? Clock::now() : Clock::time_point();
        if (!m_web) {
            m_check.take(index, m_buffer.data(), std::size_t(n), arrived, latency);
            return;
        }
        WebSocketClient &socket = m_sockets[index];
        if (!socket.takeAnswering(p.fd, m_buffer.data(), std::size_t(n),
                                  [&](const char *data, std::size_t size) { m_check.take(index, data, size, arrived, latency); }))
            fail("scale: " + name(index) + ": " + socket.failure());
        if (p.stage == Stage::Upgrading && socket.open()) {
            p.stage = Stage::Open;
            ++m_joined;
        }
    }

    std::string m_host;
    std::vector<sockaddr_in> m_relays;
    std::vector<long long> m_pids;
    bool m_web;
    std::uint32_t m_participantCount;
    std::uint32_t m_drawerCount;
    long long m_rate;
    long long m_seconds;
    long long m_warmup;
    double m_timeout;
    std::uint64_t m_perDrawer;
    std::uint64_t m_warmupRecords;
    RoomsCheck::SendTimes m_sentAt;
    RoomsCheck m_check;

    std::vector<Participant> m_participants;
    std::vector<WebSocketClient> m_sockets; // with --web, one a participant
    std::vector<Drawer> m_drawers;
    std::vector<int> m_drawerOf; // the drawer a participant is, or -1
    std::vector<char> m_buffer;
    std::vector<epoll_event> m_events;
    int m_epoll = -1;
    // The participants whose latency is measured: the first, the last and the drawers.
    int m_measuredEpoll = -1;

    Phase m_phase = Phase::Joining;
    std::uint32_t m_connected = 0;
    std::uint32_t m_joined = 0;
    std::uint64_t m_syncRounds = 0;
    Clock::time_point m_start, m_drawStart, m_measureStart, m_measureEnd;
    std::vector<double> m_firstMicros, m_lastMicros, m_ownMicros;
    double m_relayCpuBefore = -1, m_relayCpuAfter = -1;
    double m_ownCpuBefore = 0, m_ownCpuAfter = 0;
    long long m_relayRssKib = -1;
};

} // namespace

int runScale(const Options &options)
{
    ScaleRun run(options);
    return run.run();
}

} // namespace bench
