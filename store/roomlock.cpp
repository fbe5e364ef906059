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
#include <unistd.h>

namespace {

// Enough for a pid and a newline.
constexpr std::size_t kPidTextSize = 24;

[[noreturn]] void refuse(const QString &roomPath, const QString &what)
{
    throw RoomFileError(QStringLiteral("%1: %2").arg(roomPath, what).toStdString());
}

QString holderOf(int fd)
{
    char text[kPidTextSize] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    bool ok = false;
    const qint64 pid = got > 0 ? QByteArray(text, got).trimmed().toLongLong(&ok) : 0;
    return ok && pid > 0 ? QStringLiteral("pid %1").arg(pid) : QStringLiteral("pid unknown");
}

} // namespace

RoomLock::RoomLock(const QString &roomPath)
{
    const QString lockPath = roomPath + QStringLiteral(".lock");
    // Never through a symbolic link planted in the room's folder, never blocking on
    // something that is not a file.
    m_fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  kRoomFileMode);
    if (m_fd < 0) {
        const int error = errno;
        const QString folder = QFileInfo(roomPath).absolutePath();
        if (error == ENOENT && !QFileInfo(folder).isDir())
            refuse(roomPath, QStringLiteral("cannot create the room file: the folder %1 does not exist").arg(folder));
        refuse(roomPath, QStringLiteral("cannot create its lock file %1: %2")
                             .arg(lockPath, QString::fromLocal8Bit(std::strerror(error))));
    }
    try {
        struct stat status{};
        if (::fstat(m_fd, &status) != 0)
            RoomFileError::cannotWrite(lockPath, "stat");
        RoomContents::requireRegularFile(status.st_mode, lockPath);
        if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                refuse(roomPath, QStringLiteral("in use by another relay (%1, holding %2)").arg(holderOf(m_fd), lockPath));
            RoomFileError::cannotWrite(lockPath, "flock");
        }
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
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
