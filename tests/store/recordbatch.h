#pragma once

#include "net/drawpoint.h"
#include "net/padgeometry.h"

#include <QByteArray>

#include <cstring>
#include <random>

// A reproducible batch of records: points over an area a little larger than the pad,
// so that some dots are clipped and some miss it, with many positions repeated. The
// writer process and the test that checks what it left draw the same batches.
inline QByteArray recordBatch(quint32 seed, int index, int records)
{
    constexpr int kMargin = 12;
    std::mt19937 random(seed * 1000003u + quint32(index));
    std::uniform_int_distribution<int> xs(-kMargin, kPadWidth + kMargin);
    std::uniform_int_distribution<int> ys(-kMargin, kPadHeight + kMargin);
    QByteArray bytes(qsizetype(records) * qsizetype(kRecordSize), Qt::Uninitialized);
    for (int i = 0; i < records; ++i) {
        const int x = xs(random);
        const RecordBytes record = encodeRecord({x, ys(random)});
        std::memcpy(bytes.data() + qsizetype(i) * qsizetype(kRecordSize), record.data(), kRecordSize);
    }
    return bytes;
}
