#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <sys/types.h>
#include <vector>

// What a room file holds, read and checked without changing the file. The file is
// untrusted: nothing larger than the relay ever writes (kMaxRoomFileSize) is read, and
// telling a torn tail from damage costs time linear in the file's size.
struct RoomContents
{
    // When records arrived: the records from firstRecord (an index, not a byte offset)
    // up to the next mark's came at msecs, the relay's wall clock in milliseconds since
    // 1970 UTC. One mark per block, in the file's order; the times need not rise, since
    // a wall clock can be set back.
    struct TimeMark
    {
        qsizetype firstRecord;
        qint64 msecs;
    };

    // The format version the file was written in.
    quint32 version = 0;
    // The snapshot's records, then the journal's, in order.
    QByteArray records;
    // Empty for a file of version 1, whose records came at no known time.
    std::vector<TimeMark> times;
    // Where the last intact block ends; anything after it is a torn tail.
    qint64 intactSize = 0;
    qint64 fileSize = 0;
    // Bytes of the journal blocks up to intactSize.
    qint64 journalSize = 0;
    // The sequence number of the next journal block.
    quint64 nextSequence = 1;

    bool hasTornTail() const { return intactSize < fileSize; }
    // The one line that tells what was dropped.
    QString tornTailNotice(const QString &path) const;

    // Each throws RoomFileError, naming path, when the file cannot be read, is not a
    // regular file, is not a room, is of a newer version, is larger than a room file can
    // be, or is damaged anywhere but in a tail shorter than one block (a block of a timed
    // version too short for its time mark is damage).
    // Opens path without following a FIFO or a device into a read that never returns.
    static RoomContents read(const QString &path);
    // Reads through fd, an open regular file, from its start.
    static RoomContents read(int fd, const QString &path);
    // The same checks on bytes already read.
    static RoomContents parse(const QByteArray &bytes, const QString &path);

    // Throws RoomFileError, naming what it is, unless mode is a regular file's.
    static void requireRegularFile(mode_t mode, const QString &path);
};
