#pragma once

#include <cstddef>
#include <vector>

// Bytes that arrive at the tail and are consumed from the head, in one contiguous run so
// that what waits can be handed on or parsed where it lies.
// Consuming only moves the head; the consumed bytes are given back by moving the rest to
// the front once they are at least kCompactMinimum and half of what is held, so that
// each byte is moved at most about once however the queue is used, and never for a
// small gain. Running empty gives back the memory beyond the capacity its owner chose to
// retain: a queue that runs empty often keeps its room for the next burst, one of many
// that sit idle keeps nothing.
// Standard library only; a pointer from data() holds until the next call that changes
// the queue.
class ByteQueue
{
public:
    static constexpr std::size_t kCompactMinimum = std::size_t(64) << 10;

    explicit ByteQueue(std::size_t retainedCapacity = 0)
        : m_retainedCapacity(retainedCapacity)
    {
    }

    // The bytes waiting, from the head.
    const char *data() const { return m_bytes.data() + m_head; }
    std::size_t size() const { return m_bytes.size() - m_head; }
    bool empty() const { return m_bytes.size() == m_head; }
    // What it holds in memory: the bytes waiting and consumed ones not yet given back.
    std::size_t footprint() const { return m_bytes.size(); }

    void append(const char *data, std::size_t size);
    // Appends what fill(char *into, std::size_t size) writes in place, up to size bytes
    // (a read, say); fill returns how many it wrote, and so does this.
    template<class Fill>
    std::size_t appendInPlace(std::size_t size, Fill &&fill)
    {
        const std::size_t tail = m_bytes.size();
        m_bytes.resize(tail + size);
        const std::size_t filled = fill(m_bytes.data() + tail, size);
        m_bytes.resize(tail + filled);
        return filled;
    }
    // Puts bytes in front of those waiting, to be consumed first.
    void prepend(const char *data, std::size_t size);

    void consume(std::size_t size);
    void clear();

private:
    std::size_t m_retainedCapacity;
    std::vector<char> m_bytes;
    std::size_t m_head = 0;
};
