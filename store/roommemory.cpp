/*
 * Sends a record to one place, file or history; replay reads history alone.
 */
#include "store/roommemory.h"

#include "store/roomfile.h"

void RoomMemory::record(const char *data, std::size_t size)
{
    if (m_file)
        m_file->append(data, size);
    else
        m_history.append(data, size);
}

QByteArray RoomMemory::replay() const
{
    return m_history.replay();
}
