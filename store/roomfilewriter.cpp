/*
 * Does a room's disk work on a thread of its own, fed by a queue of append, replace and sync jobs
 * that run in the order given. The mutex guards the queue, the running and stopping flags and the
 * failure text; the descriptor is used by jobs without it, so whyFileLost() may be called only
 * while the writer is idle. The first failed job ends the work: its message is kept, the queue is
 * emptied and later jobs are dropped. writeWhole() makes a complete file under a temporary name
 * and renames it into place.
 */
#include "store/roomfilewriter.h"

#include "store/roomfileerror.h"
#include "store/roomformat.h"
#include "store/roomlock.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void writeAll(int fd, const QByteArray &bytes, const QString &path)
{
    const char *data = bytes.constData();
    std::size_t size = std::size_t(bytes.size());
    while (size > 0) {
        // write() may take less than it was given: if 60 of 100 bytes went out, the next turn
        // writes the other 40. A failure can leave the first part in the file.
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            RoomFileError::cannotWrite(path, "write");
        }
        data += written;
        size -= std::size_t(written);
    }
}

} // namespace

// Takes over fd, which the destructor closes. The thread starts in the initializer list, so the
// members run() uses must be declared before m_thread.
RoomFileWriter::RoomFileWriter(const QString &path, int fd, FailureSink onFailure)
    : m_path(path)
    , m_onFailure(std::move(onFailure))
    , m_fd(fd)
    , m_thread([this] { run(); })
{
}

// Jobs already queued are still carried out, as run() returns only once the queue is empty. The
// descriptor is closed after the join, when no job can be using it.
RoomFileWriter::~RoomFileWriter()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

void RoomFileWriter::append(QByteArray bytes)
{
    give({Step::Append, std::move(bytes)});
}

void RoomFileWriter::replace(QByteArray contents)
{
    give({Step::Replace, std::move(contents)});
}

void RoomFileWriter::sync()
{
    give({Step::Sync, {}});
}

void RoomFileWriter::give(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        // Dropped without a word to the caller, who learns of it from failure().
        if (!m_failure.isEmpty())
            return;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

bool RoomFileWriter::busy() const
{
    std::lock_guard lock(m_mutex);
    return m_running || !m_jobs.empty();
}

// Returns after a failure too, since run() then empties the queue.
void RoomFileWriter::waitUntilIdle()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return !m_running && m_jobs.empty(); });
}

QString RoomFileWriter::failure() const
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

void RoomFileWriter::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        if (m_jobs.empty())
            return;
        const Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // Set under the same lock as the pop, so that nobody sees an empty queue and takes the
        // writer for idle while the job is still to be done.
        m_running = true;
        lock.unlock();
        QString failure;
        try {
            perform(job);
        } catch (const RoomFileError &error) {
            failure = QString::fromStdString(error.what());
        }
        lock.lock();
        m_running = false;
        if (!failure.isEmpty()) {
            // Stored before the callback, so whoever it calls finds the message. The callback runs
            // unlocked, or a call to failure() from it would deadlock.
            m_failure = failure;
            m_jobs.clear();
            lock.unlock();
            m_onFailure();
            lock.lock();
        }
        m_idle.notify_all();
    }
}

void RoomFileWriter::perform(const Job &job)
{
    switch (job.step) {
    case Step::Append:
        writeAll(m_fd, job.bytes, m_path);
        m_unsynced = true;
        break;
    case Step::Replace:
        replaceFile(job.bytes);
        break;
    case Step::Sync:
        if (m_unsynced && ::fdatasync(m_fd) != 0)
            RoomFileError::cannotWrite(m_path, "fdatasync");
        m_unsynced = false;
        break;
    }
}

void RoomFileWriter::replaceFile(const QByteArray &contents)
{
    // The new file keeps the mode that was given to the room.
    struct stat status{};
    // The mask keeps the permission bits and drops the file type.
    const mode_t mode = m_fd >= 0 && ::fstat(m_fd, &status) == 0 ? status.st_mode & 07777 : kRoomFileMode;
    // If this throws, m_fd is still the old, open descriptor.
    const int fd = writeWhole(m_path, contents, mode);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    m_unsynced = false;
}

int RoomFileWriter::writeWhole(const QString &path, const QByteArray &contents, mode_t mode)
{
    const QString temporary = path + QStringLiteral(".tmp");
    const QByteArray temporaryName = QFile::encodeName(temporary);
    // O_EXCL: a FILE.tmp that is there already is not ours to truncate, nor is what a
    // link there points at.
    const int fd = ::open(temporaryName.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRoomFileMode);
    if (fd < 0)
        RoomFileError::cannotWrite(temporary, "create");
    try {
        // Locked before it gets the room's name, so that the room is never unlocked.
        RoomLock::holdFile(fd, temporary);
        // The mode given to open() is cut down by the umask; fchmod sets it exactly.
        if (::fchmod(fd, mode) != 0)
            RoomFileError::cannotWrite(temporary, "fchmod");
        writeAll(fd, contents, temporary);
        // Must come before the rename, or a crash could leave the room's name on a file whose
        // bytes never reached the disk.
        if (::fsync(fd) != 0)
            RoomFileError::cannotWrite(temporary, "fsync");
        if (::rename(temporaryName.constData(), QFile::encodeName(path).constData()) != 0)
            RoomFileError::cannotWrite(path, "rename");
    } catch (const RoomFileError &) {
        ::close(fd);
        ::unlink(temporaryName.constData());
        throw;
    }

    // The new file now has the room's name, so a failure from here on closes it but has no
    // FILE.tmp to remove. Syncing the folder makes the rename itself last through a crash.
    try {
        const QString folder = QFileInfo(path).absolutePath();
        const int folderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd < 0)
            RoomFileError::cannotWrite(folder, "open folder");
        const int synced = ::fsync(folderFd);
        ::close(folderFd);
        if (synced != 0)
            RoomFileError::cannotWrite(folder, "fsync folder");
    } catch (const RoomFileError &) {
        ::close(fd);
        throw;
    }
    // Its offset is at the end of contents, where the next append belongs.
    return fd;
}

// An empty answer means no loss was found, which includes the case where the check itself failed.
QString RoomFileWriter::whyFileLost() const
{
    struct stat open{};
    if (m_fd < 0 || ::fstat(m_fd, &open) != 0)
        return {};
    struct stat named{};
    // lstat, so a symbolic link put at the path counts as another file, even one that points at
    // this one.
    if (::lstat(QFile::encodeName(m_path).constData(), &named) != 0)
        return errno == ENOENT ? QStringLiteral("deleted") : QString();
    if (named.st_dev != open.st_dev || named.st_ino != open.st_ino)
        return QStringLiteral("replaced by another file");
    // Appends go where the last one ended: a file cut short (truncate, an editor saving
    // in place) would get them after a hole of zeros, and one grown by someone else
    // after their bytes; either is refused as damaged at the next start.
    const off_t written = ::lseek(m_fd, 0, SEEK_CUR);
    // After 960 bytes written the offset is 960; a size of 500 now reads as "cut from 960 to 500
    // bytes".
    if (written >= 0 && open.st_size != written)
        return QStringLiteral("%1 from %2 to %3 bytes by another program")
            .arg(open.st_size < written ? QStringLiteral("cut") : QStringLiteral("grown"))
            .arg(qint64(written))
            .arg(qint64(open.st_size));
    return {};
}
