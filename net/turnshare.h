#pragma once

#include "net/recordframer.h"

#include <QtGlobal>

#include <algorithm>
#include <cstddef>
#include <limits>

// A room's share of one turn of its thread's poll loop. Every room of a thread is served
// by one loop, and a room's delivery pass writes what its members sent to every member:
// the work of a pass is the bytes read times the members, and a reader that was full
// catches up with a write as long as its backlog. Left unbounded, a room flooded by a few
// senders to fifty readers reads a megabyte a turn and writes fifty, some ten
// milliseconds during which another room's record waits for the loop. So in one turn a
// room's readers together may read kTurnWork / members bytes (kMinShare at least, for a
// crowd of people drawing), which its pass writes to every member, and its readers that
// were full may catch up by kTurnWork bytes. A room that has used either is neither read
// nor written again until the next turn, while the other rooms go first in this one. A
// quiet room's share is far beyond what its people send. The shares hold only while
// rooms contend for the loop (the poller says when): a room alone on it, the window's or
// a relay's one busy room, goes as fast as the loop does, since the turns would cost it
// a fifth to a third of its throughput.
//
// A turn is one pass of the poller (SocketPoller::dispatch()); the input polls of the
// delivery passes inside it take from the same share. In a pass, the rooms that used
// their share in the turn before are served after the others, so that a person's record
// does not wait behind a flood's turn that starts after it arrived; and while rooms
// contend, a room's writes look for the others' input every so often (RoomFanout::
// kYieldBytes), so that a record that arrives during a flood's turn is not kept waiting
// for its end either. A room read outside any turn (a
// test driving it by hand) has no bound. Costs a few words a room, no clock: the loop's
// passes are its time.
class TurnShare
{
public:
    // Writes of one room's turn that keep another room's record waiting a fraction of a
    // millisecond on loopback, where a write costs a few microseconds plus its bytes.
    static constexpr std::size_t kTurnWork = std::size_t(1) << 20;
    // 2,048 records a turn: ten thousand people drawing, whose pass takes a turn of a
    // tenth of a second, send a fifth of that.
    static constexpr std::size_t kMinShare = std::size_t(16) << 10;

    // What a room of members may read in one turn.
    static std::size_t shareFor(std::size_t members)
    {
        return std::max(kTurnWork / std::max<std::size_t>(members, 1), kMinShare);
    }

    // The loop's turn numbered turn is under way, in a room of members: a new turn brings
    // a new share, or none while the room is alone on the loop (shared false).
    void enter(quint64 turn, std::size_t members, bool shared)
    {
        if (m_entered && turn == m_turn)
            return;
        // Once the rooms no longer contend, nobody goes later.
        m_usedBefore = shared && used();
        m_entered = true;
        m_turn = turn;
        m_shared = shared;
        m_readLeft = shared ? shareFor(members) : kUnbounded;
        m_writeLeft = shared ? kTurnWork : kUnbounded;
    }
    bool used() const { return m_readLeft == 0 || m_writeLeft == 0; }
    // The room used its share in the last turn it entered before turn: the loop serves
    // the other rooms first in turn.
    bool usedBefore(quint64 turn) const { return m_entered && m_turn == turn ? m_usedBefore : used(); }
    // The turn the room entered last was shared with rooms that contend for the loop.
    bool shared() const { return m_shared; }
    // What the room's readers may still read in this turn; a record once it is used, so
    // that the share holds nobody (the loop leaves a room that used it unread until the
    // next turn).
    std::size_t allowance() const { return std::max(m_readLeft, kRecordSize); }
    // The room read bytes; one read may overshoot what was left.
    void read(std::size_t bytes) { m_readLeft -= std::min(bytes, m_readLeft); }
    // The room wrote bytes to a reader that caught up.
    void wrote(std::size_t bytes) { m_writeLeft -= std::min(bytes, m_writeLeft); }

private:
    static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

    quint64 m_turn = 0;
    bool m_entered = false;
    bool m_shared = false;
    // Of the turn before m_turn.
    bool m_usedBefore = false;
    // Outside any turn (a room driven by hand): no bound.
    std::size_t m_readLeft = kUnbounded;
    std::size_t m_writeLeft = kUnbounded;
};
