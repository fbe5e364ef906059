#pragma once

#include "net/room.h"
#include "store/padhistory.h"

class RoomFile;

// What a relay's room remembers: the compacted picture, and the file that keeps it across
// restarts when there is one.
class RoomMemory : public RoomHistory
{
public:
    PadHistory &history() { return m_history; }
    // From now on every record also goes to file, which follows history().
    void keepIn(RoomFile *file) { m_file = file; }

    void record(const char *data, std::size_t size) override;
    QByteArray replay() const override;

private:
    PadHistory m_history;
    RoomFile *m_file = nullptr;
};
