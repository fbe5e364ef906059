#pragma once

#include "recordlog.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstddef>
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

private:
    friend class Room;
    // Where the room keeps this member, so that finding it costs nothing per record.
    std::size_t m_seat = kNoSeat;
    static constexpr std::size_t kNoSeat = ~std::size_t(0);
};

// One room: the one order of records, the shared log, every member's cursor in it, and
// the flow control that keeps memory bounded without cutting readers that keep reading.
//
// Every member reads the same log from its own cursor. When a member that keeps up falls
// more than kHoldBacklog behind, the room stops taking input (TCP then slows the senders)
// until every member that keeps up is back under kReleaseBacklog. A member that does not
// keep up (it took nothing for kStallTime, or less than kMinDrain in a kRateWindow with
// bytes waiting throughout) never holds the room, and is dismissed once kMaxBacklog
// behind. While the room holds, each member may still send kLightAllowance per
// kLightWindow, within kLightBudget for all of them, so that a person drawing is not kept
// waiting behind a flood.
class Room : public QObject
{
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kHoldBacklog = std::size_t(2) << 20;
    static constexpr std::size_t kReleaseBacklog = std::size_t(1) << 20;
    static constexpr Clock::duration kStallTime = std::chrono::milliseconds(200);
    static constexpr Clock::duration kRateWindow = std::chrono::seconds(1);
    static constexpr std::size_t kMinDrain = std::size_t(256) << 10;
    static constexpr Clock::duration kLightWindow = std::chrono::milliseconds(50);
    static constexpr std::size_t kLightAllowance = 1024;
    static constexpr std::size_t kLightBudget = std::size_t(16) << 10;

    explicit Room(QObject *parent = nullptr);
    ~Room() override;

    // Joins at the end of the log: a member gets every record published from now on.
    void join(RoomMember &member);
    // The one way out of the room. The room never calls a member that has left.
    void leave(RoomMember &member);

    // How many bytes from may send now. 0 holds it: its owner stops watching its input
    // until the room calls from.resumeInput().
    std::size_t inputAllowance(RoomMember &from);
    // Appends whole records and delivers them, at the end of the current batch if one
    // is open. from, when given, is charged for them.
    void publish(const char *data, std::size_t size, RoomMember *from = nullptr);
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

    // Totals since the room opened, for whoever watches the relay.
    struct Counters
    {
        quint64 bytesIn = 0;  // published
        quint64 bytesOut = 0; // taken by members, each member's share counted
        quint64 holds = 0;    // times the room began to hold its senders back
        quint64 cutOffs = 0;  // members dismissed for falling kMaxBacklog behind
    };
    const Counters &counters() const { return m_counters; }

    bool holding() const { return m_holding; }
    quint64 backlog(const RoomMember &member) const;
    std::size_t memberCount() const { return m_seats.size(); }

private:
    struct Seat
    {
        RoomMember *member = nullptr;
        quint64 cursor = 0;
        // Delivery ends here once the member has finished sending.
        quint64 finishAt = ~quint64(0);
        bool waitingWritable = false;
        bool dismissed = false;
        bool inputHeld = false;
        // Keeping up: the last time it took bytes or had nothing waiting, and how far it
        // got since the start of its rate window.
        Clock::time_point lastProgress;
        Clock::time_point rateStart;
        quint64 rateCursor = 0;
        bool slow = false;
        // Input taken while the room holds, in the current light window.
        std::size_t lightTaken = 0;
    };

    Seat *seatOf(const RoomMember &member);
    const Seat *seatOf(const RoomMember &member) const;
    quint64 endFor(const Seat &seat) const;
    void deliver(Seat &seat, Clock::time_point now);
    void flush();
    bool keepsUp(Seat &seat, Clock::time_point now);
    void review(Clock::time_point now);
    void startHolding();
    void stopHolding();
    void holdInput(Seat &seat);
    void resumeHeldInput();
    void tick();
    void dismiss(Seat &seat);

    RecordLog m_log;
    std::vector<Seat> m_seats;
    int m_batchDepth = 0;
    bool m_flushPending = false;
    bool m_holding = false;
    // Past this log position some member that keeps up is kHoldBacklog behind.
    quint64 m_holdLine = ~quint64(0);
    std::size_t m_lightTaken = 0;
    QTimer m_ticker;
    Counters m_counters;
};
