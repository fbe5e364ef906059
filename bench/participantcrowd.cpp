/*
 * Joins participants to a relay's rooms, lets each room's drawers send at a fixed rate and checks
 * what comes back, on one thread with nonblocking sockets. run() goes through join, draw and
 * drain, which make progress by calling pump, and then compares the orders seen within each room.
 * A participant's number, room * perRoom + index, is its place in the doors, participants and
 * sockets and its tag in both epoll sets. Send times are stored per drawer as records are drawn,
 * for the latencies taken on arrival. Whatever goes wrong ends the run through fail.
 */
#include "bench/participantcrowd.h"

#include "bench/benchsockets.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

namespace {

// One buffer of this size serves all participants, as each read is checked before the next begins.
constexpr std::size_t kReadSize = std::size_t(256) << 10;
// Events taken by one epoll_wait: the call itself takes longer the more it hands over, and
// nothing else is read meanwhile (4,096 put a drawer's own record behind a call of a
// millisecond and more), while a smaller batch only means more calls.
constexpr int kEvents = 512;
constexpr auto kSyncEvery = std::chrono::milliseconds(500);
// After the last record is sent, every participant has it within this.
constexpr double kDrainSeconds = 60;
constexpr int kUpgradeSendMs = 2000;

} // namespace

// m_check is built from m_perDrawer and m_sentAt, so these must stay declared before it. At 60
// records/s, 10 s and a warm-up of 2 s, m_perDrawer is 720.
ParticipantCrowd::ParticipantCrowd(const Plan &plan, std::vector<Door> doors)
    : m_plan(plan)
    , m_doors(std::move(doors))
    , m_perDrawer(std::uint64_t(plan.rate) * std::uint64_t(plan.seconds + plan.warmup))
    , m_sentAt(std::size_t(plan.rooms) * plan.drawers)
    , m_check(plan.rooms, plan.perRoom, plan.drawers, m_perDrawer, m_sentAt)
    , m_participants(std::size_t(plan.rooms) * plan.perRoom)
    , m_cost(plan.relayPids)
{
    // The first test keeps the unsigned subtraction in the second from wrapping. With 10 in a room
    // and 3 drawers, firstDrawer may be at most 7.
    if (m_plan.drawers > m_plan.perRoom || m_plan.firstDrawer > m_plan.perRoom - m_plan.drawers)
        fail(m_plan.mode + ": more drawers than participants in a room");
    // Room for every send time is taken now, so that no vector has to grow and copy while records
    // are being timed.
    for (auto &sent : m_sentAt)
        sent.reserve(m_perDrawer);
    bool anyWeb = false;
    for (std::uint32_t g = 0; g < m_participants.size(); ++g) {
        m_participants[g].web = !m_doors[g].upgrade.empty();
        // The records a drawer sends during the warm-up: at 60/s and 2 s, the first 120.
        m_participants[g].latency.skip = std::uint64_t(plan.rate) * std::uint64_t(plan.warmup);
        anyWeb = anyWeb || m_participants[g].web;
    }
    // A crowd that is all TCP carries no WebSocket state; read() indexes m_sockets only for web
    // participants.
    if (anyWeb)
        m_sockets.resize(m_participants.size());
    m_buffer.resize(kReadSize);
    m_events.resize(kEvents);
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_firstEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0 || m_firstEpoll < 0)
        fail(errnoText("epoll_create1"));
}

ParticipantCrowd::~ParticipantCrowd()
{
    for (const Participant &p : m_participants)
        if (p.fd >= 0)
            ::close(p.fd);
    ::close(m_epoll);
    ::close(m_firstEpoll);
}

void ParticipantCrowd::timeReads(std::uint32_t participant, std::vector<double> *all, std::vector<double> *own,
                                 bool first)
{
    RoomsCheck::Latency &latency = m_participants[participant].latency;
    latency.all = all;
    latency.own = own;
    // All ones is no drawer's index, so without own no record is taken for the participant's own.
    latency.self = own ? drawerIndex(participant) : ~std::uint32_t(0);
    // open() puts the socket into the second epoll set by this flag, so setting it after the join
    // has no effect.
    m_participants[participant].first = first;
    m_anyFirst = m_anyFirst || first;
}

void ParticipantCrowd::run()
{
    allowDescriptors(m_participants.size(), m_plan.mode + ": " + std::to_string(m_participants.size()) + " participants");
    // The timeout of the whole run counts from here, the join included.
    m_start = Clock::now();
    join();
    m_joinSeconds = secondsSince(m_start);
    note(m_plan.mode + ": " + std::to_string(m_participants.size()) + " participants in their "
         + std::to_string(m_plan.rooms) + " room(s) after " + std::to_string(m_joinSeconds) + " s, "
         + std::to_string(m_syncRounds) + " sync rounds");
    draw();
    drain();
    m_check.verifyOneOrderPerRoom();
}

