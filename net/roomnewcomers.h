#pragma once

#include "net/flowcontrol.h"
#include "net/roomhistory.h"
#include "net/roomseat.h"

#include <QByteArray>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

// A room's newcomers: the history's replay that a member who joins gets before the log,
// and the watch over the members still taking theirs. The room (room.h) keeps the order,
// the members and who stays; this class hands out replays and tells the room whom to cut.
//
// One replay serves every member who joins until the next record: making it costs the
// history a pass over the picture, and the seats share its bytes (QByteArray's implicit
// sharing), so a crowd that joins at once costs one replay, not one each.
//
// A newcomer whose peer takes nothing more of its replay for kIdleTime is cut off: in a
// quiet room it would never fall behind the log, and would hold its share of the picture
// in the system for as long as it stayed. The ticker runs every kReviewEvery only while a
// replay is under way, so a room nobody is joining pays nothing for the watch; a review
// walks the room's seats once. All of it on the room's thread.
class RoomNewcomers
{
public:
    using Clock = FlowControl::Clock;

    // Generous: a window that joins a room is read at once; one that has taken nothing
    // for a minute is gone or hung.
    static constexpr Clock::duration kIdleTime = std::chrono::seconds(60);
    static constexpr Clock::duration kReviewEvery = std::chrono::seconds(1);

    // Works on the room's seats. reviewDue is what the ticker calls: the room's own
    // review, which reads the room's clock and keeps its seats in place while it cuts.
    RoomNewcomers(std::vector<RoomSeat> &seats, std::function<void()> reviewDue);

    // A room with a history gives every member who joins its replay first.
    void setHistory(RoomHistory *history) { m_history = history; }
    // Every record the room relays, whole, in the room's order: the history sees it, and
    // the next newcomer gets a replay made afresh.
    void record(const char *data, std::size_t size);
    // Gives the seat of a member joining at now the history's replay, if any, and starts
    // the watch over it. true: there is a replay to deliver.
    bool seat(RoomSeat &seat, Clock::time_point now);
    // Passes to cut every newcomer idle for kIdleTime at now; cut must leave the seats
    // where they are. The ticker stops once no replay is under way.
    void review(Clock::time_point now, const std::function<void(RoomSeat &)> &cut);

private:
    std::vector<RoomSeat> &m_seats;
    RoomHistory *m_history = nullptr;
    QByteArray m_replay;
    bool m_replayCurrent = false;
    QTimer m_ticker;
};
