/*
 * Joins the room for its whole lifetime and appends every write to one growing buffer.
 */
#include "roomtranscript.h"

RoomTranscript::RoomTranscript(Room &room)
    : m_room(room)
{
    m_room.join(*this);
}

RoomTranscript::~RoomTranscript()
{
    m_room.leave(*this);
}

std::size_t RoomTranscript::write(const char *data, std::size_t size)
{
    m_records.append(data, qsizetype(size));
    return size;
}
