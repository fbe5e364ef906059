#pragma once

// A crowd of participants in rooms of equal size on one thread and one epoll set: the
// driver of many participants that rooms.cpp (a building of rooms) and scale.cpp (a room
// of many) run, each with its own doors and figures. It connects them in order, by TCP or
// WebSocket as their doors say, in batches that a relay's accept queue holds (an overflow
// costs a connection seconds of retries); a batch ends once each of its participants has
// a sync record from its room's participant 0, which shows the relay has it in the room.
// Then each room's drawers draw rate records/s for warmup + seconds, all the crowd's
// drawers taking turns within each period, as people drawing at once do not send in step;
// what a relay does not take at once waits in order. RoomsCheck (roomscheck.h) checks
// every record read: one lost, doubled, reordered or from another room fails the run, and
// so do participants of a room that saw different orders. Costs a descriptor and under a
// hundred bytes a participant, a send time a record drawn, and a check per record read.

#include "bench/benchkit.h"
#include "bench/processprobe.h"
#include "bench/roomscheck.h"
#include "bench/websocketclient.h"

#include <cstdint>
#include <string>
#include <sys/epoll.h>
#include <vector>

#include <netinet/in.h>

namespace bench {

class ParticipantCrowd
{
public:
    struct Plan
    {
        std::string mode;               // heads its messages: the loadgen mode
        std::uint32_t rooms = 1;
        std::uint32_t perRoom = 1;
        std::uint32_t drawers = 1;      // per room
        std::uint32_t firstDrawer = 0;  // a room's drawers are its participants from this one on
        long long rate = 1;             // records/s per drawer
        long long seconds = 1;          // measured, after the warm-up
        long long warmup = 0;
        double timeout = 0;             // the whole run, in seconds
        std::vector<long long> relayPids; // whose CPU and memory count as the relay's
    };

    // Where a participant connects, and for one that comes by WebSocket the upgrade
    // request it sends once connected (empty: plain TCP).
    struct Door
    {
        sockaddr_in address{};
        std::string upgrade;
    };

    // doors: one a participant, room * perRoom + index.
    ParticipantCrowd(const Plan &plan, std::vector<Door> doors);
    ~ParticipantCrowd();
    ParticipantCrowd(const ParticipantCrowd &) = delete;
    ParticipantCrowd &operator=(const ParticipantCrowd &) = delete;

    std::uint32_t size() const { return std::uint32_t(m_participants.size()); }
    bool web(std::uint32_t participant) const { return m_participants[participant].web; }
    bool draws(std::uint32_t participant) const { return drawerIndex(participant) < m_plan.drawers; }
    const RoomsCheck &check() const { return m_check; }

    // Before run(): times participant's reads, every drawn record into all, those it drew
    // itself into own; either may be null. With first, its reads come before the others'
    // while drawing, and again every kLookEvery of reading, so that its latency is not
    // that of reading thousands of others in a batch.
    void timeReads(std::uint32_t participant, std::vector<double> *all, std::vector<double> *own, bool first);

    // Joins, draws, waits for every record and checks each room's order; fails the run
    // on anything wrong.
    void run();

    // Figures of the run: the join, and what the relay and the driver spent while the
    // measured seconds were drawn.
    double joinSeconds() const { return m_joinSeconds; }
    const SpanCost &cost() const { return m_cost; }

private:
    // The driver's time between two looks at the participants read first. Counted in
    // time, not events: a read and its check take some 5 µs while the driver keeps up,
    // but a participant it has fallen behind on holds a few passes of records, and 16
    // such reads kept a drawer's own record waiting 3 to 5 ms, more than the relay took
    // to send it back. A look costs one epoll_wait, a clock read per event.
    static constexpr std::chrono::microseconds kLookEvery{100};
    // Participants joining in one batch, and handshakes at once: far below a relay's
    // accept queue (SOMAXCONN, 4,096 here).
    static constexpr std::uint32_t kJoinBatch = 1000;
    static constexpr std::uint32_t kConnectingAtOnce = 128;

    enum class Stage : std::uint8_t { Closed, Connecting, Upgrading, Open };

    struct Participant
    {
        int fd = -1;
        Stage stage = Stage::Closed;
        bool web = false;
        bool waitingForRoom = false; // watched for EPOLLOUT
        bool first = false;          // in the set read first while drawing
        std::size_t pendingOffset = 0;
        std::vector<char> pending; // bytes the relay has not taken yet
        RoomsCheck::Latency latency;
    };

    std::uint32_t drawerIndex(std::uint32_t participant) const
    {
        return participant % m_plan.perRoom - m_plan.firstDrawer; // wraps past drawers when it does not draw
    }
    std::string name(std::uint32_t participant) const;
    [[noreturn]] void failAt(std::uint32_t participant, const std::string &what) const;
    void checkDeadline(const char *doing) const;

    void join();
    void syncRound(std::uint32_t firstRoom, std::uint32_t endRoom);
    void draw();
    void drain();

    void open(std::uint32_t participant);
    void connected(std::uint32_t participant);
    void watch(std::uint32_t participant, bool writable);
    void send(std::uint32_t participant, const char *record);
    void flush(std::uint32_t participant);
    void pump(int timeoutMs);
    void readFirst();
    void handle(std::uint32_t participant, std::uint32_t events);
    void read(std::uint32_t participant);

    Plan m_plan;
    std::vector<Door> m_doors;
    std::uint64_t m_perDrawer;
    RoomsCheck::SendTimes m_sentAt; // per drawer of the crowd, room * drawers + drawer
    RoomsCheck m_check;

    std::vector<Participant> m_participants;
    std::vector<WebSocketClient> m_sockets; // one a participant; only web ones use theirs
    std::vector<char> m_buffer;
    std::vector<epoll_event> m_events;
    int m_epoll = -1;
    int m_firstEpoll = -1;

    bool m_anyFirst = false;
    bool m_drawing = false;
    std::uint32_t m_connected = 0;
    std::uint32_t m_joined = 0;
    std::uint64_t m_syncRounds = 0;
    Clock::time_point m_start;
    double m_joinSeconds = 0;
    SpanCost m_cost;
};

} // namespace bench
