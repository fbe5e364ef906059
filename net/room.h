#pragma once

#include "net/flowcontrol.h"
#include "net/recordlog.h"
#include "net/sendpool.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

// What a room needs of a participant, whatever carries it: a TCP connection, a
// browser's WebSocket, a bridge to other relays.
class RoomMember
{
public:
    virtual ~RoomMember() = default;

    // Takes what it can of data now, without waiting; returns the bytes taken. A member
    // whose peer will never take more takes everything.
    virtual std::size_t write(const char *data, std::size_t size) = 0;
    // on: bytes are waiting; call Room::writable() once more can be taken.
    virtual void waitWritable(bool on) = 0;
    // The room held this member's input back (inputAllowance() said 0) and now takes it again.
    virtual void resumeInput() = 0;
    // The room is done with this member: it fell too far behind, or it has everything it
    // waited for. Close it; its owner calls Room::leave() afterwards.
    virtual void dismiss() = 0;
    // The room gives up on this member because its peer does not read: nothing it was
    // handed need reach the peer any more, so it may be closed abortively.
    virtual void cutOff() { dismiss(); }
    // Bytes taken that have not reached the peer yet, so that the room judges a member by
    // what its peer reads, not by the bursts in which its buffers take more.
    virtual std::size_t queued() const { return 0; }
    // write() may run on another thread while the room's thread waits for it: it touches
    // nothing but this member's own transport. Such members' sends are spread over the
    // machine's cores in a crowded room.
    virtual bool writesOnAnyThread() const { return false; }

private:
    friend class Room;
    // Where the room keeps this member, so that finding it costs nothing per record.
    std::size_t m_seat = kNoSeat;
    static constexpr std::size_t kNoSeat = ~std::size_t(0);
};

// What a room remembers of its past, so that a member who joins late sees the picture.
class RoomHistory
{
public:
    virtual ~RoomHistory() = default;
    // Every record the room relays, whole, in the room's order.
    virtual void record(const char *data, std::size_t size) = 0;
    // Records that redraw what has been relayed so far.
    virtual QByteArray replay() const = 0;
};

// Keeps a room's order somewhere else, shared with other relays: the room hands it what
// its members send instead of appending it, and it publishes, without a member, what
// comes back in the shared order.
class RoomSequencer
{
public:
    virtual ~RoomSequencer() = default;
    // Whole records from the room's members, in the order the room took them.
    virtual void submit(const char *data, std::size_t size) = 0;
    // Bytes it can take now; at 0 the room holds its members' input until
    // Room::resumeInput().
    virtual std::size_t capacity() const = 0;
};

// One room: the one order of records, the shared log, every member's cursor in it, and
// the members' replays. Its flow control (see flowcontrol.h) decides how fast members may
// send and who is cut off; the room tells it where each member is and acts on it.
//
// The room's thread writes the log and decides everything. Given send threads, a crowded
// room's sends of one delivery run side by side on a SendPool (see writesOnAnyThread()),
// the room's thread waiting for them, so the log does not change under them.
//
// A newcomer whose peer takes nothing more of its replay for kIdleNewcomerTime is cut
// off too: in a quiet room it would never fall behind, and would hold its share of the
// picture in the system for as long as it stayed.
class Room : public QObject
{
    Q_OBJECT
public:
    using Clock = FlowControl::Clock;

    // Generous: a window that joins a room is read at once; one that has taken nothing
    // for a minute is gone or hung.
    static constexpr Clock::duration kIdleNewcomerTime = std::chrono::seconds(60);
    static constexpr Clock::duration kNewcomerReview = std::chrono::seconds(1);
    // A delivery to fewer members than this runs on the room's thread alone: a send
    // costs a few microseconds on loopback and more on a network, waking the pool's
    // threads some tens, so from here on spreading wins.
    static constexpr std::size_t kSpreadFrom = 64;

    explicit Room(QObject *parent = nullptr);
    ~Room() override;

    // A room with a history gives every member who joins its replay first.
    void setHistory(RoomHistory *history) { m_history = history; }
    // How many threads send a crowded room's deliveries, the room's own included; 1, the
    // default, keeps them all on the room's thread.
    void setSendThreads(unsigned threads);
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