std::string ParticipantCrowd::name(std::uint32_t participant) const
{
    return m_check.who(participant) + (m_participants[participant].web ? " (WebSocket" : " (TCP")
           + (draws(participant) ? ", a drawer)" : ")");
}

void ParticipantCrowd::failAt(std::uint32_t participant, const std::string &what) const
{
    fail(m_plan.mode + ": " + name(participant) + ": " + what);
}

void ParticipantCrowd::checkDeadline(const char *doing) const
{
    if (secondsSince(m_start) > m_plan.timeout)
        fail(m_plan.mode + ": the run did not finish within " + std::to_string(int(m_plan.timeout)) + " s (" + doing
             + ": " + std::to_string(m_joined) + " of " + std::to_string(m_participants.size()) + " joined, "
             + std::to_string(m_check.synced()) + " synced)");
}

void ParticipantCrowd::join()
{
    const std::uint32_t perRoom = m_plan.perRoom;
    const std::uint32_t count = size();
    // Small rooms are never split: with 30 in a room a batch is 1000 / 30 * 30 = 990. A room
    // larger than kJoinBatch joins in several batches.
    const std::uint32_t batch = perRoom <= kJoinBatch ? kJoinBatch / perRoom * perRoom : kJoinBatch;
    std::uint32_t opened = 0;
    for (std::uint32_t first = 0; first < count; first += batch) {
        const std::uint32_t batchEnd = std::min(count, first + batch);
        while (m_joined < batchEnd) {
            // m_connected counts finished TCP handshakes, so this limits those under way; upgrades
            // still waiting for an answer are not held against it.
            while (opened < batchEnd && opened - m_connected < kConnectingAtOnce)
                open(opened++);
            checkDeadline("joining");
            pump(50);
        }
        // Due at once, so the first sync round goes out without a delay.
        auto nextRound = Clock::now();
        // Participants are opened in order and none past batchEnd yet, so a plain count is enough
        // to tell that the whole batch is synced.
        while (m_check.synced() < batchEnd) {
            if (Clock::now() >= nextRound) {
                // The rooms this batch touches, the end excluded. For participants 990 to 1979 in
                // rooms of 30 that is 33 to 66; for 1000 to 1999 in a room of 4000 it is 0 to 1.
                syncRound(first / perRoom, (batchEnd - 1) / perRoom + 1);
                nextRound += kSyncEvery;
            }
            checkDeadline("syncing");
            pump(10);
        }
    }
}

// A sync record from participant 0 of each room in which someone has none yet.
void ParticipantCrowd::syncRound(std::uint32_t firstRoom, std::uint32_t endRoom)
{
    for (std::uint32_t room = firstRoom; room < endRoom; ++room) {
        bool all = true;
        // In a room split over batches, those not opened yet also count as lacking a record.
        for (std::uint32_t i = 0; i < m_plan.perRoom && all; ++i)
            all = m_check.synced(room * m_plan.perRoom + i);
        if (all)
            continue;
        char record[kRecordSize];
        // The number rises with each record sent, not once per call.
        m_check.code().encode(record, m_check.syncSender(room), m_syncRounds++);
        send(room * m_plan.perRoom, record);
    }
}

