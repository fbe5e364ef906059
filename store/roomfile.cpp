#include "store/roomfile.h"

#include "store/padhistory.h"
#include "store/roomcontents.h"
#include "store/roomfileerror.h"
#include "store/roomfilewriter.h"
#include "store/roomformat.h"
#include "store/roomlock.h"

#include "net/drawpoint.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A room given as a symbolic link is the file the link points at when the relay starts:
// compactions replace that file, not the link.
QString followedOnce(const QString &path)
{
    struct stat status{};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISLNK(status.st_mode))
        return path;
    const QString target = QFileInfo(path).canonicalFilePath();
    if (target.isEmpty())
        throw RoomFileError(
            QStringLiteral("%1: a symbolic link to nothing (give the file it should point at)").arg(path).toStdString());
    return target;
}

} // namespace

static_assert((PadHistory::kPositions + 1) * kRecordSize <= kMaxBlockRecords,
              "a snapshot fits in one block, with the clear record before it");

namespace {

bool holdsAClear(const char *records, std::size_t size)
{
    for (std::size_t offset = 0; offset < size; offset += kRecordSize)
        if (isClearRecord(records + offset))
            return true;
    return false;
}

} // namespace

qint64 RoomFile::systemWallClock()
{
    return QDateTime::currentMSecsSinceEpoch();
}

RoomFile::RoomFile(const QString &path, SyncPolicy policy, PadHistory &history, WallClock clock, QObject *parent)
    : QObject(parent)
    , m_path(path)
    , m_policy(policy)
    , m_history(history)
    , m_clock(std::move(clock))
{
    m_commitTimer.setSingleShot(true);
    m_commitTimer.setInterval(m_policy.interval);
    connect(&m_commitTimer, &QTimer::timeout, this,
            [this] { commit(m_policy.mode != SyncPolicy::Mode::None, false); });
}

RoomFile::~RoomFile()
{
    close();
}