    // How many bytes from may send now. 0 holds it: its owner stops watching its input
    // until the room calls from.resumeInput().
    std::size_t inputAllowance(RoomMember &from);
    // Appends whole records and delivers them, at the end of the current batch if one
    // is open. from, when given, is charged for them, and with a sequencer set they go to
    // the sequencer instead of the log.
    void publish(const char *data, std::size_t size, RoomMember *from = nullptr);
    // nullptr: the room keeps its own order again.
    void setSequencer(RoomSequencer *sequencer) { m_sequencer = sequencer; }
    // The sequencer can take input again: members it held back may send.
    void resumeInput() { resumeHeldInput(); }
    // The member that waited can take more.
    void writable(RoomMember &member);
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

    private:
        Room &m_room;
    };

    // What a source that publishes without being a member paces its reads by.
    const FlowControl &flow() const { return m_flow; }
    // Totals since the room opened, for whoever watches the relay.
    struct Counters
    {
        quint64 bytesIn = 0;  // published
        quint64 bytesOut = 0; // taken by members, each member's share counted
        quint64 bytesReplayed = 0; // of the history's replay, taken by members who joined
        quint64 holds = 0;    // times the room began to hold its senders back
        quint64 cutOffs = 0;  // members dismissed for falling kMaxBacklog behind
    };
    const Counters &counters() const { return m_counters; }
    quint64 backlog(const RoomMember &member) const;
    // Members in the room now: joined and not yet left.
    std::size_t memberCount() const { return m_memberCount; }

signals:
    // A member joined or left: memberCount() changed.
    void membersChanged();

private:
    struct Seat
    {
        RoomMember *member = nullptr;
        // The replay it gets before the log, and how much of it has gone.
        QByteArray replay;
        std::size_t replayed = 0;
        quint64 cursor = 0;
        // Delivery ends here once the member has finished sending.
        quint64 finishAt = ~quint64(0);
        bool waitingWritable = false;
        bool dismissed = false;
        bool inputHeld = false;
        FlowControl::Pace pace;
        // How much of its replay its peer has taken, and when that last grew.
        std::size_t replayReached = 0;
        Clock::time_point replayProgress;
    };

    // What one delivery's writes took: of the replay, then of the log.
    struct Sent
    {
        std::size_t replay = 0;
        std::size_t log = 0;
    };

    Seat *seatOf(const RoomMember &member);
    const Seat *seatOf(const RoomMember &member) const;
    quint64 endFor(const Seat &seat) const;
    void deliver(Seat &seat, Clock::time_point now);
    // A delivery's writes: they touch only the member and read the log, so that several
    // members' may run at once.
    Sent writeOut(const Seat &seat) const;
    // The rest of a delivery, on the room's thread: the seat and the flow control learn
    // what went.
    void settle(Seat &seat, Sent sent, Clock::time_point now);
    // Delivers to every member that is not waiting to be told it can take more.
    void deliverAll(Clock::time_point now);
    // Delivers now, or at the end of the batch that is open.
    void flushOrDefer();
    // Delivers in a later pass of the event loop: a delivery may be running now.
    void scheduleFlush();
    void flush();
    static quint64 delivered(const Seat &seat);
    void review(Clock::time_point now);
    // The flow control changed its state.
    void flowChanged(FlowControl::State was);
    void resumeHeldInput();
    void tick();
    enum class Parting { InOrder, Cut };
    void dismiss(Seat &seat, Parting parting = Parting::InOrder);

    RecordLog m_log;
    RoomHistory *m_history = nullptr;
    // One replay serves every member who joins until the next record.
    QByteArray m_replay;
    bool m_replayCurrent = false;
    RoomSequencer *m_sequencer = nullptr;
    std::vector<Seat> m_seats;
    int m_batchDepth = 0;
    bool m_flushPending = false;
    FlowControl m_flow;
    std::unique_ptr<SendPool> m_sendPool;
    // Seats whose sends are spread in this delivery, and what each took; kept between
    // deliveries so that a crowded room allocates nothing per delivery.
    std::vector<std::size_t> m_spread;
    std::vector<Sent> m_sent;
    // Renews the flow control's light window while the room does not flow freely.
    QTimer m_ticker;
    QTimer m_newcomerTicker;
    std::function<Clock::time_point()> m_now = [] { return Clock::now(); };
    Counters m_counters;
    std::size_t m_memberCount = 0;
};
