#pragma once

#include "syncpolicy.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstddef>

class PadHistory;

// A room kept in one file, crash-safe: a header, a snapshot of the picture, then an
// append-only journal of checksummed blocks (docs/room-format.md). Appends are written
// and fdatasync'ed as the sync policy says; once the journal passes a bound the file is
// compacted into a fresh snapshot, written beside it, synced, renamed over it, and the
// folder synced. After a crash at any point the file reloads as a prefix of what was
// appended that holds everything committed before it.
//
// The file follows the history it is given: appends go through here to both. When
// the file cannot be written, failed() says so once and the history alone goes on.
class RoomFile : public QObject
{
    Q_OBJECT
public:
    // Journal bytes past which the next commit compacts the file. A snapshot is at
    // most about 576 KB, so the file stays under a few MB.
    static constexpr qint64 kCompactionThreshold = qint64(4) << 20;

    RoomFile(const QString &path, SyncPolicy policy, PadHistory &history, QObject *parent = nullptr);
    ~RoomFile() override;

    // Loads the file into the history (after clearing it), or creates the file when it
    // does not exist. Throws RoomFileError, leaving the file as it was, when the file
    // is not a room, is of a newer version or is damaged before its tail. A torn tail
    // is cut off with notice(); a file that cannot be written is reported with failed().
    void open();
    // Whole 8-byte records: into the history at once, into the file as the policy says.
    void append(const char *records, std::size_t size);
    // Writes what is gathered and fdatasyncs it now, whatever the policy.
    void sync();
    // Writes what is gathered (synced unless the policy is none) and closes the file;
    // later appends go to the history only.
    void close();

    bool isWriting() const { return m_fd >= 0; }
    const QString &path() const { return m_path; }

signals:
    // One line about what loading repaired: a torn tail dropped.
    void notice(const QString &line);
    // The file cannot be written any more; the room is kept in memory only from now on.
    void failed(const QString &message);

private:
    void commit(bool durable);
    void writePending();
    void compact();
    void stopWriting(const QString &message);

    const QString m_path;
    const SyncPolicy m_policy;
    PadHistory &m_history;
    int m_fd = -1;
    // Appended but not yet written: at most one block, written with one write and
    // synced before the next, so that a crash can tear only the last block.
    QByteArray m_pending;
    bool m_snapshotDue = false;
    // The block being written, kept to reuse its memory.
    QByteArray m_blocks;
    qint64 m_journalSize = 0;
    quint64 m_nextSequence = 1;
    bool m_unsynced = false;
    QTimer m_commitTimer;
};
