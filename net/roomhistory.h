#pragma once

#include <QByteArray>

#include <cstddef>

// What a room remembers of its past, so that a member who joins late sees the picture.
class RoomHistory
{
public:
    virtual ~RoomHistory() = default;
    // Every record the room relays, whole, in the room's order.
    virtual void record(const char *data, std::size_t size) = 0;
    // Records that redraw what has been relayed so far.
    virtual QByteArray replay() const = 0;
};
