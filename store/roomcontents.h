#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// What a room file holds, read and checked without changing the file.
struct RoomContents
{
    // The snapshot's records, then the journal's, in order.
    QByteArray records;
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

    // Throws RoomFileError when the file cannot be read, is not a room, is of a newer
    // version, or is damaged anywhere but in its tail.
    static RoomContents read(const QString &path);
};
