/*
 * Builds and reads the header and blocks of a room file in memory. Both append functions go
 * through appendBlock() and differ only in the prefix they pass; parseRoomBlock() has
 * roomBlockPayloadSize() vet the tag and length first, and only then uses that length to find the
 * checksum.
 */
#include "store/roomformat.h"

#include "net/drawpoint.h"
#include "store/crc32c.h"

#include <QtEndian>

#include <cstring>

namespace {

// One block whose payload is the prefix (a time mark, or nothing), then the records.
void appendBlock(QByteArray &out, BlockKind kind, quint64 sequence, const char *prefix, std::size_t prefixSize,
                 const char *records, std::size_t recordsSize)
{
    const std::size_t payloadSize = prefixSize + recordsSize;
    // An offset, not a pointer: resize() may move the buffer, so block is taken only afterwards.
    const qsizetype start = out.size();
    out.resize(start + qsizetype(kBlockOverhead + payloadSize));
    char *block = out.data() + start;
    std::memcpy(block, kind == BlockKind::Snapshot ? kSnapshotTag : kJournalTag, 4);
    qToLittleEndian<quint32>(quint32(payloadSize), block + 4);
    qToLittleEndian<quint64>(sequence, block + 8);
    if (prefixSize > 0)
        std::memcpy(block + kBlockHeaderSize, prefix, prefixSize);
    if (recordsSize > 0) // an empty snapshot may come without a records pointer
        std::memcpy(block + kBlockHeaderSize + prefixSize, records, recordsSize);
    // The checksum comes last because it covers the tag, length, sequence and payload. A time mark
    // and one 8-byte record make a payload of 16: 32 bytes are checked, and the block takes 36.
    const std::size_t checked = kBlockHeaderSize + payloadSize;
    qToLittleEndian<quint32>(crc32c(block, checked), block + checked);
}

} // namespace

QByteArray encodeRoomHeader(quint32 version)
{
    QByteArray header(kRoomHeaderSize, Qt::Uninitialized);
    char *out = header.data();
    std::memcpy(out, kRoomMagic, sizeof kRoomMagic);
    qToLittleEndian<quint32>(version, out + 8);
    qToLittleEndian<quint32>(crc32c(out, 12), out + 12);
    return header;
}

std::optional<quint32> roomHeaderVersion(const char *bytes, std::size_t size)
{
    // Twelve bytes hold the magic and the version, so the version can be told even when the
    // checksum is cut off.
    if (size < 12 || std::memcmp(bytes, kRoomMagic, sizeof kRoomMagic) != 0)
        return std::nullopt;
    return qFromLittleEndian<quint32>(bytes + 8);
}

bool roomHeaderIntact(const char *bytes)
{
    // No size is passed, so the caller must have kRoomHeaderSize bytes at hand.
    return qFromLittleEndian<quint32>(bytes + 12) == crc32c(bytes, 12);
}

void appendRoomBlock(QByteArray &out, BlockKind kind, quint64 sequence, qint64 timeMark, const char *records,
                     std::size_t recordsSize)
{
    char mark[kTimeMarkSize];
    qToLittleEndian<qint64>(timeMark, mark);
    appendBlock(out, kind, sequence, mark, sizeof mark, records, recordsSize);
}

void appendUntimedRoomBlock(QByteArray &out, BlockKind kind, quint64 sequence, const char *records,
                            std::size_t recordsSize)
{
    appendBlock(out, kind, sequence, nullptr, 0, records, recordsSize);
}

std::optional<std::size_t> roomBlockPayloadSize(const char *bytes, std::size_t available)
{
    if (available < kBlockOverhead
        || (std::memcmp(bytes, kSnapshotTag, 4) != 0 && std::memcmp(bytes, kJournalTag, 4) != 0))
        return std::nullopt;
    const std::size_t payloadSize = qFromLittleEndian<quint32>(bytes + 4);
    // A time mark is as long as a record, so one remainder test serves both versions. The check
    // above keeps the subtraction from wrapping: with 36 bytes available a payload may have 16.
    if (payloadSize > kMaxBlockPayload || payloadSize % kRecordSize != 0
        || payloadSize > available - kBlockOverhead)
        return std::nullopt;
    return payloadSize;
}

std::optional<RoomBlock> parseRoomBlock(const char *bytes, std::size_t available)
{
    const std::optional<std::size_t> payloadSize = roomBlockPayloadSize(bytes, available);
    if (!payloadSize)
        return std::nullopt;
    const std::size_t checked = kBlockHeaderSize + *payloadSize;
    if (qFromLittleEndian<quint32>(bytes + checked) != crc32c(bytes, checked))
        return std::nullopt;
    const BlockKind kind = std::memcmp(bytes, kSnapshotTag, 4) == 0 ? BlockKind::Snapshot : BlockKind::Journal;
    // The payload points into bytes, so the block lasts no longer than that buffer; a time mark is
    // still at its front.
    return RoomBlock{kind, qFromLittleEndian<quint64>(bytes + 8), bytes + kBlockHeaderSize, *payloadSize,
                     checked + kBlockTrailerSize};
}