void RoomFile::open()
{
    m_history.clear();
    m_path = followedOnce(m_path);
    m_lock = std::make_unique<RoomLock>(m_path);
    const QByteArray localPath = QFile::encodeName(m_path);
    // Only the lock's holder writes FILE.tmp, so one found once the room is locked is
    // what a compaction cut short left beside an intact file: the file wins. Not before:
    // the same folder mounted twice gives a second relay the first one's FILE.tmp.
    const auto removeLeftover = [&] { ::unlink(QFile::encodeName(m_path + QStringLiteral(".tmp")).constData()); };

    struct stat status{};
    if (::lstat(localPath.constData(), &status) != 0) {
        if (errno != ENOENT)
            RoomFileError::cannotWrite(m_path, "stat");
        removeLeftover();
        // A new room: written whole before it gets its name, like every compaction.
        startWriter(RoomFileWriter::writeWhole(m_path, freshFile(), kRoomFileMode));
        return;
    }
    // Something else at the path is refused before it is opened: opening a device can
    // act on it, and opening a FIFO can wait for ever.
    RoomContents::requireRegularFile(status.st_mode, m_path);

    const int fd = ::open(localPath.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        RoomFileError::cannotWrite(m_path, "open");
    try {
        RoomLock::holdFile(fd, m_path);
        removeLeftover();
        const RoomContents contents = RoomContents::read(fd, m_path);
        if (contents.version < kRoomFormatVersion) {
            // Its blocks cannot take time marks: the room is written afresh in this
            // version, its records as of now, through FILE.tmp like a compaction.
            m_history.append(contents.records.constData(), std::size_t(contents.records.size()));
            const int fresh = RoomFileWriter::writeWhole(m_path, freshFile(), status.st_mode & 07777);
            ::close(fd);
            emit notice(QStringLiteral("%1: written afresh in room format version %2 (it was version %3)")
                            .arg(m_path)
                            .arg(kRoomFormatVersion)
                            .arg(contents.version));
            startWriter(fresh);
            return;
        }
        if (contents.hasTornTail() && (::ftruncate(fd, contents.intactSize) != 0 || ::fdatasync(fd) != 0))
            RoomFileError::cannotWrite(m_path, "cutting off the torn tail");
        if (::lseek(fd, contents.intactSize, SEEK_SET) < 0)
            RoomFileError::cannotWrite(m_path, "seek");
        m_history.append(contents.records.constData(), std::size_t(contents.records.size()));
        if (contents.hasTornTail())
            emit notice(contents.tornTailNotice(m_path));
        m_journalSize = contents.journalSize;
        m_nextSequence = contents.nextSequence;
    } catch (const RoomFileError &) {
        ::close(fd);
        throw;
    }
    startWriter(fd);
}

void RoomFile::startWriter(int fd)
{
    m_writer = std::make_unique<RoomFileWriter>(m_path, fd, [this] {
        // From the writer's thread: the event loop hears of it at its next turn. Nothing
        // but the call crosses the threads through Qt's queue, whose lock the thread
        // sanitizer cannot see; the message waits in the writer, behind its own lock.
        QMetaObject::invokeMethod(this, "takeWriterFailure", Qt::QueuedConnection);
    });
}

void RoomFile::takeWriterFailure()
{
    // The writer may have been stopped meanwhile, by a failure seen first on this thread.
    if (!m_writer)
        return;
    const QString failure = m_writer->failure();
    if (!failure.isEmpty())
        stopWriting(failure);
}

void RoomFile::append(const char *records, std::size_t size)
{
    m_history.append(records, size);
    if (!m_writer)
        return;
    if (holdsAClear(records, size)) {
        // What came before is gone from the room: the file follows at once, compacted
        // through FILE.tmp like any compaction, so that it is the old room or the
        // cleared one, never a mix, whenever the relay stops.
        m_snapshotDue = true;
        m_pending.clear();
        commit(m_policy.mode != SyncPolicy::Mode::None, true);
        return;
    }
    if (!m_snapshotDue) {
        if (std::size_t(m_pending.size()) + size > kMaxBlockRecords) {
            m_snapshotDue = true;
            m_pending.clear();
        } else {
            if (m_pending.isEmpty())
                m_pendingSince = m_clock();
            m_pending.append(records, qsizetype(size));
        }
    }
    if (m_policy.mode == SyncPolicy::Mode::Always)
        commit(true, true);
    else if (!m_commitTimer.isActive())
        m_commitTimer.start();
}

void RoomFile::sync()
{
    commit(true, true);
}

void RoomFile::close()
{
    commit(m_policy.mode != SyncPolicy::Mode::None, true);
    m_writer.reset();
    m_lock.reset();
}

void RoomFile::commit(bool durable, bool wait)
{
    m_commitTimer.stop();
    if (!m_writer)
        return;
    // A commit waits for the one in flight; meanwhile more records gather behind it.
    if (!wait && m_writer->busy()) {
        m_commitTimer.start();
        return;
    }
    // The file at the path must still be the one written to, or what is written is lost
    // at the next start: once the writer is idle nothing moves the path but others.
    m_writer->waitUntilIdle();
    const QString lost = m_writer->whyFileLost();
    if (!lost.isEmpty()) {
        emit notice(QStringLiteral("%1: %2 while the relay ran; writing the room there afresh").arg(m_path, lost));
        m_snapshotDue = true;
    }
    if (m_snapshotDue || m_journalSize + m_pending.size() >= kCompactionThreshold) {
        m_writer->replace(freshFile());
        m_journalSize = 0;
        m_nextSequence = 1;
        m_snapshotDue = false;
    } else if (!m_pending.isEmpty()) {
        QByteArray block;
        appendRoomBlock(block, BlockKind::Journal, m_nextSequence++, m_pendingSince, m_pending.constData(),
                        std::size_t(m_pending.size()));
        m_journalSize += block.size();
        m_writer->append(std::move(block));
    }
    m_pending.clear();
    if (durable)
        m_writer->sync();
    if (wait)
        checkWriter();
}

QByteArray RoomFile::freshFile() const
{
    const QByteArray snapshot = m_history.replay();
    QByteArray file = encodeRoomHeader();
    appendRoomBlock(file, BlockKind::Snapshot, 0, m_clock(), snapshot.constData(), std::size_t(snapshot.size()));
    return file;
}

void RoomFile::checkWriter()
{
    m_writer->waitUntilIdle();
    const QString failure = m_writer->failure();
    if (!failure.isEmpty())
        stopWriting(failure);
}

void RoomFile::stopWriting(const QString &message)
{
    // Once: the writer's own report may still be on its way through the event loop.
    if (m_failed)
        return;
    m_failed = true;
    m_commitTimer.stop();
    m_writer.reset();
    m_pending.clear();
    m_snapshotDue = false;
    emit failed(message + QStringLiteral("; the room is kept in memory only from now on"));
}
