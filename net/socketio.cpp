/*
 * Wraps the Linux socket calls on bare descriptors, keeping no state between calls. Sockets are
 * opened and accepted non-blocking, and the transfer loops repeat only after an interruption, so
 * waiting for readiness is left to the caller. A descriptor stays the caller's to end, either by
 * the draining close or by the reset.
 */
#include "net/socketio.h"

#include "net/socketerror.h"

#include <cerrno>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

ssize_t receiveSome(int fd, char *buffer, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, size, 0);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (wouldBlock(errno))
            return kWouldBlock;
        throw ESocketError::fromCall(errno, "recv");
    }
}

ssize_t sendSome(int fd, const char *data, std::size_t size)
{
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by
        // default ends the process; with it, the call just fails with EPIPE.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (wouldBlock(errno))
            return kWouldBlock;
        if (errno == EPIPE)
            return kPeerGone;
        throw ESocketError::fromCall(errno, "send");
    }
}

// Reading SO_ERROR also clears it, so the caller has to keep the result. If the query itself
// fails, its own errno is returned instead.
int pendingError(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

std::size_t unsentBytes(int fd)
{
    int bytes = 0;
    return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 && bytes > 0 ? std::size_t(bytes) : 0;
}

int openStreamSocket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw ESocketError::cannotCreate();
    return fd;
}

int acceptOne(int listenFd, sockaddr_in *peer)
{
    for (;;) {
        // Set again for each try, because accept4 overwrites it with the size of the address it
        // stored.
        socklen_t length = sizeof(sockaddr_in);
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr *>(peer), peer ? &length : nullptr,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            return fd;
        // A connection that was reset while it waited is simply gone.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (wouldBlock(errno))
            return -1;
        throw ESocketError::fromCall(errno, "accept");
    }
}

void closeSocket(int fd)
{
    if (fd < 0)
        return;
    // The drain stops at 64 reads of 4096 bytes, 256 KiB at most, so a peer that keeps sending
    // cannot hold the caller here.
    char discard[4096];
    for (int i = 0; i < 64 && ::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
}

std::uint32_t localIPv4(int fd)
{
    // The IPv6 structure is large enough for either family, and the family field tells which one
    // was filled in.
    sockaddr_in6 local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return 0;
    if (local.sin6_family == AF_INET)
        return ntohl(reinterpret_cast<const sockaddr_in &>(local).sin_addr.s_addr);
    if (local.sin6_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&local.sin6_addr)) {
        const std::uint8_t *bytes = local.sin6_addr.s6_addr + 12;
        return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
    }
    return 0;
}

void resetSocket(int fd)
{
    if (fd < 0)
        return;
    // Lingering switched on with a time of zero makes close() drop unsent data and send a reset.
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd);
}

void limitUnsent(int fd, int bytes)
{
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) != 0)
        throw ESocketError::fromCall(errno, "setsockopt");
}

void sendAtOnce(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Sets the limit directly, because limitUnsent() would throw on a refusal.
void tuneParticipantSocket(int fd, int unsentLimit)
{
    sendAtOnce(fd);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentLimit, sizeof unsentLimit);
}
