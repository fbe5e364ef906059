/*
 * Takes flocks without blocking, so a second relay is refused at once instead of waiting. The
 * constructor opens the lock file, locks it and only then writes its pid, which a refused relay
 * reads back through holderOf(); holdFile() writes nothing into the room file, and so looks for
 * the holder in the kernel's table.
 */
#include "store/roomlock.h"

#include "store/roomcontents.h"
#include "store/roomfileerror.h"
#include "store/roomformat.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Enough for a pid and a newline.
constexpr std::size_t kPidTextSize = 24;

// The holder locks before it writes its pid, so the text may still be empty; anything but a
// positive number gives "pid unknown".
QString holderOf(int fd)
{
    char text[kPidTextSize] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    bool ok = false;
    const qint64 pid = got > 0 ? QByteArray(text, got).trimmed().toLongLong(&ok) : 0;
    return ok && pid > 0 ? QStringLiteral("pid %1").arg(pid) : QStringLiteral("pid unknown");
}

// The pid that holds a flock on the file of status, from the kernel's table of locks
// ("1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF", device numbers in hex); 0 when
// it does not say.
qint64 flockHolderOf(const struct stat &status)
{
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray identity = QStringLiteral("%1:%2:%3")
                                    .arg(major(status.st_dev), 2, 16, QLatin1Char('0'))
                                    .arg(minor(status.st_dev), 2, 16, QLatin1Char('0'))
                                    .arg(quint64(status.st_ino))
                                    .toLatin1();
    // The table is read whole, since files in /proc give their size as 0. simplified() joins runs
    // of spaces, so the pid is field 4 and the device and inode are field 5; the line of a process
    // still waiting has an extra "->" that shifts them, and does not match.
    for (const QByteArray &line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 6 && fields.at(1) == "FLOCK" && fields.at(5) == identity)
            return fields.at(4).toLongLong();
    }
    return 0;
}

} // namespace

void RoomLock::holdFile(int fd, const QString &roomPath)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return;
    if (errno != EWOULDBLOCK)
        RoomFileError::cannotWrite(roomPath, "flock");
    struct stat status{};
    const qint64 pid = ::fstat(fd, &status) == 0 ? flockHolderOf(status) : 0;
    RoomFileError::refuse(roomPath, QStringLiteral("in use by another relay (%1) that reached the same file by another path")
                                        .arg(pid > 0 ? QStringLiteral("pid %1").arg(pid) : QStringLiteral("pid unknown")));
}

RoomLock::RoomLock(const QString &roomPath)
{
    const QString lockPath = roomPath + QStringLiteral(".lock");
    // Never through a symbolic link planted in the room's folder, never blocking on
    // something that is not a file.
    m_fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  kRoomFileMode);
    if (m_fd < 0) {
        // Saved first, as the file queries below may change errno.
        const int error = errno;
        const QString folder = QFileInfo(roomPath).absolutePath();
        if (error == ENOENT && !QFileInfo(folder).isDir())
            RoomFileError::refuse(roomPath, QStringLiteral("cannot create the room file: the folder %1 does not exist").arg(folder));
        RoomFileError::refuse(roomPath, QStringLiteral("cannot create its lock file %1: %2")
                                            .arg(lockPath, QString::fromLocal8Bit(std::strerror(error))));
    }
    // A constructor that throws gets no destructor call, so the descriptor has to be closed here.
    try {
        struct stat status{};
        if (::fstat(m_fd, &status) != 0)
            RoomFileError::cannotWrite(lockPath, "stat");
        RoomContents::requireRegularFile(status.st_mode, lockPath);
        if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                RoomFileError::refuse(roomPath, QStringLiteral("in use by another relay (%1, holding %2)").arg(holderOf(m_fd), lockPath));
            RoomFileError::cannotWrite(lockPath, "flock");
        }
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        // Done only once the lock is held, or it would wipe the holder's pid. Without the
        // truncation a shorter pid would leave the tail of a longer one: 42 written over 12345
        // leaves "42" and "45" on two lines, which holderOf() cannot parse.
        if (::ftruncate(m_fd, 0) != 0 || ::pwrite(m_fd, pid.constData(), std::size_t(pid.size()), 0) != pid.size())
            RoomFileError::cannotWrite(lockPath, "write");
    } catch (...) {
        ::close(m_fd);
        throw;
    }
}

RoomLock::~RoomLock()
{
    // Closing the last descriptor releases the lock.
    ::close(m_fd);
}
