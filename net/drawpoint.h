#pragma once

#include "net/recordframer.h"

#include <QtGlobal>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
// Its bytes on the wire (encodeRecord(kClearPoint)). Every record read is checked
// against them, twice (by the room and by its history), so the check is one compare of
// eight bytes, inline, and not a decode of two numbers.
inline constexpr RecordBytes kClearRecord{0, 0, 0, char(0x80), 0, 0, 0, char(0x80)};

inline bool isClearRecord(const char *bytes)
{
    return std::memcmp(bytes, kClearRecord.data(), kRecordSize) == 0;
}

// Whether any of the whole records among size bytes is the clear record: a look over a
// whole read with no branch per record, a few instructions each, for the one read in
// very many that holds one.
inline bool holdsClearRecord(const char *data, std::size_t size)
{
    std::uint64_t clear;
    std::memcpy(&clear, kClearRecord.data(), sizeof clear);
    bool found = false;
    for (std::size_t at = 0; at + kRecordSize <= size; at += kRecordSize) {
        std::uint64_t record;
        std::memcpy(&record, data + at, sizeof record);
        found |= record == clear;
    }
    return found;
}

RecordBytes encodeRecord(TDrawPoint point);
TDrawPoint decodeRecord(const char *bytes);
