#pragma once

#include "net/padgeometry.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <vector>

// What a room's picture needs of everything that was drawn in it. Every dot is the
// same, so the picture depends only on the last record at each position, taken in the
// order of those last records; a record whose dot cannot touch the pad draws nothing.
// The history keeps one slot per position whose dot can touch the pad, linked in the
// order of their last records: each record moves its slot to the back in O(1), nothing
// is allocated per record, and the size is bounded by the pad whatever the room's length.
// The slots are made by the first dot that reaches the pad and let go by a clear, so
// that a room with nothing drawn in it, of which a relay may hold a thousand, costs
// next to nothing; the first dot pays for them once (about half a MiB, written once).
//
// A clear record (drawpoint.h) starts a new picture: what came before it is forgotten,
// and the replay begins with the clear record, so that whoever still shows an older
// picture empties it before drawing this one.
class PadHistory
{
public:
    // A dot reaches kDotRadius pixels left of and above its point and kDotRadius - 1
    // right of and below it, so x from -(kDotRadius - 1) to kPadWidth - 1 + kDotRadius
    // can touch the pad, and the same for y.
    static constexpr int kFirstX = -(kDotRadius - 1);
    static constexpr int kFirstY = -(kDotRadius - 1);
    static constexpr std::uint32_t kColumns = kPadWidth + 2 * kDotRadius - 1;
    static constexpr std::uint32_t kRows = kPadHeight + 2 * kDotRadius - 1;
    static constexpr std::size_t kPositions = std::size_t(kColumns) * kRows;

    PadHistory();

    // Whole 8-byte records (see drawpoint.h); size is a multiple of kRecordSize.
    void append(const char *records, std::size_t size);
    // The records that redraw the picture, oldest first: at most kPositions of them,
    // after the clear record when the room was cleared.
    QByteArray replay() const;
    std::size_t recordCount() const { return m_count; }
    bool cleared() const { return m_cleared; }
    // Forgets everything, a clear included: as new.
    void clear();

private:
    struct Link
    {
        std::uint32_t previous;
        std::uint32_t next;
    };

    void moveToBack(std::uint32_t slot);

    // kPositions slots, then the list's head, which links the oldest and the newest;
    // empty while nothing is drawn.
    std::vector<Link> m_links;
    std::size_t m_count = 0;
    bool m_cleared = false;
};
