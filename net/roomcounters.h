#pragma once

#include <QtGlobal>

// A room's totals since it opened, for whoever watches the relay. The room and its
// fan-out count into one of these on the room's thread.
struct RoomCounters
{
    quint64 bytesIn = 0;       // published
    quint64 bytesOut = 0;      // taken by members, each member's share counted
    quint64 bytesReplayed = 0; // of the history's replay, taken by members who joined
    quint64 holds = 0;         // times the room began to hold its senders back
    // Members cut off for not reading: kMaxBacklog behind, or newcomers that took nothing
    // of their replay for Room::kIdleNewcomerTime.
    quint64 cutOffs = 0;
    quint64 clears = 0;       // clear records the room published (moderators' clears)
    quint64 forgedClears = 0; // clear records members sent, dropped
    // Record bytes read from muted members and dropped, by why they were muted.
    quint64 bytesDroppedViewer = 0;
    quint64 bytesDroppedOutsideDrawFrom = 0;
};
