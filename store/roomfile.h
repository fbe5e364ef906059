#pragma once

#include "syncpolicy.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstddef>
#include <memory>

class PadHistory;
class RoomFileWriter;

// A room kept in one file, crash-safe: a header, a snapshot of the picture, then an
// append-only journal of checksummed blocks (docs/room-format.md). Appends are gathered
// and committed as the sync policy says, one block per commit, synced before the next;
// once the journal passes a bound, or more than a block gathers between two commits,
// the commit writes a fresh snapshot beside the file, syncs it, renames it over the
// file and syncs the folder. After a crash at any point the file reloads as a prefix
// of what was appended that holds everything committed before it.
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
    static constexpr qint64 kCompactionThreshold = qint64(4) << 20;

    RoomFile(const QString &path, SyncPolicy policy, PadHistory &history, QObject *parent = nullptr);
    ~RoomFile() override;

    // Loads the file into the history (after clearing it), or creates the file when it
    // does not exist. Throws RoomFileError, leaving the file as it was, when the file
    // is not a room, is of a newer version or is damaged before its tail. A torn tail
    // is cut off with notice(); a file that cannot be written is reported with failed().
    void open();
    // Whole 8-byte records: into the history at once, into the file as the policy says.
    // With the policy always it returns once they are on the disk.
    void append(const char *records, std::size_t size);
    // Commits what is gathered and waits until it is on the disk, whatever the policy.
    void sync();
    // Commits what is gathered (synced unless the policy is none), waits for the disk
    // and closes the file; later appends go to the history only.
    void close();

    bool isWriting() const { return m_writer != nullptr; }
    const QString &path() const { return m_path; }

signals:
    // One line about what loading repaired: a torn tail dropped.
    void notice(const QString &line);
    // The file cannot be written any more; the room is kept in memory only from now on.
    void failed(const QString &message);

private:
    // wait: commit even behind a commit in flight, and wait for the disk.
    void commit(bool durable, bool wait);
    void startWriter(int fd);
    void checkWriter();
    void stopWriting(const QString &message);

    const QString m_path;
    const SyncPolicy m_policy;
    PadHistory &m_history;
    std::unique_ptr<RoomFileWriter> m_writer;
    // Appended but not yet committed: at most one block, so that a crash can tear only
    // the last block and damage before intact blocks is never a crash's doing.
    QByteArray m_pending;
    // More than a block gathered: the history holds it, the next commit is a snapshot.
    bool m_snapshotDue = false;
    qint64 m_journalSize = 0;
    quint64 m_nextSequence = 1;
    bool m_failed = false;
    QTimer m_commitTimer;
};
