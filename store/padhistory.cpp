/*
 * Keeps the drawn positions in a circular doubly linked list laid over a vector, where the index
 * is row * kColumns + column and one extra entry is the head. append() turns records into slots
 * and moves each to the back; replay() walks from the oldest and turns slots back into records.
 * Coordinates are not stored, since the slot number gives them.
 */
#include "store/padhistory.h"

#include "net/drawpoint.h"

#include <QtEndian>

#include <algorithm>

namespace {

constexpr std::uint32_t kSlots = PadHistory::kPositions;
constexpr std::uint32_t kHead = kSlots;
// The mark of a slot that is not in the list.
constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;

} // namespace

PadHistory::PadHistory() = default;

void PadHistory::clear()
{
    // Swapping with an empty vector releases the memory, which m_links.clear() would keep as
    // capacity.
    std::vector<Link>().swap(m_links);
    m_count = 0;
    m_cleared = false;
}

void PadHistory::append(const char *records, std::size_t size)
{
    for (const char *record = records, *end = records + size; record < end; record += kRecordSize) {
        if (isClearRecord(record)) {
            clear();
            // Set after clear(), which resets it.
            m_cleared = true;
            continue;
        }
        // Unsigned wrap-around sends every point left of or above the reach, and every
        // point near the ends of the 32-bit range, past the last column or row.
        const std::uint32_t column = std::uint32_t(qFromLittleEndian<qint32>(record)) - std::uint32_t(kFirstX);
        const std::uint32_t row = std::uint32_t(qFromLittleEndian<qint32>(record + 4)) - std::uint32_t(kFirstY);
        // With a radius of 5, kFirstX is -4: x = -4 gives column 0, while x = -5 wraps to
        // 4294967295 and is dropped.
        if (column < kColumns && row < kRows)
            moveToBack(row * kColumns + column);
    }
}

void PadHistory::moveToBack(std::uint32_t slot)
{
    if (m_links.empty()) {
        m_links.assign(kSlots + 1, Link{kAbsent, kAbsent});
        m_links[kHead] = {kHead, kHead};
    }
    Link &link = m_links[slot];
    if (link.next == kHead)
        return;
    if (link.next == kAbsent) {
        ++m_count;
    } else {
        m_links[link.previous].next = link.next;
        m_links[link.next].previous = link.previous;
    }
    // Read after the unlinking above. In an empty list this is kHead itself, so the slot becomes
    // the oldest as well as the newest.
    const std::uint32_t newest = m_links[kHead].previous;
    link = {newest, kHead};
    m_links[newest].next = slot;
    m_links[kHead].previous = slot;
}

QByteArray PadHistory::replay() const
{
    const std::size_t lead = m_cleared ? 1 : 0;
    QByteArray records(qsizetype((lead + m_count) * kRecordSize), Qt::Uninitialized);
    char *out = records.data();
    if (m_cleared) {
        const RecordBytes record = encodeRecord(kClearPoint);
        out = std::copy(record.begin(), record.end(), out);
    }
    const std::uint32_t oldest = m_links.empty() ? kHead : m_links[kHead].next;
    for (std::uint32_t slot = oldest; slot != kHead; slot = m_links[slot].next) {
        qToLittleEndian<qint32>(qint32(slot % kColumns) + kFirstX, out);
        qToLittleEndian<qint32>(qint32(slot / kColumns) + kFirstY, out + 4);
        out += kRecordSize;
    }
    return records;
}
