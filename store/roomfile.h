#pragma once

#include "store/roomformat.h"
#include "store/syncpolicy.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstddef>
#include <functional>
#include <memory>

class PadHistory;
class RoomFileWriter;
class RoomLock;

// A room kept in one file, crash-safe: a header, a snapshot of the picture, then an
// append-only journal of checksummed blocks (docs/room-format.md). Appends are gathered
// and committed as the sync policy says, one block per commit, synced before the next;
// once the journal passes a bound, or more than a block gathers between two commits,
// the commit writes a fresh snapshot beside the file, syncs it, renames it over the
// file and syncs the folder. A clear record compacts the file so at once: the
// snapshot then holds the clear record and what came after it. After a crash at any point the file reloads as a prefix
// of what was appended that holds everything committed before it.
//
// The room is one relay's: a second one on the same file, by this path or any other, is
// refused at open() (RoomLock). Each commit checks that the file at the path is still
// the one written to, of the size written; when it was deleted, replaced, cut short or
// grown by another program, the commit writes the whole room there afresh.
//
// Each block carries the time its first record arrived, by the wall clock given (the
// others came within the sync interval after it); a snapshot, the time it was taken.
// A file of the first version, without times, is written afresh in this one at open().
//
// The disk work runs on a writer thread; the event loop only gathers records. The file
// follows the history it is given: appends go through here to both. When the file
// cannot be written, failed() says so once and the history alone goes on.
class RoomFile : public QObject
{
    Q_OBJECT
public:
    // Journal bytes past which the next commit compacts the file. A snapshot is at
    // most about 576 KB, so the file stays under a few MB.
    static constexpr qint64 kCompactionThreshold = kRoomCompactionThreshold;

    // Milliseconds since 1970 UTC.
    using WallClock = std::function<qint64()>;
    static qint64 systemWallClock();

    RoomFile(const QString &path, SyncPolicy policy, PadHistory &history, WallClock clock = systemWallClock,
             QObject *parent = nullptr);
    ~RoomFile() override;

    // Locks the room (RoomLock), then loads the file into the history (after clearing
    // it), or creates it, mode 0600, when it does not exist; a file of an older version
    // is rewritten in this one, saying so with notice(). A path that is a symbolic
    // link is followed once, here: path() is the file it pointed at. Throws RoomFileError,
    // leaving the file as it was, when another relay holds the room, or the file is not
    // a regular file, not a room, of a newer version, damaged before its tail, or cannot
    // be opened, created or repaired. A torn tail is cut off with notice().
    void open();
    // Whole 8-byte records: into the history at once, into the file as the policy says.
    // With the policy always, or when they hold a clear record, it returns once they
    // are on the disk.
    void append(const char *records, std::size_t size);
    // Commits what is gathered and waits until it is on the disk, whatever the policy.
    void sync();
    // Commits what is gathered (synced unless the policy is none), waits for the disk,
    // closes the file and lets the lock go; later appends go to the history only.
    void close();

    bool isWriting() const { return m_writer != nullptr; }
    const QString &path() const { return m_path; }

signals:
    // One line about what the file needed: a torn tail dropped at loading, an old file
    // rewritten in this version, or the room
    // written afresh because its file was deleted, replaced or changed in size while
    // the relay ran.
    void notice(const QString &line);
    // The file cannot be written any more; the room is kept in memory only from now on.
    void failed(const QString &message);

private:
    // wait: commit even behind a commit in flight, and wait for the disk.
    void commit(bool durable, bool wait);
    void startWriter(int fd);
    // The header and a snapshot of the history, taken now: a whole file.
    QByteArray freshFile() const;
    void checkWriter();
    // The writer's thread asks for this when a write has failed; the failure itself is
    // read from the writer, under its lock.
    Q_INVOKABLE void takeWriterFailure();
    void stopWriting(const QString &message);

    QString m_path;
    std::unique_ptr<RoomLock> m_lock;
    const SyncPolicy m_policy;
    PadHistory &m_history;
    const WallClock m_clock;
    std::unique_ptr<RoomFileWriter> m_writer;
    // Appended but not yet committed: at most one block, so that a crash can tear only
    // the last block and damage before intact blocks is never a crash's doing.
    QByteArray m_pending;
    // When the first of m_pending arrived.
    qint64 m_pendingSince = 0;
    // More than a block gathered: the history holds it, the next commit is a snapshot.
    bool m_snapshotDue = false;
    qint64 m_journalSize = 0;
    quint64 m_nextSequence = 1;
    bool m_failed = false;
    QTimer m_commitTimer;
};
