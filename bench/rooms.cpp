// A building of rooms: R rooms of P participants each on one relay, D of each room's
// participants drawing at a person's pace, every participant reading and checking all of
// its room's records and nothing else.
//
//   loadgen rooms --port P --web-port W [--rooms 1000] [--participants 10] [--drawers 1]
//                 [--rate 10] [--seconds 5] [--warmup 1] [--mix both|tcp|web]
//                 [--tcp-base 127.1.0.1] [--prefix room-] [--server-pid PID] [--timeout 240]
//
// Room r is named PREFIX r; over TCP it is reached at the address tcp-base + r, port P (the
// relay runs with --room-at for each), over WebSocket at /r/NAME/ws on 127.0.0.1:W. With
// --mix both (the default) a room's even participants come by TCP and its odd ones by
// WebSocket. Rooms join in batches, each ending once every participant of its rooms has a
// sync record from its room's participant 0, so that the relay's accept queue never
// overflows. Then each room's last D participants draw rate records/s for warmup +
// seconds, all the building's drawers taking turns within each period. Latency counts
// from the send to the read at every participant of every room (the drawers' own echoes
// too), after the warm-up: pooled over the rooms, and each room's p99, of which the worst
// and the median are told. roomscheck.h checks every record. One thread, one epoll set.

#include "bench/loadgenmodes.h"

#include "bench/benchsockets.h"
#include "bench/processprobe.h"
#include "bench/roomscheck.h"
#include "bench/websocketclient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

constexpr std::size_t kReadSize = std::size_t(64) << 10;
// Connections waiting for their handshake at once, and participants joining in one batch:
// far below the relay's accept queue (SOMAXCONN), so that no connection waits for a retry.
constexpr std::uint32_t kConnectingAtOnce = 128;
constexpr std::uint32_t kJoinBatch = 1000;
constexpr int kEvents = 1024;
constexpr auto kSyncEvery = std::chrono::milliseconds(500);
// After the last record is sent, every participant has it within this.
constexpr double kDrainSeconds = 60;
constexpr rlim_t kSpareDescriptors = 64;

enum class Stage : std::uint8_t { Closed, Connecting, Upgrading, Open };

struct Participant
{
    int fd = -1;
    Stage stage = Stage::Closed;
    bool web = false;
    std::vector<char> pending; // a drawer's bytes the relay has not taken yet
    std::size_t pendingOffset = 0;
    bool waitingForRoom = false;
};

