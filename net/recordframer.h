#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

// One point on the wire: X then Y, signed 32-bit little-endian, nothing else.
inline constexpr std::size_t kRecordSize = 8;

// Cuts a byte stream into whole records, in order, whatever sizes it arrives in: it keeps
// the start of a record whose end has not come yet (never more than kRecordSize - 1
// bytes) and hands on only whole records. It costs no allocation and, but for the few
// bytes it keeps, no copy: whole records are handed on where they lie.
// Standard library only, so that drivers without Qt (benchmarks, fuzzers) frame as the
// relay does.
//
// Two ways to feed it, not to be mixed on one stream:
// - take(): bytes as they come, whole records to a sink, called at most twice per call
//   (the kept record, once completed, then the run of whole records that follows);
// - in place, for a reader with a buffer of its own: prefixInto() puts the kept bytes at
//   the buffer's start, the reader reads after them, and keepTail() keeps what follows
//   the last whole record and says how many bytes of whole records the buffer holds,
//   from its start.
class RecordFramer
{
public:
    // Hands every whole record that data completes to sink(const char *records,
    // std::size_t size), size a multiple of kRecordSize; records holds only during the
    // call.
    template<class Sink>
    void take(const char *data, std::size_t size, Sink &&sink)
    {
        if (m_kept > 0) {
            const std::size_t fill = std::min(size, kRecordSize - m_kept);
            std::memcpy(m_record.data() + m_kept, data, fill);
            m_kept += fill;
            data += fill;
            size -= fill;
            if (m_kept < kRecordSize)
                return;
            m_kept = 0;
            sink(static_cast<const char *>(m_record.data()), kRecordSize);
        }
        const std::size_t whole = keepTail(data, size);
        if (whole > 0)
            sink(data, whole);
    }

    // Copies the kept bytes to buffer, which has room for kRecordSize - 1, and returns
    // their count: the new bytes go after them.
    std::size_t prefixInto(char *buffer) const
    {
        std::memcpy(buffer, m_record.data(), m_kept);
        return m_kept;
    }

    // buffer holds filled bytes, the kept ones first: keeps the bytes after the last whole
    // record in place of them and returns the size of the whole records at its start.
    std::size_t keepTail(const char *buffer, std::size_t filled)
    {
        const std::size_t whole = filled - filled % kRecordSize;
        m_kept = filled - whole;
        std::memcpy(m_record.data(), buffer + whole, m_kept);
        return whole;
    }

    // The stream ended: a record cut short by its end can never be completed.
    void reset() { m_kept = 0; }

    // Bytes of a record whose end has not come yet.
    std::size_t pending() const { return m_kept; }

private:
    // A whole record's room: take() completes the kept one here before handing it on.
    std::array<char, kRecordSize> m_record{};
    std::size_t m_kept = 0;
};
