#include "roomfile.h"

#include "padhistory.h"
#include "roomcontents.h"
#include "roomfileerror.h"
#include "roomfilewriter.h"
#include "roomformat.h"

#include "drawpoint.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(PadHistory::kPositions * kRecordSize <= kMaxBlockPayload, "a snapshot fits in one block");

RoomFile::RoomFile(const QString &path, SyncPolicy policy, PadHistory &history, QObject *parent)
    : QObject(parent)
    , m_path(path)
    , m_policy(policy)
    , m_history(history)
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
    const QByteArray localPath = QFile::encodeName(m_path);
    struct stat status{};
    if (::stat(localPath.constData(), &status) != 0) {
        // Nothing to load, or nothing that could be loaded: a new room, if it can be
        // written at all.
        startWriter(-1);
        m_snapshotDue = true;
        commit(true, true);
        return;
    }

    const RoomContents contents = RoomContents::read(m_path);
    m_history.append(contents.records.constData(), std::size_t(contents.records.size()));
    if (contents.hasTornTail())
        emit notice(contents.tornTailNotice(m_path));
    // What a compaction cut short is left beside an intact file: the file wins.
    ::unlink(QFile::encodeName(m_path + QStringLiteral(".tmp")).constData());

    const int fd = ::open(localPath.constData(), O_RDWR | O_CLOEXEC);
    try {
        if (fd < 0)
            RoomFileError::cannotWrite(m_path, "open");
        if (contents.hasTornTail() && (::ftruncate(fd, contents.intactSize) != 0 || ::fdatasync(fd) != 0))
            RoomFileError::cannotWrite(m_path, "cutting off the torn tail");
        if (::lseek(fd, contents.intactSize, SEEK_SET) < 0)
            RoomFileError::cannotWrite(m_path, "seek");
    } catch (const RoomFileError &error) {
        if (fd >= 0)
            ::close(fd);
        stopWriting(QString::fromStdString(error.what()));
        return;
    }
    m_journalSize = contents.journalSize;
    m_nextSequence = contents.nextSequence;
    startWriter(fd);
}

void RoomFile::startWriter(int fd)
{
    m_writer = std::make_unique<RoomFileWriter>(m_path, fd, [this](const QString &message) {
        // From the writer's thread: the event loop hears of it at its next turn.
        QMetaObject::invokeMethod(this, [this, message] { stopWriting(message); }, Qt::QueuedConnection);
    });
}

void RoomFile::append(const char *records, std::size_t size)
{
    m_history.append(records, size);
    if (!m_writer)
        return;
    if (!m_snapshotDue) {
        if (std::size_t(m_pending.size()) + size > kMaxBlockPayload) {
            m_snapshotDue = true;
            m_pending.clear();
        } else {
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
    if (m_snapshotDue || m_journalSize + m_pending.size() >= kCompactionThreshold) {
        const QByteArray snapshot = m_history.replay();
        QByteArray file = encodeRoomHeader();
        appendRoomBlock(file, BlockKind::Snapshot, 0, snapshot.constData(), std::size_t(snapshot.size()));
        m_writer->replace(std::move(file));
        m_journalSize = 0;
        m_nextSequence = 1;
        m_snapshotDue = false;
    } else if (!m_pending.isEmpty()) {
        QByteArray block;
        appendRoomBlock(block, BlockKind::Journal, m_nextSequence++, m_pending.constData(),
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
