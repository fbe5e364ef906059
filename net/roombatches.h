#pragma once

#include "net/room.h"

#include <algorithm>
#include <memory>
#include <vector>

// A batch (Room::Batch) open on every room that one pass of notifications touches, all
// closed at the pass's end, so that what a pass reads reaches each member of each room
// with one write, whichever rooms its sockets are in. Costs a look through the rooms
// touched so far per notification; a pass takes a few dozen notifications at most.
class RoomBatches
{
public:
    RoomBatches() = default;
    RoomBatches(const RoomBatches &) = delete;
    RoomBatches &operator=(const RoomBatches &) = delete;

    void open(Room &room)
    {
        if (std::find(m_rooms.begin(), m_rooms.end(), &room) != m_rooms.end())
            return;
        m_rooms.push_back(&room);
        m_batches.push_back(std::make_unique<Room::Batch>(room));
    }

private:
    std::vector<Room *> m_rooms;
    std::vector<std::unique_ptr<Room::Batch>> m_batches;
};
