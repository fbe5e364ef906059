#pragma once

#include "net/drawpoint.h"
#include "net/recordframer.h"
#include "net/socketerror.h"

#include <QtGlobal>

#include <functional>
#include <optional>

// Receives whole records: data points at size bytes, size a multiple of kRecordSize.
using RecordSink = std::function<void(const char *data, std::size_t size)>;

// One connected TCP stream that carries records: the transport alone, whoever uses it
// (a relay's peer in its room, the client link). Reading keeps the bytes of a record
// that has not fully arrived. A failure is kept, not thrown: what the peer sent before
// it is still read to its end, and whoever closes the connection reports the failure.
// Costs one descriptor and at most kRecordSize - 1 bytes of a record cut short.
class Connection
{
public:
    explicit Connection(int fd);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    int fd() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    // The peer's stream has ended (its orderly close, or a failure), and whatever came
    // before it has been handed on.
    bool peerClosed() const { return m_peerClosed; }
    // The first failure of this connection, if any.
    const std::optional<ESocketError> &failure() const { return m_failure; }
    // Ends the connection in order.
    void close();
    // Resets the connection: what still waits for its peer is dropped at once instead of
    // being held by the system until the peer reads it, which it may never do.
    void abort();

    // Hands the whole records among the next budget bytes to sink, in order; the rest
    // waits for the next read notification.
    void receiveRecords(std::size_t budget, const RecordSink &sink);
    // Takes what the system takes of data now, without waiting; returns the bytes taken.
    // Once nothing can go any more (a failure, the peer gone) it takes everything.
    std::size_t send(const char *data, std::size_t size);
    // Bytes taken that have not reached the peer yet.
    std::size_t queued() const;
    // Takes in what an epoll notification says of the peer; an error it delivered
    // becomes the failure. A peer that has closed its side (a hang-up, or EPIPE for data
    // sent after its close) is no failure. After either, reading goes on to the end of
    // what arrived, and nothing more is sent.
    void takeNotification(quint32 events);
    bool hungUp() const { return m_hangup; }
    bool writeShut() const { return m_writeShut; }

private:
    void noteFailure(const ESocketError &failure);
    void stopWriting();

    int m_fd;
    RecordFramer m_framer;
    std::optional<ESocketError> m_failure;
    bool m_peerClosed = false;
    bool m_hangup = false;
    bool m_writeShut = false;
};
