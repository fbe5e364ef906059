#include "net/roomfanout.h"

#include <algorithm>

RoomFanout::RoomFanout(std::vector<RoomSeat> &seats, const RecordLog &log, RoomCounters &counters)
    : m_seats(seats)
    , m_log(log)
    , m_counters(counters)
{
}

void RoomFanout::setSendThreads(unsigned threads)
{
    m_sendPool = threads > 1 ? std::make_unique<SendPool>(threads - 1) : nullptr;
}

void RoomFanout::drew(std::size_t seat)
{
    if (m_seats[seat].drew)
        return;
    m_seats[seat].drew = true;
    m_drawers.push_back(seat);
}

void RoomFanout::seatsMoved()
{
    if (m_drawers.empty())
        return;
    m_drawers.clear();
    for (std::size_t i = 0; i < m_seats.size(); ++i) {
        if (m_seats[i].drew)
            m_drawers.push_back(i);
    }
}

void RoomFanout::deliver(RoomSeat &seat, Clock::time_point now)
{
    settle(seat, writeOut(seat), now);
}

RoomFanout::Sent RoomFanout::writeOut(const RoomSeat &seat) const
{
    Sent sent;
    const std::size_t left = seat.replayLeft();
    if (left > 0) {
        sent.replay = seat.member->write(seat.replay.constData() + seat.replayed, left);
        if (sent.replay < left)
            return sent;
    }
    const quint64 end = seat.endFor(m_log.end());
    if (seat.cursor < end)
        sent.log = seat.member->write(m_log.at(seat.cursor), std::size_t(end - seat.cursor));
    return sent;
}

void RoomFanout::settle(RoomSeat &seat, Sent sent, Clock::time_point now)
{
    m_sinceLook += sent.replay + sent.log;
    if (seat.replayLeft() > 0) {
        const std::size_t left = seat.replayLeft();
        seat.replayed += sent.replay;
        m_counters.bytesReplayed += sent.replay;
        if (sent.replay > 0)
            FlowControl::progressed(seat.pace, now);
        if (sent.replay < left) {
            seat.waitWritable(true);
            return;
        }
        seat.replay = QByteArray();
        seat.replayed = 0;
    }
    if (sent.log > 0) {
        m_counters.bytesOut += sent.log;
        seat.cursor += sent.log;
        FlowControl::progressed(seat.pace, now);
    }
    if (seat.cursor >= seat.finishAt) {
        seat.part(RoomSeat::Parting::InOrder);
        return;
    }
    const bool waiting = seat.cursor < seat.endFor(m_log.end());
    if (!waiting)
        FlowControl::caughtUp(seat.pace, now);
    seat.waitWritable(waiting);
}

void RoomFanout::deliverDrawers(Clock::time_point now)
{
    // Taken apart first: nothing a write calls may add to the list being written.
    m_writing.swap(m_drawers);
    m_drawers.clear();
    for (std::size_t i : m_writing) {
        RoomSeat &seat = m_seats[i];
        seat.drew = false;
        if (seat.due())
            deliver(seat, now);
    }
    m_writing.clear();
}

void RoomFanout::look()
{
    // A look's input may deliver to a member that catches up, which may look again.
    if (m_looking)
        return;
    m_looking = true;
    m_sinceLook = 0;
    m_poll();
    m_looking = false;
}

void RoomFanout::lookIfDue()
{
    if (m_poll && m_sinceLook >= kYieldBytes)
        look();
}

void RoomFanout::deliverAll(Clock::time_point now, bool contended)
{
    unsigned yields = 0;
    if (m_poll && m_seats.size() > kYieldEvery) {
        ++yields;
        look();
    }
    // The order is fixed before anything is written; seats are named by number, since
    // the input poll may add seats and move them in memory.
    m_order.clear();
    for (std::size_t i = 0; i < m_seats.size(); ++i) {
        if (!m_seats[i].drew && m_seats[i].due())
            m_order.push_back(i);
    }
    deliverDrawers(now);
    const bool spread = m_sendPool && m_order.size() >= kSpreadFrom;
    const std::size_t slice = kYieldEvery * (spread ? m_sendPool->helpers() + 1 : 1);
    const std::size_t byteLimit = contended && m_poll ? kYieldBytes : 0;
    for (std::size_t next = 0; next < m_order.size();) {
        next += deliverSlice(next, std::min(slice, m_order.size() - next), spread, byteLimit, now);
        if (next < m_order.size() && m_poll && yields < kMaxYields) {
            ++yields;
            look();
            deliverDrawers(now);
        }
    }
}

std::size_t RoomFanout::deliverSlice(std::size_t first, std::size_t count, bool spread, std::size_t byteLimit,
                                     Clock::time_point now)
{
    if (spread) {
        spreadSlice(first, count, now);
        return count;
    }
    for (std::size_t k = first; k < first + count; ++k) {
        // A member written earlier may have taken this one out of the room, or a yield
        // may have written it and found its socket full.
        RoomSeat &seat = m_seats[m_order[k]];
        if (seat.due())
            deliver(seat, now);
        if (byteLimit > 0 && m_sinceLook >= byteLimit)
            return k - first + 1;
    }
    return count;
}

void RoomFanout::spreadSlice(std::size_t first, std::size_t count, Clock::time_point now)
{
    m_spread.clear();
    for (std::size_t k = first; k < first + count; ++k) {
        RoomSeat &seat = m_seats[m_order[k]];
        if (!seat.due())
            continue;
        if (seat.member->writesOnAnyThread())
            m_spread.push_back(m_order[k]);
        else
            deliver(seat, now);
    }
    // A member dismissed above may have taken another out of the room with it.
    m_sent.assign(m_spread.size(), Sent{});
    m_sendPool->forEach(m_spread.size(), [this](std::size_t i) {
        const RoomSeat &seat = m_seats[m_spread[i]];
        if (!seat.dismissed)
            m_sent[i] = writeOut(seat);
    });
    // What the writes took is settled here, in the seats' order.
    for (std::size_t i = 0; i < m_spread.size(); ++i) {
        RoomSeat &seat = m_seats[m_spread[i]];
        if (!seat.dismissed)
            settle(seat, m_sent[i], now);
    }
}