class RoomsRun
{
public:
    explicit RoomsRun(const Options &options)
        : m_roomCount(std::uint32_t(options.number("rooms", 1000, 1, 100000)))
        , m_perRoom(std::uint32_t(options.number("participants", 10, 1, 10000)))
        , m_drawerCount(std::uint32_t(options.number("drawers", 1, 1, 1000)))
        , m_rate(options.number("rate", 10, 1, 10000))
        , m_seconds(options.number("seconds", 5, 1, 3600))
        , m_warmup(options.number("warmup", 1, 0, 60))
        , m_timeout(double(options.number("timeout", 240, 1, 86400)))
        , m_prefix(options.text("prefix", "room-"))
        , m_pid(options.number("server-pid", 0))
        , m_perDrawer(std::uint64_t(m_rate) * std::uint64_t(m_seconds + m_warmup))
        , m_skip(std::uint64_t(m_rate) * std::uint64_t(m_warmup))
        , m_sentAt(std::size_t(m_roomCount) * m_drawerCount)
        , m_check(m_roomCount, m_perRoom, m_drawerCount, m_perDrawer, m_sentAt)
        , m_latencies(std::size_t(m_roomCount) * m_perRoom)
    {
        if (m_drawerCount > m_perRoom)
            fail("rooms: more drawers than participants in a room");
        const std::string mix = options.text("mix", "both");
        if (mix != "both" && mix != "tcp" && mix != "web")
            fail("rooms: --mix is both, tcp or web");
        const long long port = options.number("port", 0, 0, 65535);
        const long long webPort = options.number("web-port", 0, 0, 65535);
        if ((mix != "web" && port == 0) || (mix != "tcp" && webPort == 0))
            fail("rooms: give the relay's TCP port (--port) and web port (--web-port) for the mix asked");
        in_addr base{};
        if (::inet_pton(AF_INET, options.text("tcp-base", "127.1.0.1").c_str(), &base) != 1)
            fail("rooms: --tcp-base is an IPv4 address");
        m_tcpBase = ntohl(base.s_addr);
        m_port = int(port);
        m_webPort = int(webPort);
        m_participants.resize(std::size_t(m_roomCount) * m_perRoom);
        m_sockets.resize(m_participants.size());
        for (std::uint32_t g = 0; g < m_participants.size(); ++g)
            m_participants[g].web = mix == "web" || (mix == "both" && g % m_perRoom % 2 == 1);
        for (auto &sent : m_sentAt)
            sent.reserve(m_perDrawer);
        for (auto &latencies : m_latencies)
            latencies.reserve(std::size_t(m_drawerCount) * (m_perDrawer - m_skip));
        m_buffer.resize(kReadSize);
        m_events.resize(kEvents);
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0)
            fail(errnoText("epoll_create1"));
    }

    ~RoomsRun()
    {
        for (const Participant &p : m_participants)
            if (p.fd >= 0)
                ::close(p.fd);
        ::close(m_epoll);
    }

    int run()
    {
        raiseDescriptorLimit();
        m_start = Clock::now();
        join();
        const double joinSeconds = secondsSince(m_start);
        draw();
        drain();
        m_check.verifyOneOrderPerRoom();

        std::vector<double> pooled, roomP99, byTransport[2];
        for (std::uint32_t room = 0; room < m_roomCount; ++room) {
            std::vector<double> inRoom;
            for (std::uint32_t g = room * m_perRoom; g < (room + 1) * m_perRoom; ++g) {
                const std::vector<double> &own = m_latencies[g];
                inRoom.insert(inRoom.end(), own.begin(), own.end());
                byTransport[m_participants[g].web].insert(byTransport[m_participants[g].web].end(), own.begin(),
                                                          own.end());
            }
            pooled.insert(pooled.end(), inRoom.begin(), inRoom.end());
            roomP99.push_back(quantile(std::move(inRoom), 0.99));
        }
        std::uint32_t web = 0;
        for (const Participant &p : m_participants)
            web += p.web;
        const double measured = std::chrono::duration<double>(m_measureEnd - m_measureStart).count();
        std::printf("RESULT mode=rooms rooms=%u participants=%u drawers=%u rate=%lld seconds=%lld tcp=%zu web=%u "
                    "classes=%u records_per_participant=%llu join_s=%.2f p50_us=%.0f p99_us=%.0f max_us=%.0f "
                    "room_p99_median_us=%.0f room_p99_worst_us=%.0f tcp_p99_us=%.0f web_p99_us=%.0f relay_cpu_pct=%.1f relay_rss_mib=%.1f "
                    "loadgen_cpu_pct=%.1f\n",
                    m_roomCount, m_perRoom, m_drawerCount, m_rate, m_seconds, m_participants.size() - web, web,
                    m_check.classes(), static_cast<unsigned long long>(m_check.wanted()), joinSeconds,
                    quantile(pooled, 0.5), quantile(pooled, 0.99), quantile(pooled, 1.0), quantile(roomP99, 0.5),
                    quantile(roomP99, 1.0), quantile(byTransport[0], 0.99), quantile(byTransport[1], 0.99),
                    m_relayCpuBefore >= 0 ? (m_relayCpuAfter - m_relayCpuBefore) / measured * 100 : -1.0,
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
        if (limit.rlim_cur < rlim_t(m_participants.size()) + kSpareDescriptors)
            fail("rooms: " + std::to_string(m_participants.size()) + " participants need as many descriptors, and "
                 "the hard limit is " + std::to_string(limit.rlim_max) + " (ulimit -Hn)");
    }

    std::string name(std::uint32_t g) const
    {
        return "room " + std::to_string(g / m_perRoom) + ", participant " + std::to_string(g % m_perRoom)
               + (m_participants[g].web ? " (WebSocket)" : " (TCP)");
    }

    void checkDeadline(const char *doing) const
    {
        if (secondsSince(m_start) > m_timeout)
            fail("rooms: the run did not finish within " + std::to_string(int(m_timeout)) + " s (" + doing + ": "
                 + std::to_string(m_joined) + " of " + std::to_string(m_participants.size()) + " joined, "
                 + std::to_string(m_check.synced()) + " synced)");
    }

    // Whole rooms join a batch at a time; a batch ends once every participant in it has
    // a sync record from its room, which shows the relay has it in the room.
    void join()
    {
        const std::uint32_t roomsPerBatch = std::max<std::uint32_t>(1, kJoinBatch / m_perRoom);
        for (std::uint32_t first = 0; first < m_roomCount; first += roomsPerBatch) {
            const std::uint32_t end = std::min(m_roomCount, first + roomsPerBatch);
            std::uint32_t opened = first * m_perRoom;
            const std::uint32_t batchEnd = end * m_perRoom;
            while (m_joined < batchEnd) {
                while (opened < batchEnd && opened - m_connected < kConnectingAtOnce)
                    open(opened++);
                checkDeadline("joining");
                pump(50);
            }
            auto nextRound = Clock::now();
            while (m_check.synced() < batchEnd) {
                if (Clock::now() >= nextRound) {
                    for (std::uint32_t room = first; room < end; ++room)
                        sync(room);
                    nextRound += kSyncEvery;
                }
                checkDeadline("syncing");
                pump(10);
            }
        }
    }

    void sync(std::uint32_t room)
    {
        bool all = true;
        for (std::uint32_t i = 0; i < m_perRoom && all; ++i)
            all = m_check.synced(room * m_perRoom + i);
        if (all)
            return;
        char record[kRecordSize];
        m_check.code().encode(record, m_check.syncSender(room), m_syncRounds++ % m_check.code().period());
        send(room * m_perRoom, record);
    }

    void open(std::uint32_t g)
    {
        Participant &p = m_participants[g];
        const sockaddr_in address = p.web ? addressOf("127.0.0.1", m_webPort) : tcpAddress(g / m_perRoom);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            fail("rooms: " + name(g) + ": " + errnoText("socket"));
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS)
            fail("rooms: " + name(g) + ": " + errnoText("connect"));
        p.fd = fd;
        p.stage = Stage::Connecting;
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.u32 = g;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
            fail(errnoText("epoll_ctl"));
    }

    sockaddr_in tcpAddress(std::uint32_t room) const
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(m_port));
        address.sin_addr.s_addr = htonl(m_tcpBase + room);
        return address;
    }

    void connected(std::uint32_t g)
    {
        Participant &p = m_participants[g];
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            errno = error;
            fail("rooms: " + name(g) + ": " + errnoText("connect"));
        }
        ++m_connected;
        setNoDelay(p.fd);
        watch(g, false);
        if (!p.web) {
            p.stage = Stage::Open;
            ++m_joined;
            return;
        }
        const std::string request
            = WebSocketClient::request("127.0.0.1", m_webPort, "/r/" + m_prefix + std::to_string(g / m_perRoom) + "/ws");
        if (!sendAll(p.fd, request.data(), request.size(), 2000))
            fail("rooms: " + name(g) + ": the upgrade request could not be sent");
        p.stage = Stage::Upgrading;
    }

    void watch(std::uint32_t g, bool writable)
    {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | (writable ? EPOLLOUT : 0u);
        event.data.u32 = g;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_participants[g].fd, &event) != 0)
            fail(errnoText("epoll_ctl"));
    }

    // Drawer k of the building (room * drawers + drawer) sends its record s as the
    // building's record s * drawers-in-all + k, one every 1 / (rate * drawers-in-all) s.
    void draw()
    {
        m_check.startDrawing();
        const std::uint64_t drawers = std::uint64_t(m_roomCount) * m_drawerCount;
        const std::uint64_t total = drawers * m_perDrawer;
        const double gap = 1.0 / (double(m_rate) * double(drawers));
        m_drawStart = Clock::now();
        const auto measureStart = m_drawStart + std::chrono::seconds(m_warmup);
        bool measuring = false;
        char record[kRecordSize];
        std::uint64_t n = 0;
        while (n < total) {
            const auto now = Clock::now();
            if (!measuring && now >= measureStart) {
                measuring = true;
                m_measureStart = now;
                m_relayCpuBefore = processCpuSeconds(m_pid);
                m_ownCpuBefore = ownCpuSeconds();
            }
            while (n < total && m_drawStart + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(double(n) * gap)) <= now) {
                const std::uint64_t k = n % drawers;
                const std::uint32_t room = std::uint32_t(k / m_drawerCount);
                const std::uint32_t drawer = std::uint32_t(k % m_drawerCount);
                std::vector<Clock::time_point> &sent = m_sentAt[k];
                m_check.code().encode(record, m_check.sender(room, drawer), sent.size());
                sent.push_back(Clock::now());
                send(room * m_perRoom + m_perRoom - m_drawerCount + drawer, record);
                ++n;
            }
            checkDeadline("drawing");
            const auto next = m_drawStart + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(double(n) * gap));
            const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(next - Clock::now()).count();
            pump(n == total || wait <= 0 ? 0 : int((wait + 999) / 1000));
        }
        m_measureEnd = Clock::now();
        m_relayCpuAfter = processCpuSeconds(m_pid);
        m_ownCpuAfter = ownCpuSeconds();
        m_relayRssKib = processMemoryKib(m_pid, "VmRSS");
    }

    void drain()
    {
        const auto end = Clock::now();
        for (;;) {
            std::uint32_t waiting = 0, who = 0;
            for (std::uint32_t g = 0; g < m_participants.size(); ++g) {
                if (m_check.received(g) < m_check.wanted()) {
                    ++waiting;
                    who = g;
                }
            }
            if (waiting == 0)
                return;
            if (secondsSince(end) > kDrainSeconds)
                fail("rooms: " + std::to_string(waiting) + " participants still lack records "
                     + std::to_string(int(kDrainSeconds)) + " s after the last was sent; " + name(who) + " has "
                     + std::to_string(m_check.received(who)) + " of " + std::to_string(m_check.wanted()));
            checkDeadline("waiting for the last records");
            pump(50);
        }
    }

    // Hands a record to participant g's connection; what the relay does not take now
    // waits for it in order.
    void send(std::uint32_t g, const char *record)
    {
        Participant &p = m_participants[g];
        if (p.web) {
            char frame[WebSocketClient::kRecordFrameSize];
            WebSocketClient::recordFrame(frame, record);
            p.pending.insert(p.pending.end(), frame, frame + sizeof frame);
        } else {
            p.pending.insert(p.pending.end(), record, record + kRecordSize);
        }
        flush(g);
    }

    void flush(std::uint32_t g)
    {
        Participant &p = m_participants[g];
        while (p.pendingOffset < p.pending.size()) {
            const ssize_t n = ::send(p.fd, p.pending.data() + p.pendingOffset, p.pending.size() - p.pendingOffset,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                p.pendingOffset += std::size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!p.waitingForRoom)
                    watch(g, true);
                p.waitingForRoom = true;
                return;
            }
            fail("rooms: " + name(g) + ": " + errnoText("send"));
        }
        p.pending.clear();
        p.pendingOffset = 0;
        if (p.waitingForRoom)
            watch(g, false);
        p.waitingForRoom = false;
    }

    void pump(int timeoutMs)
    {
        const int count = ::epoll_wait(m_epoll, m_events.data(), int(m_events.size()), timeoutMs);
        if (count < 0 && errno != EINTR)
            fail(errnoText("epoll_wait"));
        for (int i = 0; i < count; ++i) {
            const std::uint32_t g = m_events[i].data.u32;
            const std::uint32_t events = m_events[i].events;
            if (m_participants[g].stage == Stage::Connecting) {
                if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
                    connected(g);
                continue;
            }
            if (events & EPOLLOUT)
                flush(g);
            if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                read(g);
        }
    }

    void read(std::uint32_t g)
    {
        Participant &p = m_participants[g];
        const ssize_t n = ::recv(p.fd, m_buffer.data(), m_buffer.size(), 0);
        const auto arrived = Clock::now();
        if (n == 0)
            fail("rooms: the relay closed " + name(g) + " after " + std::to_string(m_check.received(g)) + " records");
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            fail("rooms: " + name(g) + ": " + errnoText("recv"));
        }
        RoomsCheck::Latency latency;
        latency.all = &m_latencies[g];
        latency.skip = m_skip;
        if (!p.web) {
            m_check.take(g, m_buffer.data(), std::size_t(n), arrived, latency);
            return;
        }
        WebSocketClient &socket = m_sockets[g];
        if (!socket.takeAnswering(p.fd, m_buffer.data(), std::size_t(n),
                                  [&](const char *data, std::size_t size) { m_check.take(g, data, size, arrived, latency); }))
            fail("rooms: " + name(g) + ": " + socket.failure());
        if (p.stage == Stage::Upgrading && socket.open()) {
            p.stage = Stage::Open;
            ++m_joined;
        }
    }

    std::uint32_t m_roomCount;
    std::uint32_t m_perRoom;
    std::uint32_t m_drawerCount;
    long long m_rate;
    long long m_seconds;
    long long m_warmup;
    double m_timeout;
    std::string m_prefix;
    long long m_pid;
    std::uint64_t m_perDrawer;
    std::uint64_t m_skip; // each drawer's warm-up records, not timed
    RoomsCheck::SendTimes m_sentAt;
    RoomsCheck m_check;
    std::vector<std::vector<double>> m_latencies; // per participant, microseconds
    std::uint32_t m_tcpBase = 0;
    int m_port = 0;
    int m_webPort = 0;

    std::vector<Participant> m_participants; // room * participants + index
    std::vector<WebSocketClient> m_sockets;
    std::vector<char> m_buffer;
    std::vector<epoll_event> m_events;
    int m_epoll = -1;

    std::uint32_t m_connected = 0;
    std::uint32_t m_joined = 0;
    std::uint64_t m_syncRounds = 0;
    Clock::time_point m_start, m_drawStart, m_measureStart, m_measureEnd;
    double m_relayCpuBefore = -1, m_relayCpuAfter = -1;
    double m_ownCpuBefore = 0, m_ownCpuAfter = 0;
    long long m_relayRssKib = -1;
};

} // namespace

int runRooms(const Options &options)
{
    RoomsRun run(options);
    return run.run();
}

} // namespace bench
