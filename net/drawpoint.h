#pragma once

#include "net/recordframer.h"

#include <QtGlobal>

#include <array>
#include <cstddef>
#include <limits>

// The relay's TCP port: every copy listens on it and connects to it.
inline constexpr quint16 kSketchPort = 51;

struct TDrawPoint
{
    qint32 X = 0;
    qint32 Y = 0;

    friend bool operator==(const TDrawPoint &, const TDrawPoint &) = default;
};

using RecordBytes = std::array<char, kRecordSize>;

// The clear record: the room starts a new picture here. Only the room itself sends it,
// when a moderator clears it; a window that does not know it draws its dot far outside
// every pad, that is nothing, and ours empties its pad. X and Y are both the lowest
// 32-bit value, which no pointer on a pad ever gives.
inline constexpr TDrawPoint kClearPoint{std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::min()};
bool isClearRecord(const char *bytes);

RecordBytes encodeRecord(TDrawPoint point);
TDrawPoint decodeRecord(const char *bytes);
