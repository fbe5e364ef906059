#pragma once

#include "net/recordframer.h"

#include <QtGlobal>

#include <array>
#include <cstddef>

// The relay's TCP port: every copy listens on it and connects to it.
inline constexpr quint16 kSketchPort = 51;

struct TDrawPoint
{
    qint32 X = 0;
    qint32 Y = 0;

    friend bool operator==(const TDrawPoint &, const TDrawPoint &) = default;
};

using RecordBytes = std::array<char, kRecordSize>;

RecordBytes encodeRecord(TDrawPoint point);
TDrawPoint decodeRecord(const char *bytes);
