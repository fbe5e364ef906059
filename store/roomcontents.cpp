/*
 * Loads a room file in one pass: the header first, then the snapshot block, then journal blocks
 * one after another until the bytes end or a block fails to parse. Both read() overloads end in
 * parse(), so a file on disk and bytes in memory meet the same checks. Refusals are thrown, so a
 * RoomContents comes back only when everything up to intactSize was accepted. A last block that
 * fails is either refused as damage or left outside intactSize for the caller to cut off.
 */
#include "store/roomcontents.h"

#include "store/crc32cprefixes.h"
#include "store/roomfileerror.h"
#include "store/roomformat.h"

#include "net/drawpoint.h"

#include <QFile>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void cannotRead(const QString &path)
{
    // The words come from errno, so call this straight after the failed call, before anything else
    // can change it.
    RoomFileError::refuse(path, QStringLiteral("cannot read: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
}

// Asked only once S_ISREG has failed, so the default case stands for types without words of their
// own here, such as a symbolic link.
QString fileType(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return QStringLiteral("a folder");
    case S_IFIFO:
        return QStringLiteral("a FIFO");
    case S_IFSOCK:
        return QStringLiteral("a socket");
    case S_IFCHR:
    case S_IFBLK:
        return QStringLiteral("a device");
    default:
        return QStringLiteral("not a plain file");
    }
}

// The header's magic and version, on the first bytes of a file: a file that is not a
// room is not read any further.
quint32 checkHeader(const char *bytes, std::size_t size, const QString &path)
{
    const std::optional<quint32> version = roomHeaderVersion(bytes, size);
    if (!version)
        RoomFileError::refuse(path, QStringLiteral("not a sketchpad room file"));
    // Judged before the checksum, so a file of a newer format is reported as newer even if its
    // header is summed in another way.
    if (*version > kRoomFormatVersion)
        RoomFileError::refuse(path, QStringLiteral("room format version %1 is newer than this program reads (%2)")
                                        .arg(*version)
                                        .arg(kRoomFormatVersion));
    if (*version < kFirstRoomFormatVersion)
        RoomFileError::refuse(path, QStringLiteral("unknown room format version %1").arg(*version));
    // The size is tested first because roomHeaderIntact gets no length: a file cut inside its
    // header must not reach it.
    if (size < kRoomHeaderSize || !roomHeaderIntact(bytes))
        RoomFileError::refuse(path, QStringLiteral("damaged header (checksum mismatch)"));
    return *version;
}

// Takes a block's time mark, when the version has them, and its records; false when
// the payload is too short to hold the mark.
bool takeBlock(RoomContents &contents, const RoomBlock &block)
{
    const char *records = block.payload;
    std::size_t size = block.payloadSize;
    if (contents.version >= kTimedRoomFormatVersion) {
        if (size < kTimeMarkSize)
            return false;
        // The mark is pushed before the records are appended, so firstRecord is the count gathered
        // so far: with 80 bytes of 8-byte records already taken, this block starts at record 10.
        contents.times.push_back({contents.records.size() / qsizetype(kRecordSize), qFromLittleEndian<qint64>(records)});
        records += kTimeMarkSize;
        size -= kTimeMarkSize;
    }
    contents.records.append(records, qsizetype(size));
    return true;
}

void checkSize(qint64 size, const QString &path)
{
    if (size > kMaxRoomFileSize)
        RoomFileError::refuse(path, QStringLiteral("damaged: %1 bytes, more than a room file ever holds (%2)")
                                        .arg(size)
                                        .arg(kMaxRoomFileSize));
}

// Whether an intact block starts anywhere in bytes from offset on. Each offset costs
// O(log block size), not a checksum of a whole block: the checksums of the stretch's
// prefixes are taken once.
bool intactBlockFrom(const QByteArray &bytes, std::size_t offset)
{
    // offset must not be past the end, or this unsigned subtraction wraps; parse() passes offset +
    // 1 only while offset < size.
    const std::size_t size = std::size_t(bytes.size()) - offset;
    const char *data = bytes.constData() + offset;
    const Crc32cPrefixes checksums(data, size);
    // Written as a sum, not as size - kBlockOverhead, which would wrap for a stretch shorter than
    // an empty block.
    for (std::size_t at = 0; at + kBlockOverhead <= size; ++at) {
        const std::optional<std::size_t> payloadSize = roomBlockPayloadSize(data + at, size - at);
        if (!payloadSize)
            continue;
        const std::size_t checked = kBlockHeaderSize + *payloadSize;
        // The checksum covers block header and payload and sits right behind them. This read
        // relies on roomBlockPayloadSize turning down sizes that do not fit in the size - at bytes
        // it was given.
        if (qFromLittleEndian<quint32>(data + at + checked) == checksums.of(at, at + checked))
            return true;
    }
    return false;
}

} // namespace

QString RoomContents::tornTailNotice(const QString &path) const
{
    return QStringLiteral("%1: dropped a torn tail of %2 bytes at byte %3 (a write cut short by a crash)")
        .arg(path)
        .arg(fileSize - intactSize)
        .arg(intactSize);
}

