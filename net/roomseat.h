#pragma once

#include "net/flowcontrol.h"
#include "net/roommember.h"

#include <QByteArray>

#include <algorithm>
#include <cstddef>

// What a room keeps of one member: its replay, its cursor in the log, its pace. The room
// and its fan-out (roomfanout.h) share the seats; both work on them on the room's thread
// only, except that the fan-out's send threads read a seat while the room's thread waits.
// Every change of what a member is told (wait to be writable, input held, go) passes
// through here, so that the flags the member reads (RoomMember::waitingWritable(),
// RoomMember::inputHeld()) are kept in one place and its notification follows each
// change once.
struct RoomSeat
{
    RoomMember *member = nullptr;
    // The replay it gets before the log, and how much of it has gone.
    QByteArray replay;
    std::size_t replayed = 0;
    quint64 cursor = 0;
    // Delivery ends here once the member has finished sending.
    quint64 finishAt = ~quint64(0);
    bool dismissed = false;
    // It published in the batch the next delivery pass carries (see RoomFanout::drew()).
    bool drew = false;
    FlowControl::Pace pace;
    // How much of its replay its peer has taken, and when that last grew.
    std::size_t replayReached = 0;
    FlowControl::Clock::time_point replayProgress;

    quint64 endFor(quint64 logEnd) const { return std::min(logEnd, finishAt); }
    std::size_t replayLeft() const { return std::size_t(replay.size()) - replayed; }
    // How far in the log its peer has read: what was written less what still waits on
    // the way to it.
    quint64 delivered() const { return cursor - std::min<quint64>(cursor, member->queued()); }
    // A delivery pass writes to it: it is in the room and not waiting to be told that its
    // peer can take more.
    bool due() const { return !dismissed && !member->m_waitingWritable; }

    void waitWritable(bool on)
    {
        if (member->m_waitingWritable == on)
            return;
        member->m_waitingWritable = on;
        member->waitWritable(on);
    }
    void holdInput() { member->m_inputHeld = true; }
    void resumeInput()
    {
        if (!member->m_inputHeld || dismissed)
            return;
        member->m_inputHeld = false;
        member->resumeInput();
    }
    // It sends no more: it is no longer held, and only finishes.
    void stopInput() { member->m_inputHeld = false; }

    enum class Parting { InOrder, Cut };
    // Once: the member is dismissed or cut off and the room calls it no more except to
    // leave. false when it had gone already.
    bool part(Parting parting)
    {
        if (dismissed)
            return false;
        dismissed = true;
        member->m_inputHeld = false;
        if (parting == Parting::Cut)
            member->cutOff();
        else
            member->dismiss();
        return true;
    }
};
