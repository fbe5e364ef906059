#pragma once

#include "net/bytequeue.h"

#include <QtGlobal>

// Bytes waiting to be written, kept once however many connections still need them.
// Positions are absolute stream offsets, so each reader keeps its own cursor and the
// log forgets what every reader has already taken. Appending costs a copy, forgetting
// nothing but ByteQueue's occasional compaction.
class RecordLog
{
public:
    quint64 begin() const { return m_base; }
    quint64 end() const { return m_base + m_bytes.size(); }
    const char *at(quint64 position) const { return m_bytes.data() + (position - m_base); }

    void append(const char *data, std::size_t size) { m_bytes.append(data, size); }
    void discardBefore(quint64 position);

private:
    // The room's log runs empty between bursts: it keeps this much room for the next.
    static constexpr std::size_t kRetainedCapacity = std::size_t(1) << 20;

    ByteQueue m_bytes{kRetainedCapacity};
    quint64 m_base = 0;
};
