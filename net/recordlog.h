#pragma once

#include <QtGlobal>

#include <vector>

// Bytes waiting to be written, kept once however many connections still need them.
// Positions are absolute stream offsets, so each reader keeps its own cursor and the
// log forgets what every reader has already taken.
class RecordLog
{
public:
    quint64 begin() const { return m_base; }
    quint64 end() const { return m_base + (m_bytes.size() - m_head); }
    const char *at(quint64 position) const { return m_bytes.data() + m_head + (position - m_base); }

    void append(const char *data, std::size_t size);
    void discardBefore(quint64 position);

private:
    std::vector<char> m_bytes;
    std::size_t m_head = 0;
    quint64 m_base = 0;
};
