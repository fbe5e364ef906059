#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <thread>

// The disk side of a room file, on a thread of its own so that a write, an fsync or a
// compaction never holds up the event loop that relays the room. Jobs run in the order
// they are given. The first failure stops it: later jobs are dropped, failure() says
// what it was, and the sink is called, on the writer's thread.
class RoomFileWriter
{
public:
    using FailureSink = std::function<void()>;

    // Takes over fd (the room file, positioned at its end; -1 when there is none yet).
    RoomFileWriter(const QString &path, int fd, FailureSink onFailure);
    // Finishes every job given, then closes the file.
    ~RoomFileWriter();

    RoomFileWriter(const RoomFileWriter &) = delete;
    RoomFileWriter &operator=(const RoomFileWriter &) = delete;

    // Appends bytes to the file with one write.
    void append(QByteArray bytes);
    // Makes contents the whole file: written beside it, fsynced, renamed over it, and
    // the folder fsynced. Later appends go to the new file.
    void replace(QByteArray contents);
    // fdatasyncs what was appended since the last sync.
    void sync();

    // Makes contents the whole file at path, as replace() does, and returns the new file
    // open and positioned at its end. FILE.tmp is created afresh (never through a link,
    // never over a file already there) with mode, and removed by nobody but this call
    // if anything fails. Throws RoomFileError.
    static int writeWhole(const QString &path, const QByteArray &contents, mode_t mode);

    // Why the file written to is no longer the one at the path (deleted, or another file
    // put there), or no longer ends where the writer left it (cut short or grown by
    // another program); empty while all is well. Call it only while the writer is idle.
    QString whyFileLost() const;

    // Whether a job is waiting or running.
    bool busy() const;
    void waitUntilIdle();
    // The failure that stopped it; empty while it works.
    QString failure() const;

private:
    enum class Step { Append, Replace, Sync };
    struct Job
    {
        Step step;
        QByteArray bytes;
    };

    void give(Job job);
    void run();
    void perform(const Job &job);
    void replaceFile(const QByteArray &contents);

    const QString m_path;
    const FailureSink m_onFailure;
    // Used by the writer's thread, and by others only while it is idle.
    int m_fd;
    bool m_unsynced = false;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Job> m_jobs;
    bool m_running = false;
    bool m_stopping = false;
    QString m_failure;
    std::thread m_thread;
};
