#pragma once

#include <cstddef>

// Keeps a room's order somewhere else, shared with other relays: the room hands it what
// its members send instead of appending it, and it publishes, without a member, what
// comes back in the shared order.
class RoomSequencer
{
public:
    virtual ~RoomSequencer() = default;
    // Whole records from the room's members, in the order the room took them.
    virtual void submit(const char *data, std::size_t size) = 0;
    // Bytes it can take now; at 0 the room holds its members' input until
    // Room::resumeInput().
    virtual std::size_t capacity() const = 0;
};
