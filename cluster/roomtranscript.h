#pragma once

#include "room.h"

#include <QByteArray>

// Stand-in for store/PadHistory until the room keeps its own history: a member that
// keeps every record the room delivers, uncompacted, so that a relay in a cluster has a
// picture to write as the room's snapshot. replay() is PadHistory's interface; where
// PadHistory is wired to the room, it replaces this class.
class RoomTranscript : public RoomMember
{
public:
    explicit RoomTranscript(Room &room);
    ~RoomTranscript() override;
    RoomTranscript(const RoomTranscript &) = delete;
    RoomTranscript &operator=(const RoomTranscript &) = delete;

    QByteArray replay() const { return m_records; }

    std::size_t write(const char *data, std::size_t size) override;
    void waitWritable(bool) override {}
    void resumeInput() override {}
    void dismiss() override {}

private:
    Room &m_room;
    QByteArray m_records;
};
