#include "recordlog.h"

namespace {

// Keep this much capacity after a burst; more is given back once the log runs empty.
constexpr std::size_t kRetainedCapacity = std::size_t(1) << 20;
// Move the live bytes to the front only when that frees at least this much.
constexpr std::size_t kCompactThreshold = std::size_t(64) << 10;

} // namespace

void RecordLog::append(const char *data, std::size_t size)
{
    m_bytes.insert(m_bytes.end(), data, data + size);
}

void RecordLog::discardBefore(quint64 position)
{
    if (position <= m_base)
        return;
    m_head += std::size_t(position - m_base);
    m_base = position;
    if (m_head == m_bytes.size()) {
        if (m_bytes.capacity() > kRetainedCapacity)
            std::vector<char>().swap(m_bytes);
        else
            m_bytes.clear();
        m_head = 0;
    } else if (m_head >= kCompactThreshold && m_head * 2 >= m_bytes.size()) {
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + std::ptrdiff_t(m_head));
        m_head = 0;
    }
}
