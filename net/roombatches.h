#pragma once

#include "net/room.h"

#include <list>
#include <optional>

// A batch (Room::Batch) open on every room that one pass of notifications touches, all
// closed at the pass's end, so that what a pass reads reaches each member of each room
// with one write, whichever rooms its sockets are in. Costs a look through the rooms
// touched so far per notification, and no allocation while a pass touches one room,
// as most do; a pass takes a few dozen notifications at most.
class RoomBatches
{
public:
    RoomBatches() = default;
    RoomBatches(const RoomBatches &) = delete;
    RoomBatches &operator=(const RoomBatches &) = delete;

    void open(Room &room)
    {
        if (!m_first) {
            m_first.emplace(room);
            return;
        }
        if (&m_first->room() == &room)
            return;
        for (const Room::Batch &batch : m_others) {
            if (&batch.room() == &room)
                return;
        }
        m_others.emplace_back(room);
    }

private:
    std::optional<Room::Batch> m_first;
    std::list<Room::Batch> m_others;
};
