#pragma once

#include "net/recordlog.h"
#include "net/roomcounters.h"
#include "net/roomseat.h"
#include "net/sendpool.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

// A room's delivery pass: every member that can take more is written what waits for it,
// from its own cursor in the one log, with one write each. The room (room.h) keeps the
// order and the members and decides who stays; this class only writes and learns what
// each member took (its cursor, its pace, whether it must wait to be writable).
//
// The drawer first. The person who drags sees a dot only once the relay has sent the
// record back, so the members that published in the batch a pass carries are written
// first, then everyone else in the seats' order. Only the order of the writes changes:
// each member still reads the one order from its cursor. A drawer is promoted only if
// the pass would write it at all: one that waits to be told it is writable, or that has
// been dismissed, waits as before.
//
// A long pass yields to new input. A pass over ten thousand members takes some 100 ms on
// loopback, and a drawer's next record arrives meanwhile; so every kYieldEvery members
// the pass calls the input poll (setInputPoll()), which reads what is ready and publishes
// it through the room, as a batch of notifications would, and writes the members that
// published at once. Members not yet reached get the new records in the same write as
// the rest; those passed get them in the room's next pass. A long pass looks once before
// its first write too: what came while the pass before it ended (the room's review, the
// log's compaction) and the event loop turned would otherwise wait for the first yield.
// A pass looks kMaxYields times at most, so input cannot keep it from its end, and what
// the poll reads is paced by the flow control as any read is.
//
// A pass that writes many bytes yields too, while rooms contend for the loop: a flooded
// room's pass to fifty members writes a megabyte, a millisecond or more during which
// another room's record would wait, so every kYieldBytes written (the pass's, or its
// readers' catching up, lookIfDue()) it looks for input as well. Then the input of
// another room is read, published and delivered there at once, and the writes go on.
// A room alone on the loop does not look by bytes: nobody else waits for it.
//
// Send threads (setSendThreads()): in a room of kSpreadFrom or more, the writes of members
// that write on any thread run side by side on a SendPool, kYieldEvery per thread at a
// time, the room's thread waiting; the log changes only between these slices, on the
// room's thread, so the threads share nothing but what they read. Drawers and yields are
// always the room's thread's. Costs a few words per member, kept between passes so that
// a crowded room allocates nothing per pass.
class RoomFanout
{
public:
    using Clock = FlowControl::Clock;

    // A pass to fewer members than this runs on the room's thread alone: a send costs a
    // few microseconds on loopback and more on a network, waking the pool's threads some
    // tens, so from here on spreading wins.
    static constexpr std::size_t kSpreadFrom = 64;
    // Members written between two looks for input: at some 10 µs a send on loopback, a
    // drawer's record waits 0.7 ms at most for the pass to read it (at 128 it was 1.3 ms,
    // 2.4 ms at the 99th percentile, more than the 2 ms a drawer's own dot may take),
    // while a look that finds nothing costs one system call, under 1 % of the sends.
    static constexpr std::size_t kYieldEvery = 64;
    // Looks for input in one pass at most: 16,000 members' worth, past which a pass ends
    // without being lengthened by what keeps arriving.
    static constexpr unsigned kMaxYields = 256;
    // Bytes written between two looks for input while rooms contend: a tenth of a
    // millisecond of sends on loopback, against one system call that finds nothing.
    static constexpr std::size_t kYieldBytes = std::size_t(128) << 10;

    // Works on the room's seats and log, and counts what members took into counters.
    RoomFanout(std::vector<RoomSeat> &seats, const RecordLog &log, RoomCounters &counters);

    // How many threads send, the room's own included; 1 keeps them all on the room's.
    void setSendThreads(unsigned threads);
    // Called on the room's thread in the middle of a long pass: reads what input is ready
    // now and publishes it in the room, without delivering (the pass is a batch). It must
    // not join members. nullptr: a pass never yields.
    void setInputPoll(std::function<void()> poll) { m_poll = std::move(poll); }

    // The member in seat published in the batch that the next pass (or the pass under way,
    // at its next yield) carries.
    void drew(std::size_t seat);
    // The seats moved up after members left.
    void seatsMoved();

    // Writes to one member and settles what it took.
    void deliver(RoomSeat &seat, Clock::time_point now);
    // One pass: the drawers, then every other member that is due, yielding on the way;
    // every kYieldBytes written too when the room contends for its loop.
    void deliverAll(Clock::time_point now, bool contended = false);
    // Looks for input if kYieldBytes have been written since the last look: for the
    // writes of members that catch up between passes.
    void lookIfDue();

private:
    // What one delivery's writes took: of the replay, then of the log.
    struct Sent
    {
        std::size_t replay = 0;
        std::size_t log = 0;
    };

    // A delivery's writes: they touch only the member and read the log, so that several
    // members' may run at once.
    Sent writeOut(const RoomSeat &seat) const;
    // The rest of a delivery, on the room's thread: the seat and its pace learn what went.
    void settle(RoomSeat &seat, Sent sent, Clock::time_point now);
    void deliverDrawers(Clock::time_point now);
    // Calls the input poll, once at a time.
    void look();
    // m_order[first, first + count), on the room's thread or spread; on the room's
    // thread alone, it stops once byteLimit bytes have gone since the last look (0: no
    // limit). Returns how many of the order it went through.
    std::size_t deliverSlice(std::size_t first, std::size_t count, bool spread, std::size_t byteLimit,
                             Clock::time_point now);
    void spreadSlice(std::size_t first, std::size_t count, Clock::time_point now);

    std::vector<RoomSeat> &m_seats;
    const RecordLog &m_log;
    RoomCounters &m_counters;
    std::unique_ptr<SendPool> m_sendPool;
    std::function<void()> m_poll;
    // Bytes written since the input poll was last called, and whether it runs now.
    std::size_t m_sinceLook = 0;
    bool m_looking = false;
    // Seats that published since the last pass or yield, in the order they first did.
    std::vector<std::size_t> m_drawers;
    std::vector<std::size_t> m_writing;
    // The pass's order after the drawers; the seats spread in a slice, and what each took.
    std::vector<std::size_t> m_order;
    std::vector<std::size_t> m_spread;
    std::vector<Sent> m_sent;
};
