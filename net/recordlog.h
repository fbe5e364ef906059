#pragma once

#include <QtGlobal>

#include <vector>

// How far a reader may fall behind the newest byte before it is cut off.
inline constexpr quint64 kMaxBacklog = quint64(4) << 20;
// Bytes taken from one connection per notification, so that one busy peer cannot starve
// the others; the rest is reported again by the next notification.
inline constexpr std::size_t kReadBudget = std::size_t(256) << 10;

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