// Drawer k of the crowd (room * drawers + drawer) sends its record s as the crowd's
// record s * drawers-in-all + k, one every 1 / (rate * drawers-in-all) s.
void ParticipantCrowd::draw()
{
    // From here on pump looks at the participants that are read first.
    m_drawing = true;
    m_check.startDrawing();
    const std::uint64_t drawers = std::uint64_t(m_plan.rooms) * m_plan.drawers;
    const std::uint64_t total = drawers * m_perDrawer;
    // With 2 rooms of 3 drawers at 50 records/s, 6 drawers make 300 records/s, one every 3.33 ms.
    // Drawer 4 is drawer 1 of room 1, and its record 2 is the crowd's record 16, due after 53.3
    // ms.
    const double gap = 1.0 / (double(m_plan.rate) * double(drawers));
    const auto drawStart = Clock::now();
    // Computed from n each time, not added up, so rounding does not build up and a late pass does
    // not shift the later records.
    const auto due = [&](std::uint64_t n) {
        return drawStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(n) * gap));
    };
    const auto measureStart = drawStart + std::chrono::seconds(m_plan.warmup);
    bool measuring = false;
    char record[kRecordSize];
    std::uint64_t n = 0;
    while (n < total) {
        const auto now = Clock::now();
        if (!measuring && now >= measureStart) {
            measuring = true;
            m_cost.begin();
        }
        // Sends everything that fell due by now. As now is read once, a driver that is behind
        // still gets back to pump after a bounded number of records.
        for (; n < total && due(n) <= now; ++n) {
            const std::uint64_t k = n % drawers;
            const std::uint32_t room = std::uint32_t(k / m_plan.drawers);
            const std::uint32_t drawer = std::uint32_t(k % m_plan.drawers);
            std::vector<Clock::time_point> &sent = m_sentAt[k];
            // The count of times stored so far is this record's sequence number, so the encoding
            // has to come before the push.
            m_check.code().encode(record, m_check.sender(room, drawer), sent.size());
            // Stamped before the send, so that time spent in the pending bytes counts towards the
            // latency.
            sent.push_back(Clock::now());
            send(room * m_plan.perRoom + m_plan.firstDrawer + drawer, record);
        }
        checkDeadline("drawing");
        if (n < total) {
            const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(due(n) - Clock::now()).count();
            // Rounded up to whole milliseconds (1500 µs waits 2 ms), since rounding down would
            // spin through the last part. When already late it still polls, so reading goes on.
            pump(wait <= 0 ? 0 : int((wait + 999) / 1000));
        }
    }
    // The last records are due after the warm-up, so the measured time has begun.
    m_cost.end();
}

// Two limits apply: kDrainSeconds from the last send, and the timeout of the whole run.
void ParticipantCrowd::drain()
{
    const auto end = Clock::now();
    for (;;) {
        std::uint32_t waiting = 0, who = 0;
        std::uint64_t least = m_check.wanted();
        for (std::uint32_t g = 0; g < size(); ++g) {
            const std::uint64_t received = m_check.received(g);
            waiting += received < m_check.wanted();
            // Keeps the participant furthest behind, to name it in the failure.
            if (received < least) {
                least = received;
                who = g;
            }
        }
        if (waiting == 0)
            return;
        if (secondsSince(end) > kDrainSeconds)
            fail(m_plan.mode + ": " + std::to_string(waiting) + " participants still lack records "
                 + std::to_string(int(kDrainSeconds)) + " s after the last was sent; " + name(who) + " has "
                 + std::to_string(least) + " of " + std::to_string(m_check.wanted()));
        checkDeadline("waiting for the last records");
        pump(50);
    }
}

void ParticipantCrowd::open(std::uint32_t participant)
{
    Participant &p = m_participants[participant];
    const sockaddr_in &address = m_doors[participant].address;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        failAt(participant, errnoText("socket"));
    // EINPROGRESS is the normal answer of a nonblocking connect. One that succeeds at once takes
    // the same path, as EPOLLOUT is then reported immediately.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS)
        failAt(participant, errnoText("connect"));
    p.fd = fd;
    p.stage = Stage::Connecting;
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u32 = participant;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
        fail(errnoText("epoll_ctl"));
    // The same descriptor and tag go into the second set as well, for input only.
    event.events = EPOLLIN;
    if (p.first && ::epoll_ctl(m_firstEpoll, EPOLL_CTL_ADD, fd, &event) != 0)
        fail(errnoText("epoll_ctl"));
}

void ParticipantCrowd::connected(std::uint32_t participant)
{
    Participant &p = m_participants[participant];
    // Writability also reports a failed connect; SO_ERROR tells the two apart.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        // errnoText reports errno, and getsockopt handed the error over in a variable instead.
        errno = error;
        failAt(participant, errnoText("connect"));
    }
    ++m_connected;
    setNoDelay(p.fd);
    // EPOLLOUT has to go now: level-triggered, it would wake every pump while the socket has room.
    watch(participant, false);
    if (!p.web) {
        p.stage = Stage::Open;
        // A TCP participant has joined once connected; one by WebSocket is counted in read(),
        // after the upgrade is answered.
        ++m_joined;
        return;
    }
    std::string &request = m_doors[participant].upgrade;
    // Sent on the spot, not through pending, so a relay that does not take it can hold up the
    // whole driver for up to kUpgradeSendMs.
    if (!sendAll(p.fd, request.data(), request.size(), kUpgradeSendMs))
        failAt(participant, "the upgrade request could not be sent");
    // The swap gives the memory back, which clear() need not do; the request is not used again.
    std::string().swap(request);
    p.stage = Stage::Upgrading;
}

