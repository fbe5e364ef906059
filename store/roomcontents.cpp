#include "roomcontents.h"

#include "roomfileerror.h"
#include "roomformat.h"

#include <QFile>

namespace {

[[noreturn]] void refuse(const QString &path, const QString &what)
{
    throw RoomFileError(QStringLiteral("%1: %2").arg(path, what).toStdString());
}

// Whether an intact block starts anywhere from offset on. A crash tears only the end
// of what was being written, so damage with intact blocks after it is not a torn tail.
bool intactBlockFrom(const QByteArray &bytes, qsizetype offset)
{
    for (; offset + qsizetype(kBlockOverhead) <= bytes.size(); ++offset)
        if (parseRoomBlock(bytes.constData() + offset, std::size_t(bytes.size() - offset)))
            return true;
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

RoomContents RoomContents::read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        refuse(path, QStringLiteral("cannot read: %1").arg(file.errorString()));
    // The header first: a file that is not a room is not read any further.
    QByteArray bytes = file.read(kRoomHeaderSize);
    if (file.error() != QFileDevice::NoError)
        refuse(path, QStringLiteral("cannot read: %1").arg(file.errorString()));
    const std::optional<quint32> version = roomHeaderVersion(bytes.constData(), std::size_t(bytes.size()));
    if (!version)
        refuse(path, QStringLiteral("not a sketchpad room file"));
    if (*version > kRoomFormatVersion)
        refuse(path, QStringLiteral("room format version %1 is newer than this program reads (%2)")
                         .arg(*version)
                         .arg(kRoomFormatVersion));
    if (*version != kRoomFormatVersion)
        refuse(path, QStringLiteral("unknown room format version %1").arg(*version));
    bytes += file.readAll();
    if (file.error() != QFileDevice::NoError)
        refuse(path, QStringLiteral("cannot read: %1").arg(file.errorString()));
    const auto size = std::size_t(bytes.size());
    const char *data = bytes.constData();
    if (size < kRoomHeaderSize || !roomHeaderIntact(data))
        refuse(path, QStringLiteral("damaged header (checksum mismatch)"));

    // The snapshot was written whole before it got its name: damage there is never a
    // torn tail.
    RoomContents contents;
    std::size_t offset = kRoomHeaderSize;
    const std::optional<RoomBlock> snapshot = parseRoomBlock(data + offset, size - offset);
    if (!snapshot || snapshot->kind != BlockKind::Snapshot || snapshot->sequence != 0)
        refuse(path, QStringLiteral("damaged snapshot block at byte %1").arg(offset));
    contents.records.append(snapshot->payload, qsizetype(snapshot->payloadSize));
    offset += snapshot->totalSize;

    while (offset < size) {
        const std::optional<RoomBlock> block = parseRoomBlock(data + offset, size - offset);
        if (!block) {
            if (intactBlockFrom(bytes, qsizetype(offset) + 1))
                refuse(path, QStringLiteral("damaged block at byte %1 with intact blocks after it").arg(offset));
            break;
        }
        if (block->kind != BlockKind::Journal || block->sequence != contents.nextSequence)
            refuse(path, QStringLiteral("block out of order at byte %1 (sequence %2 where %3 belongs)")
                             .arg(offset)
                             .arg(block->sequence)
                             .arg(contents.nextSequence));
        contents.records.append(block->payload, qsizetype(block->payloadSize));
        contents.journalSize += qint64(block->totalSize);
        ++contents.nextSequence;
        offset += block->totalSize;
    }
    contents.intactSize = qint64(offset);
    contents.fileSize = qint64(size);
    return contents;
}
