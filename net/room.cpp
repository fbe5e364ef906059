#include "net/room.h"

#include <algorithm>

Room::Room(QObject *parent)
    : QObject(parent)
{
    m_ticker.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(FlowControl::kLightWindow));
    connect(&m_ticker, &QTimer::timeout, this, &Room::tick);
    m_newcomerTicker.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(kNewcomerReview));
    connect(&m_newcomerTicker, &QTimer::timeout, this, &Room::reviewNewcomers);
}

Room::~Room()
{
    for (Seat &seat : m_seats) {
        if (seat.member)
            seat.member->m_seat = RoomMember::kNoSeat;
    }
}

void Room::setSendThreads(unsigned threads)
{
    m_sendPool = threads > 1 ? std::make_unique<SendPool>(threads - 1) : nullptr;
}

void Room::join(RoomMember &member)
{
    const Clock::time_point now = m_now();
    Seat seat;
    seat.member = &member;
    seat.cursor = m_log.end();
    seat.pace = FlowControl::pace(now);
    seat.replayProgress = now;
    if (m_history) {
        if (!m_replayCurrent) {
            m_replay = m_history->replay();
            m_replayCurrent = true;
        }
        seat.replay = m_replay;
    }
    member.m_seat = m_seats.size();
    m_seats.push_back(seat);
    if (!m_seats.back().replay.isEmpty()) {
        scheduleFlush();
        m_newcomerTicker.start();
    }
    ++m_memberCount;
    emit membersChanged();
}

void Room::leave(RoomMember &member)
{
    Seat *seat = seatOf(member);
    if (!seat)
        return;
    seat->member = nullptr;
    seat->dismissed = true;
    member.m_seat = RoomMember::kNoSeat;
    // The seat itself goes, and the log forgets what only this member still needed, at
    // the end of the next delivery: one may be running now.
    scheduleFlush();
    --m_memberCount;
    emit membersChanged();
}

void Room::scheduleFlush()
{
    if (m_flushPending)
        return;
    m_flushPending = true;
    QMetaObject::invokeMethod(this, [this] {
        if (m_flushPending && m_batchDepth == 0)
            flush();
    }, Qt::QueuedConnection);
}

Room::Seat *Room::seatOf(const RoomMember &member)
{
    return member.m_seat < m_seats.size() ? &m_seats[member.m_seat] : nullptr;
}

const Room::Seat *Room::seatOf(const RoomMember &member) const
{
    return member.m_seat < m_seats.size() ? &m_seats[member.m_seat] : nullptr;
}

quint64 Room::endFor(const Seat &seat) const
{
    return std::min(m_log.end(), seat.finishAt);
}

quint64 Room::backlog(const RoomMember &member) const
{
    const Seat *seat = seatOf(member);
    return seat ? endFor(*seat) - seat->cursor : 0;
}

std::size_t Room::inputAllowance(RoomMember &from)
{
    Seat *seat = seatOf(from);
    if (!seat)
        return kReadBudget;
    std::size_t allowance = m_flow.allowance(seat->pace);
    if (m_sequencer)
        allowance = std::min(allowance, m_sequencer->capacity());
    if (allowance == 0)
        seat->inputHeld = true;
    return allowance;
}

void Room::publish(const char *data, std::size_t size, RoomMember *from)
{
    Seat *seat = from ? seatOf(*from) : nullptr;
    m_flow.charge(seat ? &seat->pace : nullptr, size);
    if (from && m_sequencer) {
        // It comes back, in the shared order, through a publish without a member.
        m_sequencer->submit(data, size);
        return;
    }
    m_log.append(data, size);
    m_counters.bytesIn += size;
    if (m_history) {
        m_history->record(data, size);
        m_replayCurrent = false;
    }
    // Checked at once, not at the end of the batch, so that one batch of reads overshoots
    // the bound by one read at most.
    if (m_log.end() > m_flow.reviewLine())
        review(m_now());
    flushOrDefer();
}