void ParticipantCrowd::watch(std::uint32_t participant, bool writable)
{
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | (writable ? EPOLLOUT : 0u);
    event.data.u32 = participant;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_participants[participant].fd, &event) != 0)
        fail(errnoText("epoll_ctl"));
}

// New bytes always go behind those still waiting, so the order holds even when the relay takes
// only part of a record or frame.
void ParticipantCrowd::send(std::uint32_t participant, const char *record)
{
    Participant &p = m_participants[participant];
    if (p.web) {
        char frame[WebSocketClient::kRecordFrameSize];
        WebSocketClient::recordFrame(frame, record);
        p.pending.insert(p.pending.end(), frame, frame + sizeof frame);
    } else {
        p.pending.insert(p.pending.end(), record, record + kRecordSize);
    }
    flush(participant);
}

void ParticipantCrowd::flush(std::uint32_t participant)
{
    Participant &p = m_participants[participant];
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
            // The watch is changed only when the state flips, which saves a system call for each
            // send while the socket stays full.
            if (!p.waitingForRoom)
                watch(participant, true);
            p.waitingForRoom = true;
            return;
        }
        failAt(participant, errnoText("send"));
    }
    // Sent bytes are dropped only when all are out; until then pendingOffset marks where the next
    // send starts.
    p.pending.clear();
    p.pendingOffset = 0;
    if (p.waitingForRoom)
        watch(participant, false);
    p.waitingForRoom = false;
}

void ParticipantCrowd::pump(int timeoutMs)
{
    const int count = ::epoll_wait(m_epoll, m_events.data(), int(m_events.size()), timeoutMs);
    // After a signal count is -1, so the loop below is simply skipped.
    if (count < 0 && errno != EINTR)
        fail(errnoText("epoll_wait"));
    const bool first = m_drawing && m_anyFirst;
    // The clock's epoch, long past, so the first event already triggers a look.
    auto looked = Clock::time_point();
    for (int i = 0; i < count; ++i) {
        if (first) {
            const auto now = Clock::now();
            if (now - looked >= kLookEvery) {
                readFirst();
                looked = now;
            }
        }
        handle(m_events[i].data.u32, m_events[i].events);
    }
    if (first)
        readFirst();
}

// Never waits. It takes at most 64 a look; any others stay ready in the level-triggered set for
// the next one.
void ParticipantCrowd::readFirst()
{
    epoll_event ready[64];
    const int count = ::epoll_wait(m_firstEpoll, ready, 64, 0);
    for (int i = 0; i < count; ++i)
        read(ready[i].data.u32);
}

void ParticipantCrowd::handle(std::uint32_t participant, std::uint32_t events)
{
    // Nothing is read in this pass; input that is already there is reported again by the next
    // epoll_wait.
    if (m_participants[participant].stage == Stage::Connecting) {
        if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
            connected(participant);
        return;
    }
    if (events & EPOLLOUT)
        flush(participant);
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        read(participant);
}

// One recv per event keeps a busy participant from holding up the others; epoll reports again what
// is left.
void ParticipantCrowd::read(std::uint32_t participant)
{
    Participant &p = m_participants[participant];
    const ssize_t n = ::recv(p.fd, m_buffer.data(), m_buffer.size(), 0);
    if (n == 0)
        fail(m_plan.mode + ": the relay closed " + name(participant) + " after "
             + std::to_string(m_check.received(participant)) + " records");
    if (n < 0) {
        // Finding nothing is normal here: readFirst may have emptied a socket whose event pump
        // still holds.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        failAt(participant, errnoText("recv"));
    }
    const RoomsCheck::Latency &latency = p.latency;
    // The clock is read only for timed participants, and before the check, whose own cost would
    // otherwise count as latency. All records of one read share this time.
    const auto arrived = latency.all || latency.own ? Clock::now() : Clock::time_point();
    if (!p.web) {
        m_check.take(participant, m_buffer.data(), std::size_t(n), arrived, latency);
        return;
    }
    WebSocketClient &socket = m_sockets[participant];
    if (!socket.takeAnswering(p.fd, m_buffer.data(), std::size_t(n), [&](const char *data, std::size_t size) {
            m_check.take(participant, data, size, arrived, latency);
        }))
        failAt(participant, socket.failure());
    // The change of stage lets a participant be counted as joined only once.
    if (p.stage == Stage::Upgrading && socket.open()) {
        p.stage = Stage::Open;
        ++m_joined;
    }
}

} // namespace bench
