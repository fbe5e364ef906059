/*
 * Joining hands a seat the cached replay and starts the ticker; each relayed record marks that
 * cache stale. The ticker drives the review, which stops it once no seat has replay left to write.
 */
#include "net/roomnewcomers.h"

#include <algorithm>

RoomNewcomers::RoomNewcomers(std::vector<RoomSeat> &seats, std::function<void()> reviewDue)
    : m_seats(seats)
{
    m_ticker.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(kReviewEvery));
    QObject::connect(&m_ticker, &QTimer::timeout, &m_ticker, std::move(reviewDue));
}

void RoomNewcomers::record(const char *data, std::size_t size)
{
    if (!m_history)
        return;
    m_history->record(data, size);
    m_replayCurrent = false;
}

bool RoomNewcomers::seat(RoomSeat &seat, Clock::time_point now)
{
    seat.replayProgress = now;
    if (!m_history)
        return false;
    if (!m_replayCurrent) {
        m_replay = m_history->replay();
        m_replayCurrent = true;
    }
    seat.replay = m_replay;
    if (seat.replay.isEmpty())
        return false;
    m_ticker.start();
    return true;
}

void RoomNewcomers::review(Clock::time_point now, const std::function<void(RoomSeat &)> &cut)
{
    bool replaying = false;
    for (RoomSeat &seat : m_seats) {
        if (seat.dismissed || seat.replayLeft() == 0)
            continue;
        // Bytes still queued do not count as read: 5000 written with 1200 queued gives 3800. The
        // min keeps the unsigned difference from wrapping when more is queued than was replayed.
        const std::size_t reached = seat.replayed - std::min(seat.replayed, seat.member->queued());
        if (reached > seat.replayReached) {
            seat.replayReached = reached;
            seat.replayProgress = now;
        } else if (now - seat.replayProgress >= kIdleTime) {
            cut(seat);
            // A seat just cut must not keep the ticker running.
            continue;
        }
        replaying = true;
    }
    if (!replaying)
        m_ticker.stop();
}
