#pragma once

// Drawings whose every record says who sent it and which it is, so that what a peer
// received shows at once whether any record was lost, doubled or reordered.

#include "net/drawpoint.h"
#include "store/padhistory.h"

#include <QByteArray>

#include <algorithm>
#include <map>
#include <vector>

// Sender k's record i: X says who, Y says which.
inline QByteArray drawing(int sender, int first, int count)
{
    QByteArray bytes;
    bytes.reserve(count * int(kRecordSize));
    for (int i = first; i < first + count; ++i) {
        const RecordBytes record = encodeRecord({sender, i});
        bytes.append(record.data(), qsizetype(record.size()));
    }
    return bytes;
}

// Every sender's records, each once and in its order, and nothing else: the records
// that each sender in sent (by number) are expected, and no others.
inline bool holdsEveryRecordOnce(const QByteArray &received, const std::map<int, int> &sent)
{
    if (received.size() % qsizetype(kRecordSize) != 0)
        return false;
    std::map<int, int> next;
    for (qsizetype at = 0; at < received.size(); at += qsizetype(kRecordSize)) {
        const TDrawPoint point = decodeRecord(received.constData() + at);
        if (!sent.count(point.X) || point.Y != next[point.X])
            return false;
        ++next[point.X];
    }
    for (const auto &[sender, count] : sent) {
        if (next[sender] != count)
            return false;
    }
    return true;
}

inline qsizetype totalBytes(const std::map<int, int> &sent)
{
    qsizetype total = 0;
    for (const auto &[sender, count] : sent)
        total += qsizetype(count) * qsizetype(kRecordSize);
    return total;
}

// What a stream of records leaves on the pad, in a form two streams can be compared by:
// a relay that joins late gets the picture, not every record that made it.
inline QByteArray pictureOf(const QByteArray &stream)
{
    PadHistory history;
    history.append(stream.constData(), std::size_t(stream.size() - stream.size() % qsizetype(kRecordSize)));
    return history.replay();
}

// Records that each draw a dot of their own on the pad, d-th at (d % width, d / width),
// for d from first; a lost record leaves its dot out of the picture.
inline QByteArray padDots(int first, int count)
{
    QByteArray bytes;
    for (int d = first; d < first + count; ++d) {
        const RecordBytes record = encodeRecord({d % kPadWidth, d / kPadWidth});
        bytes.append(record.data(), qsizetype(record.size()));
    }
    return bytes;
}

// The picture's dots in an order of their own, for pictures that may have been drawn
// in different orders.
inline QByteArray dotsOf(const QByteArray &stream)
{
    const QByteArray picture = pictureOf(stream);
    std::vector<QByteArray> records;
    for (qsizetype at = 0; at < picture.size(); at += qsizetype(kRecordSize))
        records.push_back(picture.mid(at, qsizetype(kRecordSize)));
    std::sort(records.begin(), records.end());
    QByteArray sorted;
    for (const QByteArray &record : records)
        sorted += record;
    return sorted;
}

// Off the pad: records that draw nothing, to make a flood long without using up dots.
inline constexpr int kOffPad = 1000;
// Records of which one in every kDotEvery draws a dot of its own and the others draw
// nothing: a lost entry of it always leaves dots out.
inline constexpr int kDotEvery = 24;
inline QByteArray dottedFlood(int records)
{
    QByteArray bytes;
    bytes.reserve(records * qsizetype(kRecordSize));
    for (int i = 0; i < records; ++i)
        bytes += i % kDotEvery == 0 ? padDots(i / kDotEvery, 1) : drawing(kOffPad, i, 1);
    return bytes;
}

