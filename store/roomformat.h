#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstddef>
#include <optional>
#include <sys/types.h>

// The parts of a room file, as docs/room-format.md describes them for other tools.
// Every integer is little-endian; every checksum is CRC-32C (see crc32c.h).
//
//   header   magic "SKPDROOM", format version (u32), CRC-32C of the 12 bytes before it
//   block    tag (4 bytes), payload length (u32), sequence (u64), payload,
//            CRC-32C of the 16 + length bytes before it
//
// The first block is the snapshot ("SNAP", sequence 0); the journal blocks that follow
// it ("JRNL") count 1, 2, 3 ... From version 2 on a payload is a time mark (i64, the
// relay's wall clock in milliseconds since 1970 UTC, when the block's records arrived)
// and whole 8-byte records; in version 1 it is the records alone, of no known time.

inline constexpr char kRoomMagic[8] = {'S', 'K', 'P', 'D', 'R', 'O', 'O', 'M'};
// The version this program writes; it reads every version from the first.
inline constexpr quint32 kRoomFormatVersion = 2;
inline constexpr quint32 kFirstRoomFormatVersion = 1;
// The first version whose blocks start with a time mark.
inline constexpr quint32 kTimedRoomFormatVersion = 2;
inline constexpr std::size_t kTimeMarkSize = 8;
inline constexpr std::size_t kRoomHeaderSize = 16;

inline constexpr char kSnapshotTag[4] = {'S', 'N', 'A', 'P'};
inline constexpr char kJournalTag[4] = {'J', 'R', 'N', 'L'};
inline constexpr std::size_t kBlockHeaderSize = 16;
inline constexpr std::size_t kBlockTrailerSize = 4;
inline constexpr std::size_t kBlockOverhead = kBlockHeaderSize + kBlockTrailerSize;
// Larger payloads are split; a reader takes a larger length for damage. A snapshot of
// the fullest pad (71,940 records) fits in one block.
inline constexpr std::size_t kMaxBlockPayload = std::size_t(1) << 20;
inline constexpr std::size_t kMaxBlockSize = kBlockOverhead + kMaxBlockPayload;
// The records that one block of this version holds at most, beside its time mark.
inline constexpr std::size_t kMaxBlockRecords = kMaxBlockPayload - kTimeMarkSize;

// Journal bytes past which the writer's next commit compacts the file instead.
inline constexpr qint64 kRoomCompactionThreshold = qint64(4) << 20;
// No room file the relay writes is larger: the header, a snapshot, a journal short of
// the compaction threshold and the block that crossed it. A larger file is not a torn
// write but damage, and is refused before it is read.
inline constexpr qint64 kMaxRoomFileSize = qint64(kRoomHeaderSize + 2 * kMaxBlockSize) + kRoomCompactionThreshold;

// The mode of a room file the relay creates, and of its lock: the room is the relay's
// alone, read by neither its group nor others.
inline constexpr mode_t kRoomFileMode = 0600;

enum class BlockKind { Snapshot, Journal };

struct RoomBlock
{
    BlockKind kind;
    quint64 sequence;
    const char *payload;
    std::size_t payloadSize;
    std::size_t totalSize; // header, payload and checksum
};

// The header of this version; an older one only for tests and tools that make old files.
QByteArray encodeRoomHeader(quint32 version = kRoomFormatVersion);

// The version of a header whose magic is right, whatever its version; nothing when the
// bytes do not start with the magic.
std::optional<quint32> roomHeaderVersion(const char *bytes, std::size_t size);
// Whether a header of this format's version is intact.
bool roomHeaderIntact(const char *bytes);

// Appends one block of this version: the time mark, then recordsSize bytes of records.
void appendRoomBlock(QByteArray &out, BlockKind kind, quint64 sequence, qint64 timeMark, const char *records,
                     std::size_t recordsSize);
// Appends one block of version 1, whose payload is the records alone.
void appendUntimedRoomBlock(QByteArray &out, BlockKind kind, quint64 sequence, const char *records,
                            std::size_t recordsSize);

// The payload size that the block header at bytes gives, when its tag is known and its
// length valid and within available; nothing otherwise. The checksum is not checked.
std::optional<std::size_t> roomBlockPayloadSize(const char *bytes, std::size_t available);
// The block at bytes, when it is whole and its checksum holds; nothing otherwise.
std::optional<RoomBlock> parseRoomBlock(const char *bytes, std::size_t available);
