/*
 * Returns the fixed-size secret kept at a path, making the file first when there is none.
 * readOrCreate tries the exclusive creation and then opens the path afresh, so a secret made just
 * now passes the same checks as an old one. Failures leave through fail as an Error, and
 * Descriptor closes what was opened while the stack unwinds.
 */
#include "app/secretfile.h"

#include "web/accesskeys.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace secretfile {
namespace {

constexpr mode_t kOwnerOnly = 0600;
constexpr std::size_t kSize = std::size_t(AccessKeys::kSecretSize);

[[noreturn]] void fail(const QString &path, const QString &what)
{
    // Both values go in with one arg call, so a percent sign in the path is not taken for a place
    // marker.
    throw Error(QStringLiteral("the secret file %1 %2").arg(path, what).toStdString());
}

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Closes the descriptor on every way out.
class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

void create(const QString &path, const QByteArray &name)
{
    QByteArray secret(qsizetype(kSize), Qt::Uninitialized);
    // The whole request or nothing: getrandom blocks only until the pool is first ready.
    if (::getrandom(secret.data(), kSize, 0) != ssize_t(kSize))
        fail(path, QStringLiteral("cannot be made: the system gave no random bytes: %1").arg(systemReason(errno)));
    // O_EXCL makes the test for an existing file and its creation one step. A symbolic link at the
    // path counts as existing too, even a dangling one.
    const Descriptor file(::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly));
    if (file.get() < 0) {
        if (errno == EEXIST)
            return;
        fail(path, QStringLiteral("cannot be made: %1").arg(systemReason(errno)));
    }
    if (::write(file.get(), secret.constData(), kSize) != ssize_t(kSize) || ::fsync(file.get()) != 0) {
        // Saved first, because unlink may overwrite errno. Without the unlink a short file could
        // stay behind, and later calls would refuse it.
        const int error = errno;
        ::unlink(name.constData());
        fail(path, QStringLiteral("cannot be written: %1").arg(systemReason(error)));
    }
}

} // namespace

QByteArray readOrCreate(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    create(path, name);
    const Descriptor file(::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0)
        fail(path, QStringLiteral("cannot be read: %1").arg(systemReason(errno)));
    struct stat status{};
    if (::fstat(file.get(), &status) != 0)
        fail(path, QStringLiteral("cannot be read: %1").arg(systemReason(errno)));
    if (!S_ISREG(status.st_mode))
        fail(path, QStringLiteral("is not a file"));
    // The message prints the permission bits as four octal digits: 640 is shown as 0640.
    if (status.st_mode & (S_IRWXG | S_IRWXO))
        fail(path, QStringLiteral("may be read by others (mode %1): make it the owner's alone with chmod 600 %2")
                       .arg(status.st_mode & 0777, 4, 8, QLatin1Char('0'))
                       .arg(path));
    // The one byte of room beyond the secret is what shows a longer file: size then ends at kSize
    // + 1 and the comparison after the loop refuses it.
    QByteArray secret(qsizetype(kSize) + 1, Qt::Uninitialized);
    qsizetype size = 0;
    while (size < secret.size()) {
        const ssize_t got = ::read(file.get(), secret.data() + size, std::size_t(secret.size() - size));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail(path, QStringLiteral("cannot be read: %1").arg(systemReason(errno)));
        if (got == 0)
            break;
        size += got;
    }
    if (size != qsizetype(kSize))
        fail(path, QStringLiteral("does not hold a secret: it must be exactly %1 bytes; remove it to make a new one")
                       .arg(kSize));
    secret.truncate(size);
    return secret;
}

} // namespace secretfile
