#pragma once

#include "net/bytequeue.h"
#include "net/socketerror.h"

#include <QtGlobal>

#include <optional>

class SocketPoller;

// One connected TCP stream of bytes on a descriptor of its own, watched in its owner's
// SocketPoller: read without waiting into its owner's buffer, and written without
// waiting, what the system does not take yet kept here in order until it can. Its owner
// bounds what it hands over; what waits is given back to the allocator as soon as it has
// gone, so that an idle link holds no buffer of its own: a descriptor, the poller's
// entry and a few words. A QTcpSocket keeps a read and a write buffer of 16 and 32 KiB
// per connection for good, which is most of what an idle browser would cost.
//
// A failure is kept, not thrown: whoever owns the link looks at it after each call and
// closes the link, as with a TCP peer's Connection.
class StreamLink
{
public:
    // Takes fd, connected and non-blocking; tag comes back with its events.
    StreamLink(int fd, SocketPoller &poller, void *tag);
    ~StreamLink();
    StreamLink(const StreamLink &) = delete;
    StreamLink &operator=(const StreamLink &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // Nothing more will be read: the peer's stream ended, or the link failed.
    bool ended() const { return m_ended; }
    // Nothing more can be sent: the link failed, or the peer is gone.
    bool broken() const { return m_failure.has_value() || m_hangup; }
    const std::optional<ESocketError> &failure() const { return m_failure; }

    // Appends at most size bytes that have arrived to into; returns how many (0 when
    // none wait or the stream has ended).
    std::size_t receive(ByteQueue &into, std::size_t size);
    // Hands data to the system as far as it takes it now; the rest waits here, after
    // whatever already waits. Once nothing can go any more, it is dropped.
    void send(const char *data, std::size_t size);
    // Bytes handed to send() that the system has not taken yet.
    std::size_t waiting() const { return m_waiting.size(); }
    // Bytes handed to the system that the peer has not acknowledged yet.
    std::size_t unsent() const;

    // Takes in what a notification says: a failure or a hang-up, and the room to write
    // what waits. Returns true when some of what waited went out.
    bool takeNotification(quint32 events);
    // Watches for the peer's bytes or not; for room to write while bytes wait.
    void watchInput(bool on);
    // Closes in order once everything waiting has gone: at once when nothing waits.
    void closeWhenSent();
    // Closes with a reset, dropping what still waits, here and in the system.
    void abort();

private:
    void noteFailure(const ESocketError &failure);
    void flush();
    void watch();
    void forget();

    int m_fd;
    SocketPoller &m_poller;
    void *m_tag;
    ByteQueue m_waiting;
    std::optional<ESocketError> m_failure;
    bool m_reading = true;
    bool m_ended = false;
    bool m_hangup = false;
    bool m_closeWhenSent = false;
};