void Room::writable(RoomMember &member)
{
    Seat *seat = seatOf(member);
    if (!seat || seat->dismissed)
        return;
    // waitingWritable stays as it is: deliver() tells the member when it has caught up,
    // and a member never told so would be woken for writing for as long as it stays.
    deliver(*seat, m_now());
    // Its progress may release the room and lets the log forget what it took.
    flushOrDefer();
}

void Room::flushOrDefer()
{
    m_flushPending = true;
    if (m_batchDepth == 0)
        flush();
}

void Room::finish(RoomMember &member)
{
    Seat *seat = seatOf(member);
    if (!seat || seat->dismissed)
        return;
    seat->finishAt = m_log.end();
    seat->inputHeld = false;
    if (seat->cursor >= seat->finishAt)
        dismiss(*seat);
}

Room::Batch::Batch(Room &room)
    : m_room(room)
{
    ++m_room.m_batchDepth;
}

Room::Batch::~Batch()
{
    if (--m_room.m_batchDepth == 0 && m_room.m_flushPending)
        m_room.flush();
}

void Room::deliver(Seat &seat, Clock::time_point now)
{
    settle(seat, writeOut(seat), now);
}

Room::Sent Room::writeOut(const Seat &seat) const
{
    Sent sent;
    const std::size_t left = std::size_t(seat.replay.size()) - seat.replayed;
    if (left > 0) {
        sent.replay = seat.member->write(seat.replay.constData() + seat.replayed, left);
        if (sent.replay < left)
            return sent;
    }
    const quint64 end = endFor(seat);
    if (seat.cursor < end)
        sent.log = seat.member->write(m_log.at(seat.cursor), std::size_t(end - seat.cursor));
    return sent;
}

void Room::settle(Seat &seat, Sent sent, Clock::time_point now)
{
    const quint64 end = endFor(seat);
    if (seat.replayed < std::size_t(seat.replay.size())) {
        const std::size_t left = std::size_t(seat.replay.size()) - seat.replayed;
        seat.replayed += sent.replay;
        m_counters.bytesReplayed += sent.replay;
        if (sent.replay > 0)
            FlowControl::progressed(seat.pace, now);
        if (sent.replay < left) {
            if (!seat.waitingWritable) {
                seat.waitingWritable = true;
                seat.member->waitWritable(true);
            }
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
        dismiss(seat);
        return;
    }
    const bool waiting = seat.cursor < end;
    if (!waiting)
        FlowControl::caughtUp(seat.pace, now);
    if (waiting != seat.waitingWritable) {
        seat.waitingWritable = waiting;
        seat.member->waitWritable(waiting);
    }
}

void Room::deliverAll(Clock::time_point now)
{
    // Without send threads, or in a room too small to spread, one pass in the seats' order.
    if (!m_sendPool || m_seats.size() < kSpreadFrom) {
        for (std::size_t i = 0; i < m_seats.size(); ++i) {
            Seat &seat = m_seats[i];
            if (!seat.dismissed && !seat.waitingWritable)
                deliver(seat, now);
        }
        return;
    }
    m_spread.clear();
    for (std::size_t i = 0; i < m_seats.size(); ++i) {
        Seat &seat = m_seats[i];
        if (seat.dismissed || seat.waitingWritable)
            continue;
        if (seat.member->writesOnAnyThread())
            m_spread.push_back(i);
        else
            deliver(seat, now);
    }
    // A member dismissed above may have taken another out of the room with it.
    const auto stillDue = [this](std::size_t i) { return !m_seats[i].dismissed; };
    if (m_spread.size() < kSpreadFrom) {
        for (std::size_t i : m_spread) {
            if (stillDue(i))
                deliver(m_seats[i], now);
        }
        return;
    }
    // The writes run side by side; what they took is settled here, in the seats' order.
    m_sent.assign(m_spread.size(), Sent{});
    m_sendPool->forEach(m_spread.size(), [this, &stillDue](std::size_t i) {
        if (stillDue(m_spread[i]))
            m_sent[i] = writeOut(m_seats[m_spread[i]]);
    });
    for (std::size_t i = 0; i < m_spread.size(); ++i) {
        if (stillDue(m_spread[i]))
            settle(m_seats[m_spread[i]], m_sent[i], now);
    }
}

void Room::flush()
{
    m_flushPending = false;
    const Clock::time_point now = m_now();
    ++m_batchDepth;
    deliverAll(now);
    review(now);
    --m_batchDepth;

    // Seats of members that left go now; the others move up and keep their order.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_seats.size(); ++i) {
        if (!m_seats[i].member)
            continue;
        if (kept != i)
            m_seats[kept] = m_seats[i];
        m_seats[kept].member->m_seat = kept;
        ++kept;
    }
    m_seats.resize(kept);

    quint64 oldest = m_log.end();
    for (const Seat &seat : m_seats) {
        if (!seat.dismissed)
            oldest = std::min(oldest, seat.cursor);
    }
    m_log.discardBefore(oldest);
}

