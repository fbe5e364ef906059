#include "net/connection.h"

#include "net/socketio.h"

#include <array>
#include <cerrno>
#include <sys/epoll.h>

namespace {

constexpr std::size_t kScratchSize = std::size_t(64) << 10;

} // namespace

Connection::Connection(int fd)
    : m_fd(fd)
{
}

Connection::~Connection()
{
    close();
}

void Connection::close()
{
    closeSocket(m_fd);
    m_fd = -1;
    m_framer.reset();
}

void Connection::abort()
{
    resetSocket(m_fd);
    m_fd = -1;
    m_framer.reset();
}

void Connection::noteFailure(const ESocketError &failure)
{
    if (!m_failure)
        m_failure = failure;
    stopWriting();
}

void Connection::stopWriting()
{
    // Whatever arrived before still counts and is read to its end; nothing more goes out.
    m_hangup = true;
    m_writeShut = true;
}

void Connection::takeNotification(quint32 events)
{
    if (events & (EPOLLRDHUP | EPOLLHUP))
        m_hangup = true;
    if (!(events & EPOLLERR))
        return;
    const int error = pendingError(m_fd);
    if (error == EPIPE)
        stopWriting();
    else if (error != 0)
        noteFailure(ESocketError::asynchronous(error));
}

void Connection::receiveRecords(std::size_t budget, const RecordSink &sink)
{
    // One thread runs every socket, so one scratch buffer serves them all.
    static thread_local std::array<char, kScratchSize> scratch;
    std::size_t taken = 0;
    while (isOpen() && !m_peerClosed && taken < budget) {
        const std::size_t kept = m_framer.prefixInto(scratch.data());
        const std::size_t room = std::min(scratch.size() - kept, budget - taken);
        ssize_t n = 0;
        try {
            n = receiveSome(m_fd, scratch.data() + kept, room);
        } catch (const ESocketError &failure) {
            // The system hands over what arrived before a failure first: nothing is lost.
            noteFailure(failure);
            n = 0;
        }
        if (n == kWouldBlock)
            return;
        if (n == 0) {
            // A record cut short by the end of the stream can never be completed.
            m_peerClosed = true;
            m_framer.reset();
            return;
        }
        taken += std::size_t(n);
        const std::size_t whole = m_framer.keepTail(scratch.data(), kept + std::size_t(n));
        if (whole > 0)
            sink(scratch.data(), whole);
        if (std::size_t(n) < room && !m_hangup)
            return; // drained: the next notification brings more
    }
}

std::size_t Connection::send(const char *data, std::size_t size)
{
    if (!isOpen() || m_writeShut)
        return size;
    ssize_t n = 0;
    try {
        n = sendSome(m_fd, data, size);
    } catch (const ESocketError &failure) {
        noteFailure(failure);
        return size;
    }
    if (n == kWouldBlock)
        return 0;
    if (n == kPeerGone) {
        stopWriting();
        return size;
    }
    return std::size_t(n);
}

std::size_t Connection::queued() const
{
    return isOpen() && !m_writeShut ? unsentBytes(m_fd) : 0;
}
