/*
 * Converts a point to and from its eight wire bytes, X then Y, little-endian whatever the host's
 * order.
 */
#include "net/drawpoint.h"

#include <QtEndian>

RecordBytes encodeRecord(TDrawPoint point)
{
    RecordBytes bytes;
    qToLittleEndian<qint32>(point.X, bytes.data());
    qToLittleEndian<qint32>(point.Y, bytes.data() + 4);
    return bytes;
}

TDrawPoint decodeRecord(const char *bytes)
{
    return {qFromLittleEndian<qint32>(bytes), qFromLittleEndian<qint32>(bytes + 4)};
}
