#include "connection.h"

#include "recordlog.h"
#include "socketerror.h"
#include "socketio.h"

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>

namespace {

// Bytes taken from one connection per notification, so that one busy peer cannot
// starve the others; the rest is reported again by the next notification.
constexpr std::size_t kReadBudget = std::size_t(256) << 10;
constexpr std::size_t kScratchSize = std::size_t(64) << 10;

} // namespace

Connection::Connection(int fd, quint64 sentPosition)
    : m_fd(fd)
    , m_sentPosition(sentPosition)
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
    m_partialSize = 0;
    m_watchingWrite = false;
}

void Connection::stopWriting()
{
    // Whatever arrived before still counts and is read to its end; nothing more goes out.
    m_hangup = true;
    m_writeShut = true;
}

int Connection::takeNotification(quint32 events)
{
    if (events & (EPOLLRDHUP | EPOLLHUP))
        m_hangup = true;
    if (!(events & EPOLLERR))
        return 0;
    const int error = pendingError(m_fd);
    if (error != 0)
        stopWriting();
    return error == EPIPE ? 0 : error;
}

void Connection::receiveRecords(const RecordSink &sink)
{
    // One thread runs every socket, so one scratch buffer serves them all.
    static thread_local std::array<char, kScratchSize> scratch;
    std::size_t taken = 0;
    while (isOpen() && taken < kReadBudget) {
        std::memcpy(scratch.data(), m_partial.data(), m_partialSize);
        const std::size_t room = scratch.size() - m_partialSize;
        ssize_t n = 0;
        try {
            n = receiveSome(m_fd, scratch.data() + m_partialSize, room);
        } catch (const ESocketError &) {
            close();
            throw;
        }
        if (n == kWouldBlock)
            return;
        if (n == 0) {
            // A record cut short by the close can never be completed.
            m_peerClosed = true;
            m_partialSize = 0;
            return;
        }
        taken += std::size_t(n);
        const std::size_t total = m_partialSize + std::size_t(n);
        const std::size_t whole = total - total % kRecordSize;
        m_partialSize = total - whole;
        std::memcpy(m_partial.data(), scratch.data() + whole, m_partialSize);
        if (whole > 0)
            sink(scratch.data(), whole);
        if (std::size_t(n) < room && !m_hangup)
            return; // drained: the next notification brings more
    }
}

quint64 Connection::flushFrom(const RecordLog &log)
{
    while (isOpen() && !m_writeShut && m_sentPosition < log.end()) {
        ssize_t n = 0;
        try {
            n = sendSome(m_fd, log.at(m_sentPosition), std::size_t(log.end() - m_sentPosition));
        } catch (const ESocketError &) {
            close();
            throw;
        }
        if (n == kWouldBlock)
            break;
        if (n == kPeerGone) {
            stopWriting();
            break;
        }
        m_sentPosition += quint64(n);
    }
    if (m_writeShut)
        m_sentPosition = log.end();
    return log.end() - m_sentPosition;
}
