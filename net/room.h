#pragma once

#include "net/flowcontrol.h"
#include "net/recordlog.h"
#include "net/roomcounters.h"
#include "net/roomfanout.h"
#include "net/roomhistory.h"
#include "net/roommember.h"
#include "net/roomnewcomers.h"
#include "net/roomseat.h"
#include "net/roomsequencer.h"
#include "net/turnshare.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

// One room: the one order of records, the shared log, every member's cursor in it, and
// the members' replays. Its flow control (see flowcontrol.h) decides how fast members may
// send and who is cut off; the room tells it where each member is and acts on it. Its
// fan-out (roomfanout.h) writes the members in delivery passes: the members that drew
// first, and a long pass yields to new input through the input poll (setInputPoll()).
//
// The room's thread writes the log and decides everything. Given send threads, a crowded
// room's sends of one pass run side by side on a SendPool (see writesOnAnyThread()), the
// room's thread waiting for them, so the log does not change under them.
//
// The rooms of a thread share its poll loop: in each turn of it a room reads and writes
// its share (turnshare.h), and one that has used it goes on in the next turn, after the
// rooms that did not, so that a room flooded by its senders keeps the others' records
// waiting one share's work at most. While rooms contend, its writes, a delivery pass's or
// its readers' catching up, stop for input every RoomFanout::kYieldBytes, so that a
// record another room reads meanwhile is delivered within a fraction of that work.
//
// Its newcomers (roomnewcomers.h) get the history's replay first, and one whose peer
// takes nothing more of it for kIdleNewcomerTime is cut off too.
class Room : public QObject
{
    Q_OBJECT
public:
    using Clock = FlowControl::Clock;
    using Counters = RoomCounters;

    static constexpr Clock::duration kIdleNewcomerTime = RoomNewcomers::kIdleTime;
    static constexpr Clock::duration kNewcomerReview = RoomNewcomers::kReviewEvery;
    static constexpr std::size_t kSpreadFrom = RoomFanout::kSpreadFrom;

    explicit Room(QObject *parent = nullptr);
    ~Room() override;

    // A room with a history gives every member who joins its replay first.
    void setHistory(RoomHistory *history) { m_newcomers.setHistory(history); }
    // How many threads send a crowded room's deliveries, the room's own included; 1, the
    // default, keeps them all on the room's thread.
    void setSendThreads(unsigned threads) { m_fanout.setSendThreads(threads); }
    // What a long delivery pass calls, on the room's thread, to take the input that is
    // ready now: whoever owns the members' sockets reads them as for a notification and
    // publishes here (the pass is a batch: nothing is delivered from inside it), and
    // joins nobody. The members that published are written at once, before the pass
    // carries on. nullptr, the default: a pass never stops for input.
    void setInputPoll(std::function<void()> poll) { m_fanout.setInputPoll(std::move(poll)); }
    // Where the room reads the time; the steady clock unless a test drives it.
    void setClock(std::function<Clock::time_point()> now) { m_now = std::move(now); }
    // Cuts off newcomers idle for kIdleNewcomerTime. The room's own timer calls it every
    // kNewcomerReview while a replay is under way; whoever drives the clock may too.
    void reviewNewcomers();

    // Joins at the end of the log: a member gets the history's replay, if any, then every
    // record published from now on.
    void join(RoomMember &member);
    // The one way out of the room. The room never calls a member that has left.
    void leave(RoomMember &member);

