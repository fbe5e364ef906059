/*
 * Forgets the log's oldest bytes while later positions stay valid.
 */
#include "net/recordlog.h"

void RecordLog::discardBefore(quint64 position)
{
    // A position before m_base would wrap the unsigned difference below.
    if (position <= m_base)
        return;
    m_bytes.consume(std::size_t(position - m_base));
    m_base = position;
}