// Needs only a mode, so RoomFile::open() can ask with lstat's answer before it opens anything.
void RoomContents::requireRegularFile(mode_t mode, const QString &path)
{
    if (!S_ISREG(mode))
        RoomFileError::refuse(path, QStringLiteral("not a regular file but %1").arg(fileType(mode)));
}

RoomContents RoomContents::read(const QString &path)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        cannotRead(path);
    try {
        RoomContents contents = read(fd, path);
        ::close(fd);
        return contents;
    } catch (...) {
        ::close(fd);
        // Any exception passes through here, not just RoomFileError, since allocating the file's
        // bytes can throw as well.
        throw;
    }
}

RoomContents RoomContents::read(int fd, const QString &path)
{
    struct stat status{};
    if (::fstat(fd, &status) != 0)
        cannotRead(path);
    // Asked of the open descriptor, so the answer holds for the very file read below, whatever the
    // path names by now.
    requireRegularFile(status.st_mode, path);
    // Returns fewer than size bytes only at the end of the file. A short read goes on where it
    // stopped: given 60 of 100 bytes, it asks for 40 more at at + 60. pread leaves the
    // descriptor's own offset alone.
    const auto readAt = [&](char *into, std::size_t size, off_t at) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t got = ::pread(fd, into + done, size - done, at + off_t(done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                cannotRead(path);
            if (got == 0)
                break;
            done += std::size_t(got);
        }
        return done;
    };
    char header[kRoomHeaderSize];
    checkHeader(header, readAt(header, sizeof header, 0), path);
    // Comes before the allocation, so a huge file is refused without asking for that much memory.
    checkSize(status.st_size, path);
    QByteArray bytes(qsizetype(status.st_size), Qt::Uninitialized);
    // The file may have shrunk since fstat; the buffer is uninitialized, so the part not filled
    // must go before parse() sees it.
    bytes.truncate(qsizetype(readAt(bytes.data(), std::size_t(bytes.size()), 0)));
    return parse(bytes, path);
}

RoomContents RoomContents::parse(const QByteArray &bytes, const QString &path)
{
    const auto size = std::size_t(bytes.size());
    const char *data = bytes.constData();
    RoomContents contents;
    contents.version = checkHeader(data, size, path);
    checkSize(qint64(size), path);

    // The snapshot was written whole before it got its name: damage there is never a
    // torn tail.
    std::size_t offset = kRoomHeaderSize;
    // checkHeader has refused anything shorter than a header, so size - offset cannot wrap here.
    const std::optional<RoomBlock> snapshot = parseRoomBlock(data + offset, size - offset);
    // takeBlock stands last, so nothing is taken from a block of the wrong kind or sequence. The
    // snapshot is number 0; the journal counts from 1.
    if (!snapshot || snapshot->kind != BlockKind::Snapshot || snapshot->sequence != 0
        || !takeBlock(contents, *snapshot))
        RoomFileError::refuse(path, QStringLiteral("damaged snapshot block at byte %1").arg(offset));
    offset += snapshot->totalSize;

    // At each turn all bytes before offset are intact and taken.
    while (offset < size) {
        const std::optional<RoomBlock> block = parseRoomBlock(data + offset, size - offset);
        if (!block) {
            // A crash tears only the end of the one block being written, so a longer
            // tail, or damage with intact blocks after it, is not a torn tail.
            if (size - offset > kMaxBlockSize)
                RoomFileError::refuse(path, QStringLiteral("damaged block at byte %1 with %2 bytes after it, more than a block")
                                                .arg(offset)
                                                .arg(size - offset));
            // The search tries every later byte, since the failed block's own length may be what
            // is damaged.
            if (intactBlockFrom(bytes, offset + 1))
                RoomFileError::refuse(path, QStringLiteral("damaged block at byte %1 with intact blocks after it").arg(offset));
            // offset still points at the failed block, so intactSize ends just before it.
            break;
        }
        // An intact block out of place is refused even at the very end of the file: after blocks 1
        // and 2, another 2 or a 4 is an error, not a torn tail.
        if (block->kind != BlockKind::Journal || block->sequence != contents.nextSequence)
            RoomFileError::refuse(path, QStringLiteral("block out of order at byte %1 (sequence %2 where %3 belongs)")
                                            .arg(offset)
                                            .arg(block->sequence)
                                            .arg(contents.nextSequence));
        if (!takeBlock(contents, *block))
            RoomFileError::refuse(path, QStringLiteral("damaged block at byte %1 (too short for its time mark)").arg(offset));
        contents.journalSize += qint64(block->totalSize);
        ++contents.nextSequence;
        offset += block->totalSize;
    }
    // If the last good block ends at byte 960 of 1000, intactSize is 960 and the tail is 40 bytes;
    // without a tail both sizes are equal.
    contents.intactSize = qint64(offset);
    contents.fileSize = qint64(size);
    return contents;
}
