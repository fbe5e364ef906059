/*
 * Keeps the waiting bytes in one vector from m_head on: appends go to its end, and prepends use
 * the consumed room before the head when they fit there.
 */
#include "net/bytequeue.h"

#include <cstring>

void ByteQueue::append(const char *data, std::size_t size)
{
    m_bytes.insert(m_bytes.end(), data, data + size);
}

void ByteQueue::prepend(const char *data, std::size_t size)
{
    if (size <= m_head) {
        // Where consumed bytes were: nothing moves.
        m_head -= size;
        if (size > 0)
            std::memcpy(m_bytes.data() + m_head, data, size);
        return;
    }
    m_bytes.insert(m_bytes.begin() + std::ptrdiff_t(m_head), data, data + size);
}

void ByteQueue::consume(std::size_t size)
{
    m_head += size;
    if (m_head == m_bytes.size()) {
        if (m_bytes.capacity() > m_retainedCapacity)
            std::vector<char>().swap(m_bytes);
        else
            m_bytes.clear();
        m_head = 0;
    } else if (m_head >= kCompactMinimum && m_head * 2 >= m_bytes.size()) {
        // With 100 KiB held and 64 KiB consumed, the other 36 KiB move; with 200 KiB held, nothing
        // moves until 100 KiB are consumed.
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + std::ptrdiff_t(m_head));
        m_head = 0;
    }
}

void ByteQueue::clear()
{
    consume(size());
}