    // How many bytes the member from may send now. 0 holds it: its owner stops watching
    // its input until the room calls from.resumeInput(). Within a turn of the poll loop it
    // is bounded by what is left of the room's share, a record at least.
    std::size_t inputAllowance(RoomMember &from);
    // The poll loop's turn numbered turn reads for the room, shared by rooms that contend
    // for the loop or not: whether the room may still read or write in it. One that may
    // not goes on in the next turn, nobody held.
    bool entersTurn(quint64 turn, bool shared)
    {
        m_share.enter(turn, m_memberCount, shared);
        return !m_share.used();
    }
    // Whether the room used its share in the last turn it entered before turn: the loop
    // serves the other rooms' events before its own in turn.
    bool usedItsShareBefore(quint64 turn) const { return m_share.usedBefore(turn); }
    // Appends whole records and delivers them, at the end of the current batch if one
    // is open, to from first. from, when given, is charged for them, and with a sequencer
    // set they go to the sequencer instead of the log. A muted from's are charged and
    // dropped (RoomMember::muted()). Only the room clears: a clear record from a member
    // is dropped and counted (forgedClears), the rest of what it sent goes on.
    void publish(const char *data, std::size_t size, RoomMember *from = nullptr);
    // Starts the room afresh: publishes the clear record as the room itself, so that
    // every member gets it in the room's order, and the history starts again from it.
    // With a sequencer it goes through the shared order like every record, and clears
    // here when it comes back.
    void clear();
    // nullptr: the room keeps its own order again.
    void setSequencer(RoomSequencer *sequencer) { m_sequencer = sequencer; }
    // The sequencer can take input again: members it held back may send.
    void resumeInput() { resumeHeldInput(); }
    // The member that waited can take more.
    void writable(RoomMember &member);
    // While rooms contend: calls the input poll if the room has written
    // RoomFanout::kYieldBytes since it last did, as its readers caught up, so that
    // another room's record is not kept waiting until all of them have. The poll loop
    // calls it after each handler of the room, never from inside one.
    void lookIfDue()
    {
        if (m_share.shared())
            m_fanout.lookIfDue();
    }
    // The member sends no more: it gets every record published up to now, then is
    // dismissed.
    void finish(RoomMember &member);

    // Deliveries wait while a batch is open, so that all records read in one batch of
    // notifications reach each member with one write.
    class Batch
    {
    public:
        explicit Batch(Room &room);
        ~Batch();
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;
        Room &room() const { return m_room; }

    private:
        Room &m_room;
    };

    // What a source that publishes without being a member paces its reads by.
    const FlowControl &flow() const { return m_flow; }
    const Counters &counters() const { return m_counters; }
    quint64 backlog(const RoomMember &member) const;
    // Members in the room now: joined and not yet left.
    std::size_t memberCount() const { return m_memberCount; }

signals:
    // A member joined or left: memberCount() changed.
    void membersChanged();

private:
    // publish() after the flow control's charge: into the order, or to the sequencer.
    void take(const char *data, std::size_t size, RoomMember *from);
    RoomSeat *seatOf(const RoomMember &member);
    const RoomSeat *seatOf(const RoomMember &member) const;
    quint64 endFor(const RoomSeat &seat) const { return seat.endFor(m_log.end()); }
    // Delivers now, or at the end of the batch that is open.
    void flushOrDefer();
    // Delivers in a later pass of the event loop: a delivery may be running now.
    void scheduleFlush();
    void flush();
    // Seats of members that left go; the log forgets what every member has taken.
    void compact();
    void review(Clock::time_point now);
    // The flow control changed its state.
    void flowChanged(FlowControl::State was);
    void resumeHeldInput();
    void tick();
    // The one way a member is cut off, counted.
    void cut(RoomSeat &seat);

    RecordLog m_log;
    RoomSequencer *m_sequencer = nullptr;
    std::vector<RoomSeat> m_seats;
    int m_batchDepth = 0;
    // Deliveries are due; a flush is queued in the event loop.
    bool m_flushPending = false;
    bool m_flushQueued = false;
    FlowControl m_flow;
    Counters m_counters;
    TurnShare m_share;
    RoomFanout m_fanout{m_seats, m_log, m_counters};
    RoomNewcomers m_newcomers{m_seats, [this] { reviewNewcomers(); }};
    // Renews the flow control's light window while the room does not flow freely.
    QTimer m_ticker;
    std::function<Clock::time_point()> m_now = [] { return Clock::now(); };
    std::size_t m_memberCount = 0;
};
