#include "net/streamlink.h"

#include "net/socketio.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/epoll.h>

namespace {

// Read at a time into a buffer every link of the thread shares, so that only what
// arrived is kept.
constexpr std::size_t kScratchSize = std::size_t(64) << 10;

char *scratch()
{
    // One thread runs every link of its poller, so one buffer serves them all.
    static thread_local std::array<char, kScratchSize> buffer;
    return buffer.data();
}

} // namespace

StreamLink::StreamLink(int fd, SocketPoller &poller, SocketPoller::Handler &owner)
    : m_fd(fd)
    , m_poller(poller)
    , m_owner(owner)
{
    watch();
}

StreamLink::~StreamLink()
{
    close();
}

ssize_t StreamLink::readSome(char *buffer, std::size_t size)
{
    if (!isOpen() || m_ended)
        return 0;
    ssize_t n = 0;
    try {
        n = receiveSome(m_fd, buffer, size);
    } catch (const ESocketError &failure) {
        // The system hands over what arrived before a failure first: nothing is lost.
        noteFailure(failure);
        n = 0;
    }
    if (n == 0)
        m_ended = true;
    return n;
}

std::size_t StreamLink::receive(ByteQueue &into, std::size_t size)
{
    const ssize_t n = readSome(scratch(), std::min(size, kScratchSize));
    if (n <= 0)
        return 0;
    into.append(scratch(), std::size_t(n));
    return std::size_t(n);
}

void StreamLink::receiveRecords(RecordFramer &framer, std::size_t budget, const RecordSink &sink)
{
    char *const buffer = scratch();
    std::size_t taken = 0;
    while (taken < budget) {
        // The start of a record kept from the last read goes first, in place.
        const std::size_t kept = framer.prefixInto(buffer);
        const std::size_t room = std::min(kScratchSize - kept, budget - taken);
        const ssize_t n = readSome(buffer + kept, room);
        if (n == kWouldBlock)
            return;
        if (n == 0) {
            // A record cut short by the end of the stream can never be completed.
            framer.reset();
            return;
        }
        taken += std::size_t(n);
        const std::size_t whole = framer.keepTail(buffer, kept + std::size_t(n));
        if (whole > 0)
            sink(buffer, whole);
        if (std::size_t(n) < room && !m_peerShut)
            return; // drained: the next notification brings more
    }
}

std::size_t StreamLink::sendNow(const char *data, std::size_t size)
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
        shutWriting();
        return size;
    }
    return std::size_t(n);
}

void StreamLink::send(const char *data, std::size_t size)
{
    if (!isOpen() || m_writeShut || size == 0)
        return;
    if (m_waiting.empty()) {
        const std::size_t n = sendNow(data, size);
        data += n;
        size -= n;
        if (size == 0 || m_writeShut)
            return;
    }
    m_waiting.append(data, size);
    watch();
}

std::size_t StreamLink::unsent() const
{
    return isOpen() && !m_writeShut ? unsentBytes(m_fd) : 0;
}

bool StreamLink::takeNotification(quint32 events)
{
    if (!isOpen())
        return false;
    if (events & (EPOLLRDHUP | EPOLLHUP))
        m_peerShut = true;
    if (events & EPOLLHUP)
        shutWriting();
    if (events & EPOLLERR) {
        const int error = pendingError(m_fd);
        if (error == EPIPE)
            shutWriting();
        else if (error != 0)
            noteFailure(ESocketError::asynchronous(error));
    }
    if (m_writeShut) {
        // What waits can never go.
        m_waiting.clear();
        return false;
    }
    const std::size_t before = m_waiting.size();
    if ((events & EPOLLOUT) && !m_waiting.empty())
        flush();
    return m_waiting.size() < before;
}

void StreamLink::flush()
{
    while (!m_waiting.empty() && !m_writeShut) {
        const std::size_t n = sendNow(m_waiting.data(), m_waiting.size());
        if (n == 0)
            break;
        m_waiting.consume(n);
    }
    if (m_writeShut)
        m_waiting.clear();
    if (m_closeWhenSent && m_waiting.empty())
        closeWhenSent();
    else
        watch();
}

void StreamLink::watchFor(bool input, bool writable)
{
    m_reading = input;
    m_ownerWaitsWritable = writable;
    watch();
}

void StreamLink::closeWhenSent()
{
    m_closeWhenSent = true;
    if (m_waiting.empty())
        close();
}

void StreamLink::close()
{
    if (!isOpen())
        return;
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
    if (!m_failure)
        m_failure = failure;
    shutWriting();
}

void StreamLink::shutWriting()
{
    // Whatever arrived before still counts and is read to its end; nothing more goes out.
    // Only flags: a send thread may be here while its owner's thread waits for it.
    m_peerShut = true;
    m_writeShut = true;
}

void StreamLink::watch()
{
    if (!isOpen())
        return;
    const bool reading = m_reading && !m_ended;
    const bool writing = (m_ownerWaitsWritable || !m_waiting.empty()) && !m_writeShut;
    try {
        // Errors and hang-ups are reported whatever a socket is watched for.
        if (!reading && !writing && m_peerShut)
            forget();
        else
            m_poller.watch(m_fd, &m_owner, reading, writing);
    } catch (const ESocketError &failure) {
        // Unwatched, it would never be heard of again: it ends here.
        noteFailure(failure);
        m_ended = true;
        m_waiting.clear();
    }
}

void StreamLink::forget()
{
    m_poller.forget(m_fd);
}