quint64 Room::delivered(const Seat &seat)
{
    return seat.cursor - std::min<quint64>(seat.cursor, seat.member->queued());
}

void Room::review(Clock::time_point now)
{
    // Dismissing calls out of the room; nothing it does may deliver or reorder seats here.
    ++m_batchDepth;
    const FlowControl::State was = m_flow.state();
    m_flow.beginReview(now);
    for (Seat &seat : m_seats) {
        if (seat.dismissed)
            continue;
        if (!m_flow.judge(seat.pace, seat.cursor, endFor(seat) - seat.cursor, [&seat] { return delivered(seat); })) {
            ++m_counters.cutOffs;
            dismiss(seat, Parting::Cut);
        }
    }
    if (m_flow.endReview())
        flowChanged(was);
    --m_batchDepth;
}

void Room::reviewNewcomers()
{
    const Clock::time_point now = m_now();
    bool replaying = false;
    // Dismissing calls out of the room; nothing it does may deliver or reorder seats here.
    ++m_batchDepth;
    for (Seat &seat : m_seats) {
        if (seat.dismissed || seat.replayed >= std::size_t(seat.replay.size()))
            continue;
        const std::size_t reached = seat.replayed - std::min(seat.replayed, seat.member->queued());
        if (reached > seat.replayReached) {
            seat.replayReached = reached;
            seat.replayProgress = now;
        } else if (now - seat.replayProgress >= kIdleNewcomerTime) {
            dismiss(seat, Parting::Cut);
            continue;
        }
        replaying = true;
    }
    --m_batchDepth;
    if (!replaying)
        m_newcomerTicker.stop();
}

void Room::flowChanged(FlowControl::State was)
{
    const FlowControl::State flow = m_flow.state();
    if (flow == FlowControl::State::Held)
        ++m_counters.holds;
    if (was == FlowControl::State::Free)
        m_ticker.start();
    else if (flow == FlowControl::State::Free)
        m_ticker.stop();
    // Whoever was held back may send within the new bounds.
    resumeHeldInput();
}

void Room::resumeHeldInput()
{
    for (std::size_t i = 0; i < m_seats.size(); ++i) {
        Seat &seat = m_seats[i];
        if (seat.inputHeld && !seat.dismissed) {
            seat.inputHeld = false;
            seat.member->resumeInput();
        }
    }
}

void Room::tick()
{
    // A new window: everyone may send a little again, and a member that stopped reading
    // since the last review stops holding the room.
    m_flow.tick();
    review(m_now());
    if (m_flow.state() != FlowControl::State::Free)
        resumeHeldInput();
}

void Room::dismiss(Seat &seat, Parting parting)
{
    if (seat.dismissed)
        return;
    seat.dismissed = true;
    seat.inputHeld = false;
    if (parting == Parting::Cut)
        seat.member->cutOff();
    else
        seat.member->dismiss();
}
