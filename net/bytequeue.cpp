#include "bytequeue.h"

#include <algorithm>
#include <cstring>

void ByteQueue::append(const char *data, std::size_t size)
{
    if (size == 0)
        return;
    reserveTail(size);
    std::memcpy(m_bytes.get() + m_tail, data, size);
    m_tail += size;
}

char *ByteQueue::prepareAppend(std::size_t size)
{
    reserveTail(size);
    return m_bytes.get() + m_tail;
}

void ByteQueue::commitAppend(std::size_t size)
{
    m_tail += size;
}

void ByteQueue::prepend(const char *data, std::size_t size)
{
    if (size == 0)
        return;
    if (size <= m_head) {
        // Where consumed bytes were: nothing moves.
        m_head -= size;
        std::memcpy(m_bytes.get() + m_head, data, size);
        return;
    }
    const std::size_t waiting = this->size();
    reserveTail(size);
    char *start = m_bytes.get() + m_head;
    std::memmove(start + size, start, waiting);
    std::memcpy(start, data, size);
    m_tail += size;
}

void ByteQueue::consume(std::size_t size)
{
    m_head += size;
    if (m_head == m_tail) {
        if (m_capacity > m_retainedCapacity) {
            m_bytes.reset();
            m_capacity = 0;
        }
        m_head = 0;
        m_tail = 0;
    } else if (m_head >= kCompactMinimum && m_head * 2 >= m_tail) {
        std::memmove(m_bytes.get(), m_bytes.get() + m_head, m_tail - m_head);
        m_tail -= m_head;
        m_head = 0;
    }
}

void ByteQueue::clear()
{
    consume(size());
}

void ByteQueue::reserveTail(std::size_t size)
{
    if (m_capacity - m_tail >= size)
        return;
    const std::size_t waiting = this->size();
    if (m_head > 0 && m_capacity - waiting >= size && m_head * 2 >= m_tail) {
        // Consumed bytes are most of what is held: moving the rest makes the room.
        std::memmove(m_bytes.get(), m_bytes.get() + m_head, waiting);
        m_head = 0;
        m_tail = waiting;
        return;
    }
    const std::size_t capacity = std::max(waiting + size, m_capacity * 2);
    std::unique_ptr<char[]> bytes(new char[capacity]);
    if (waiting > 0)
        std::memcpy(bytes.get(), m_bytes.get() + m_head, waiting);
    m_bytes = std::move(bytes);
    m_capacity = capacity;
    m_head = 0;
    m_tail = waiting;
}
