#pragma once

// A RoomDirectory of the test's own, for the web port's named rooms without the relay's
// registry: rooms made on demand, each remembering its picture, up to a most; drop()
// lets one go as the registry does after its grace.

#include "net/room.h"
#include "net/roomdirectory.h"
#include "net/roomname.h"
#include "store/roommemory.h"

#include <map>
#include <memory>

namespace webroom {

// Rooms by name, each with its memory, up to most of them.
class RoomsDirectory : public RoomDirectory
{
public:
    struct Kept
    {
        RoomMemory memory;
        Room room;
    };

    explicit RoomsDirectory(int most = 100)
        : m_most(most)
    {
    }

    bool admits(const QByteArray &name, QString *reason) const override
    {
        if (rooms.count(name) > 0 || int(rooms.size()) < m_most)
            return true;
        *reason = QStringLiteral("all %1 rooms are taken").arg(m_most);
        return false;
    }
    Place enter(const QByteArray &name, QString *reason) override
    {
        if (!roomname::isValid(name) || !admits(name, reason))
            return {};
        std::unique_ptr<Kept> &kept = rooms[name];
        if (!kept) {
            kept = std::make_unique<Kept>();
            kept->room.setHistory(&kept->memory);
        }
        return {&kept->room, &kept->memory, QString(), {}};
    }
    void drop(const QByteArray &name)
    {
        emit dropping(name);
        rooms.erase(name);
    }

    std::map<QByteArray, std::unique_ptr<Kept>> rooms;

private:
    const int m_most;
};

} // namespace webroom
