/*
 * Moves bytes between a non-blocking socket and its owner, holding back what cannot be written
 * yet. send() writes directly while nothing waits, then queues the remainder and has the poller
 * report when there is room. takeNotification() passes that report to flush(), which drains the
 * queue and carries out a postponed close. Errors land in m_failure and a vanished peer in
 * m_hangup, and either one stops further sending.
 */
#include "web/streamlink.h"

#include "net/socketio.h"
#include "net/socketpoller.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/epoll.h>

namespace {

// Read at a time into a buffer every link shares, so that only what arrived is kept.
constexpr std::size_t kScratchSize = std::size_t(16) << 10;

} // namespace

StreamLink::StreamLink(int fd, SocketPoller &poller, void *tag)
    : m_fd(fd)
    , m_poller(poller)
    , m_tag(tag)
{
    // A failure to register does not throw here: it is kept, so the owner has to look at broken()
    // after construction too.
    watch();
}

StreamLink::~StreamLink()
{
    if (!isOpen())
        return;
    forget();
    closeSocket(m_fd);
}

std::size_t StreamLink::receive(ByteQueue &into, std::size_t size)
{
    // One thread runs every link, so one scratch buffer serves them all.
    static thread_local std::array<char, kScratchSize> scratch;
    if (!isOpen() || m_ended)
        return 0;
    ssize_t n = 0;
    try {
        n = receiveSome(m_fd, scratch.data(), std::min(size, scratch.size()));
    } catch (const ESocketError &failure) {
        // The system hands over what arrived before a failure first: nothing is lost.
        noteFailure(failure);
        n = 0;
    }
    if (n == kWouldBlock)
        return 0;
    if (n == 0) {
        m_ended = true;
        return 0;
    }
    into.append(scratch.data(), std::size_t(n));
    return std::size_t(n);
}

void StreamLink::send(const char *data, std::size_t size)
{
    if (!isOpen() || broken() || size == 0)
        return;
    // Only an empty queue may be bypassed, or new bytes would overtake older ones. If the system
    // takes 6000 of 10000 bytes, the last 4000 are queued below.
    if (m_waiting.empty()) {
        ssize_t n = 0;
        try {
            n = sendSome(m_fd, data, size);
        } catch (const ESocketError &failure) {
            noteFailure(failure);
            return;
        }
        if (n == kPeerGone) {
            m_hangup = true;
            return;
        }
        if (n != kWouldBlock) {
            data += n;
            size -= std::size_t(n);
        }
        if (size == 0)
            return;
    }
    m_waiting.append(data, size);
    watch();
}

std::size_t StreamLink::unsent() const
{
    return isOpen() && !broken() ? unsentBytes(m_fd) : 0;
}

bool StreamLink::takeNotification(quint32 events)
{
    if (!isOpen())
        return false;
    if (events & EPOLLHUP)
        m_hangup = true;
    if (events & EPOLLERR) {
        const int error = pendingError(m_fd);
        if (error == EPIPE)
            m_hangup = true;
        else if (error != 0)
            noteFailure(ESocketError::asynchronous(error));
    }
    if (broken()) {
        // What waits can never go.
        m_waiting.clear();
        return false;
    }
    const std::size_t before = m_waiting.size();
    if (events & EPOLLOUT)
        flush();
    // flush() may have finished a postponed close, so the link can be closed already when this
    // returns true.
    return m_waiting.size() < before;
}

void StreamLink::flush()
{
    while (!m_waiting.empty()) {
        ssize_t n = 0;
        try {
            n = sendSome(m_fd, m_waiting.data(), m_waiting.size());
        } catch (const ESocketError &failure) {
            noteFailure(failure);
            return;
        }
        if (n == kWouldBlock)
            break;
        if (n == kPeerGone) {
            m_hangup = true;
            m_waiting.clear();
            return;
        }
        m_waiting.consume(std::size_t(n));
    }
    // Either the postponed close happens now, or watch() brings the write interest in line with
    // what is left in the queue.
    if (m_closeWhenSent && m_waiting.empty())
        closeWhenSent();
    else
        watch();
}

void StreamLink::watchInput(bool on)
{
    m_reading = on;
    watch();
}

void StreamLink::closeWhenSent()
{
    m_closeWhenSent = true;
    if (!isOpen() || !m_waiting.empty())
        return;
    // Forgotten before it is closed, since the system may give the same number to the next
    // descriptor opened.
    forget();
    closeSocket(m_fd);
    m_fd = -1;
}

void StreamLink::abort()
{
    if (!isOpen())
        return;
    forget();
    resetSocket(m_fd);
    m_fd = -1;
    m_waiting.clear();
}

void StreamLink::noteFailure(const ESocketError &failure)
{
    // The first failure is the one kept; later ones do not replace it.
    if (!m_failure)
        m_failure = failure;
    m_waiting.clear();
}

void StreamLink::watch()
{
    if (!isOpen())
        return;
    try {
        m_poller.watch(m_fd, m_tag, m_reading && !m_ended, !m_waiting.empty() && !broken());
    } catch (const ESocketError &failure) {
        noteFailure(failure);
    }
}

void StreamLink::forget()
{
    m_poller.forget(m_fd);
}
