#include "roomfile.h"

#include "padhistory.h"
#include "roomcontents.h"
#include "roomfileerror.h"
#include "roomformat.h"

#include "drawpoint.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(PadHistory::kPositions * kRecordSize <= kMaxBlockPayload, "a snapshot fits in one block");

namespace {

[[noreturn]] void cannotWrite(const QString &path, const char *step)
{
    const int error = errno;
    throw RoomFileError(
        QStringLiteral("%1: cannot write (%2: %3)").arg(path, QLatin1String(step), QString::fromLocal8Bit(std::strerror(error)))
            .toStdString());
}

void writeAll(int fd, const char *data, std::size_t size, const QString &path)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            cannotWrite(path, "write");
        }
        data += written;
        size -= std::size_t(written);
    }
}

QByteArray localPath(const QString &path)
{
    return QFile::encodeName(path);
}

} // namespace

RoomFile::RoomFile(const QString &path, SyncPolicy policy, PadHistory &history, QObject *parent)
    : QObject(parent)
    , m_path(path)
    , m_policy(policy)
    , m_history(history)
{
    m_commitTimer.setSingleShot(true);
    m_commitTimer.setInterval(m_policy.interval);
    connect(&m_commitTimer, &QTimer::timeout, this, [this] { commit(m_policy.mode != SyncPolicy::Mode::None); });
}

RoomFile::~RoomFile()
{
    close();
}

void RoomFile::open()
{
    m_history.clear();
    struct stat status{};
    if (::stat(localPath(m_path).constData(), &status) != 0) {
        // Nothing to load, or nothing that could be loaded: a new room, if it can be
        // written at all.
        try {
            compact();
        } catch (const RoomFileError &error) {
            stopWriting(QString::fromStdString(error.what()));
        }
        return;
    }

    const RoomContents contents = RoomContents::read(m_path);
    m_history.append(contents.records.constData(), std::size_t(contents.records.size()));
    if (contents.hasTornTail())
        emit notice(contents.tornTailNotice(m_path));
    // What a compaction cut short is left beside an intact file: the file wins.
    ::unlink(localPath(m_path + QStringLiteral(".tmp")).constData());

    m_fd = ::open(localPath(m_path).constData(), O_RDWR | O_CLOEXEC);
    try {
        if (m_fd < 0)
            cannotWrite(m_path, "open");
        if (contents.hasTornTail()
            && (::ftruncate(m_fd, contents.intactSize) != 0 || ::fdatasync(m_fd) != 0))
            cannotWrite(m_path, "cutting off the torn tail");
        if (::lseek(m_fd, contents.intactSize, SEEK_SET) < 0)
            cannotWrite(m_path, "seek");
    } catch (const RoomFileError &error) {
        stopWriting(QString::fromStdString(error.what()));
        return;
    }
    m_journalSize = contents.journalSize;
    m_nextSequence = contents.nextSequence;
}

void RoomFile::append(const char *records, std::size_t size)
{
    m_history.append(records, size);
    if (m_fd < 0)
        return;
    if (!m_snapshotDue) {
        // More than one block gathers: the history holds it all, so the next commit
        // writes a snapshot, no larger than the pad, in place of the flood.
        if (std::size_t(m_pending.size()) + size > kMaxBlockPayload) {
            m_snapshotDue = true;
            m_pending.clear();
        } else {
            m_pending.append(records, qsizetype(size));
        }
    }
    if (m_policy.mode == SyncPolicy::Mode::Always)
        commit(true);
    else if (!m_commitTimer.isActive())
        m_commitTimer.start();
}

void RoomFile::sync()
{
    commit(true);
}

void RoomFile::close()
{
    commit(m_policy.mode != SyncPolicy::Mode::None);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void RoomFile::commit(bool durable)
{
    m_commitTimer.stop();
    if (m_fd < 0)
        return;
    try {
        if (m_snapshotDue || m_journalSize + m_pending.size() >= kCompactionThreshold)
            compact();
        else if (!m_pending.isEmpty())
            writePending();
        if (durable && m_unsynced) {
            if (::fdatasync(m_fd) != 0)
                cannotWrite(m_path, "fdatasync");
            m_unsynced = false;
        }
    } catch (const RoomFileError &error) {
        stopWriting(QString::fromStdString(error.what()));
    }
}

void RoomFile::writePending()
{
    m_blocks.clear();
    appendRoomBlock(m_blocks, BlockKind::Journal, m_nextSequence, m_pending.constData(),
                    std::size_t(m_pending.size()));
    m_pending.clear();
    m_unsynced = true;
    writeAll(m_fd, m_blocks.constData(), std::size_t(m_blocks.size()), m_path);
    ++m_nextSequence;
    m_journalSize += m_blocks.size();
}

void RoomFile::compact()
{
    // The history already holds what is gathered: the snapshot takes it along.
    const QByteArray snapshot = m_history.replay();
    QByteArray bytes = encodeRoomHeader();
    appendRoomBlock(bytes, BlockKind::Snapshot, 0, snapshot.constData(), std::size_t(snapshot.size()));
    m_pending.clear();
    m_snapshotDue = false;

    const QString temporary = m_path + QStringLiteral(".tmp");
    const int fd = ::open(localPath(temporary).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        cannotWrite(temporary, "open");
    try {
        writeAll(fd, bytes.constData(), std::size_t(bytes.size()), temporary);
        if (::fsync(fd) != 0)
            cannotWrite(temporary, "fsync");
        if (::rename(localPath(temporary).constData(), localPath(m_path).constData()) != 0)
            cannotWrite(m_path, "rename");
    } catch (const RoomFileError &) {
        ::close(fd);
        ::unlink(localPath(temporary).constData());
        throw;
    }
    // The new file is the room from here on, even if the folder's sync fails below.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    m_journalSize = 0;
    m_nextSequence = 1;
    m_unsynced = false;

    const QString folder = QFileInfo(m_path).absolutePath();
    const int folderFd = ::open(localPath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        cannotWrite(folder, "open folder");
    const int synced = ::fsync(folderFd);
    ::close(folderFd);
    if (synced != 0)
        cannotWrite(folder, "fsync folder");
}

void RoomFile::stopWriting(const QString &message)
{
    m_commitTimer.stop();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_pending.clear();
    m_snapshotDue = false;
    emit failed(message + QStringLiteral("; the room is kept in memory only from now on"));
}
