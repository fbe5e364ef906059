#include "net/room.h"

#include "net/drawpoint.h"

#include <algorithm>

Room::Room(QObject *parent)
    : QObject(parent)
{
    m_ticker.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(FlowControl::kLightWindow));
    connect(&m_ticker, &QTimer::timeout, this, &Room::tick);
}

Room::~Room()
{
    for (RoomSeat &seat : m_seats) {
        if (seat.member)
            seat.member->m_seat = RoomMember::kNoSeat;
    }
}

void Room::join(RoomMember &member)
{
    const Clock::time_point now = m_now();
    RoomSeat seat;
    seat.member = &member;
    seat.cursor = m_log.end();
    seat.pace = FlowControl::pace(now);
    const bool replaying = m_newcomers.seat(seat, now);
    member.m_waitingWritable = false;
    member.m_inputHeld = false;
    member.m_seat = m_seats.size();
    m_seats.push_back(seat);
    if (replaying)
        scheduleFlush();
    ++m_memberCount;
    emit membersChanged();
}

void Room::leave(RoomMember &member)
{
    RoomSeat *seat = seatOf(member);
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
    m_flushPending = true;
    if (m_flushQueued)
        return;
    m_flushQueued = true;
    QMetaObject::invokeMethod(this, [this] {
        m_flushQueued = false;
        if (m_flushPending && m_batchDepth == 0)
            flush();
    }, Qt::QueuedConnection);
}

RoomSeat *Room::seatOf(const RoomMember &member)
{
    return member.m_seat < m_seats.size() ? &m_seats[member.m_seat] : nullptr;
}

const RoomSeat *Room::seatOf(const RoomMember &member) const
{
    return member.m_seat < m_seats.size() ? &m_seats[member.m_seat] : nullptr;
}

quint64 Room::backlog(const RoomMember &member) const
{
    const RoomSeat *seat = seatOf(member);
    return seat ? endFor(*seat) - seat->cursor : 0;
}

std::size_t Room::inputAllowance(RoomMember &from)
{
    RoomSeat *seat = seatOf(from);
    if (!seat)
        return kReadBudget;
    std::size_t allowance = m_flow.allowance(seat->pace);
    if (m_sequencer)
        allowance = std::min(allowance, m_sequencer->capacity());
    if (allowance == 0) {
        seat->holdInput();
        return 0;
    }
    // A record at least, so that the share never holds anyone: the loop itself leaves a
    // room that used it unread until the next turn.
    return std::min(allowance, m_share.allowance());
}

void Room::publish(const char *data, std::size_t size, RoomMember *from)
{
    RoomSeat *seat = from ? seatOf(*from) : nullptr;
    // A dropped record costs its sender like any other.
    m_flow.charge(seat ? &seat->pace : nullptr, size);
    if (from)
        m_share.read(size);
    if (from && from->muted() != RoomMember::Muted::No) {
        // Read at its own pace like anyone's, so that it costs the room no more than a
        // drawer would, and dropped here, whoever carries it.
        (from->muted() == RoomMember::Muted::Viewer ? m_counters.bytesDroppedViewer
                                                     : m_counters.bytesDroppedOutsideDrawFrom) += size;
        return;
    }
    if (!from || !holdsClearRecord(data, size)) {
        take(data, size, from);
        return;
    }
    // One delivery for what is taken around the dropped records, as for one read.
    Batch batch(*this);
    const char *start = data;
    const char *const end = data + size;
    for (const char *record = data; record < end; record += kRecordSize) {
        if (!isClearRecord(record))
            continue;
        ++m_counters.forgedClears;
        take(start, std::size_t(record - start), from);
        start = record + kRecordSize;
    }
    take(start, std::size_t(end - start), from);
}

void Room::clear()
{
    const RecordBytes record = encodeRecord(kClearPoint);
    ++m_counters.clears;
    if (m_sequencer)
        m_sequencer->submit(record.data(), record.size());
    else
        publish(record.data(), record.size());
}

void Room::take(const char *data, std::size_t size, RoomMember *from)
{
    if (size == 0)
        return;
    if (from && m_sequencer) {
        // It comes back, in the shared order, through a publish without a member.
        m_sequencer->submit(data, size);
        return;
    }
    m_log.append(data, size);
    m_counters.bytesIn += size;
    m_newcomers.record(data, size);
    if (from && seatOf(*from))
        m_fanout.drew(from->m_seat);
    // Checked at once, not at the end of the batch, so that one batch of reads overshoots
    // the bound by one read at most.
    if (m_log.end() > m_flow.reviewLine())
        review(m_now());
    flushOrDefer();
}

void Room::writable(RoomMember &member)
{
    RoomSeat *seat = seatOf(member);
    if (!seat || seat->dismissed)
        return;
    // The member stays marked as waiting: the delivery tells it when it has caught up,
    // and a member never told so would be woken for writing for as long as it stays.
    const quint64 before = m_counters.bytesOut + m_counters.bytesReplayed;
    m_fanout.deliver(*seat, m_now());
    m_share.wrote(std::size_t(m_counters.bytesOut + m_counters.bytesReplayed - before));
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
    RoomSeat *seat = seatOf(member);
    if (!seat || seat->dismissed)
        return;
    seat->finishAt = m_log.end();
    seat->stopInput();
    if (seat->cursor >= seat->finishAt)
        seat->part(RoomSeat::Parting::InOrder);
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

void Room::flush()
{
    m_flushPending = false;
    const Clock::time_point now = m_now();
    ++m_batchDepth;
    m_fanout.deliverAll(now, m_share.shared());
    review(now);
    --m_batchDepth;
    compact();
    // Input read while the pass yielded has reached those the pass had not passed yet;
    // the others get it in a pass of its own, once the event loop has had its turn.
    if (m_flushPending)
        scheduleFlush();
}

void Room::compact()
{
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
    if (kept != m_seats.size()) {
        m_seats.resize(kept);
        m_fanout.seatsMoved();
    }

    quint64 oldest = m_log.end();
    for (const RoomSeat &seat : m_seats) {
        if (!seat.dismissed)
            oldest = std::min(oldest, seat.cursor);
    }
    m_log.discardBefore(oldest);
}

void Room::review(Clock::time_point now)
{
    // Dismissing calls out of the room; nothing it does may deliver or reorder seats here.
    ++m_batchDepth;
    const FlowControl::State was = m_flow.state();
    m_flow.beginReview(now);
    for (RoomSeat &seat : m_seats) {
        if (seat.dismissed)
            continue;
        if (!m_flow.judge(seat.pace, seat.cursor, endFor(seat) - seat.cursor, [&seat] { return seat.delivered(); }))
            cut(seat);
    }
    if (m_flow.endReview())
        flowChanged(was);
    --m_batchDepth;
}

void Room::reviewNewcomers()
{
    const Clock::time_point now = m_now();
    // Dismissing calls out of the room; nothing it does may deliver or reorder seats here.
    ++m_batchDepth;
    m_newcomers.review(now, [this](RoomSeat &seat) { cut(seat); });
    --m_batchDepth;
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
    for (RoomSeat &seat : m_seats) {
        if (seat.member)
            seat.resumeInput();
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

void Room::cut(RoomSeat &seat)
{
    if (seat.part(RoomSeat::Parting::Cut))
        ++m_counters.cutOffs;
}
