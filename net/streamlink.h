#pragma once

#include "net/bytequeue.h"
#include "net/recordframer.h"
#include "net/socketerror.h"
#include "net/socketpoller.h"

#include <QtGlobal>

#include <functional>
#include <optional>

// Receives whole records: data points at size bytes, size a multiple of kRecordSize.
using RecordSink = std::function<void(const char *data, std::size_t size)>;

// The one transport of every peer: a connected TCP stream of bytes on a descriptor of its
// own (a relay's TCP peer, a browser after its upgrade, the window's link), whoever
// speaks on it. It owns its descriptor and its entry in its owner's SocketPoller, and
// works out what it is watched for from what it waits for: the peer's bytes unless its
// owner holds its input, room to write only while bytes wait (here, or in its owner's
// keeping: watchWritable()). Its events go to its owner's handler.
//
// What a notification means is decided here, once for every peer:
// - the peer closed its side (EPOLLRDHUP): what it sent is read to its end;
// - the connection is gone both ways (EPOLLHUP), or the peer refused what came after
//   its close (EPIPE): nothing more is sent, and that is no failure;
// - any other error is the link's failure.
// A failure is kept, not thrown: what the peer sent before it is still read to its end,
// and the owner, looking at failure() after each call, closes the link and reports it.
// A socket whose peer has gone and that waits for nothing leaves the poller's set, which
// would otherwise report its hang-up again and again.
//
// Two ways to send, not to be mixed on one link: sendNow() takes what the system takes
// now and says how much (an owner that keeps its bytes itself, such as the room's log;
// safe on a send thread while the owner's thread waits), and send() keeps what the
// system does not take yet in order until it can. What waits is given back to the
// allocator as soon as it has gone, and reads go through a buffer every link of the
// thread shares, so that an idle link holds no buffer of its own: a descriptor, the
// poller's entry and a few words, where a QTcpSocket keeps 48 KiB for good.
class StreamLink
{
public:
    // Takes fd, connected (or connecting) and non-blocking; owner gets its events.
    StreamLink(int fd, SocketPoller &poller, SocketPoller::Handler &owner);
    ~StreamLink();
    StreamLink(const StreamLink &) = delete;
    StreamLink &operator=(const StreamLink &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // Nothing more will be read: the peer's stream ended, the link failed, or it can no
    // longer be watched.
    bool ended() const { return m_ended; }
    // Nothing more can be sent: the link failed, or the peer is gone.
    bool writeShut() const { return m_writeShut; }
    // The first failure, the poller's refusal to watch the link included.
    const std::optional<ESocketError> &failure() const { return m_failure; }

    // Appends at most size bytes that have arrived to into; returns how many (0 when
    // none wait or the stream has ended).
    std::size_t receive(ByteQueue &into, std::size_t size);
    // Hands the whole records among the next budget bytes to sink, in order, framed by
    // framer; the rest waits for the next notification. Once the peer has closed its
    // side, reads go on to the end of what it sent.
    void receiveRecords(RecordFramer &framer, std::size_t budget, const RecordSink &sink);

    // Takes what the system takes of data now; returns the bytes taken. Once nothing can
    // go any more it takes everything.
    std::size_t sendNow(const char *data, std::size_t size);
    // Hands data to the system as far as it takes it now; the rest waits here, after
    // whatever already waits. Once nothing can go any more, it is dropped.
    void send(const char *data, std::size_t size);
    // Bytes handed to send() that the system has not taken yet.
    std::size_t waiting() const { return m_waiting.size(); }
    // Bytes handed to the system that the peer has not acknowledged yet.
    std::size_t unsent() const;

    // Takes in what a notification says: a hang-up or a failure, and the room to write
    // what waits. Returns true when some of what waited went out.
    bool takeNotification(quint32 events);
    // Watches for the peer's bytes, or not (its owner holds them back).
    void watchInput(bool on) { watchFor(on, m_ownerWaitsWritable); }
    // Watches for room to write for bytes its owner keeps (or for a connection attempt's
    // outcome).
    void watchWritable(bool on) { watchFor(m_reading, on); }
    void watchFor(bool input, bool writable);
    // Closes in order once everything waiting has gone: at once when nothing waits.
    void closeWhenSent();
    // Closes in order now.
    void close();
    // Closes with a reset, dropping what still waits, here and in the system.
    void abort();

private:
    // Reads once into buffer; the bytes read, 0 at the end of the stream (or on a
    // failure), kWouldBlock when nothing waits.
    ssize_t readSome(char *buffer, std::size_t size);
    void noteFailure(const ESocketError &failure);
    void shutWriting();
    void flush();
    void watch();
    void forget();

    int m_fd;
    SocketPoller &m_poller;
    SocketPoller::Handler &m_owner;
    ByteQueue m_waiting;
    std::optional<ESocketError> m_failure;
    bool m_reading = true;
    bool m_ownerWaitsWritable = false;
    bool m_ended = false;
    // The peer has closed its side, or the connection is gone: read to the end.
    bool m_peerShut = false;
    bool m_writeShut = false;
    bool m_closeWhenSent = false;
};
