#pragma once

// Raw loopback sockets for the network tests: peers whose segments, buffers and way of
// closing the test controls exactly, and record streams that can be checked as they
// arrive without keeping them. Everything here talks to 127.0.0.1 only.

#include "net/drawpoint.h"

#include <QByteArray>
#include <QTest>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QtGlobal>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>
#include <vector>

Q_DECLARE_METATYPE(std::vector<int>)

namespace loopback {

inline sockaddr_in address(quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline quint16 portOf(int fd, bool peer)
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&a), &length)
                            : ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    return result == 0 ? ntohs(a.sin_port) : 0;
}

// Runs the event loop until done() holds or timeoutMs has passed; true when done.
template<typename Done>
bool pumpUntil(Done done, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (done())
            return true;
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::usleep(200);
    }
}

// Lets the event loop run for a while, for checks that something does NOT happen.
inline void pumpFor(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::usleep(500);
    }
}

// One end of a TCP connection, non-blocking after it is connected, Nagle off so that
// every send is a segment of its own.
class Peer
{
public:
    Peer() = default;
    explicit Peer(int fd)
        : m_fd(fd)
    {
        prepare();
    }
    ~Peer() { close(); }
    Peer(Peer &&other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
        , m_in(std::move(other.m_in))
        , m_eof(other.m_eof)
        , m_error(other.m_error)
    {
    }
    Peer &operator=(Peer &&other) noexcept
    {
        if (this != &other) {
            close();
            m_fd = std::exchange(other.m_fd, -1);
            m_in = std::move(other.m_in);
            m_eof = other.m_eof;
            m_error = other.m_error;
        }
        return *this;
    }

    // Connects to 127.0.0.1:port; receiveBuffer > 0 shrinks the receive buffer first, so
    // that the window offered to the other side stays small.
    bool connectTo(quint16 port, int receiveBuffer = 0)
    {
        close();
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        const sockaddr_in to = address(port);
        // The kernel completes a loopback handshake without the listener's help.
        if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
            close();
            return false;
        }
        prepare();
        return true;
    }

    int fd() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    quint16 localPort() const { return portOf(m_fd, false); }

    // Sends everything, running the event loop while the system cannot take more.
    bool sendAll(const char *data, std::size_t size, int timeoutMs = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::send(m_fd, data + done, size - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += std::size_t(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return false;
            if (timer.elapsed() > timeoutMs)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            QThread::usleep(100);
        }
        return true;
    }
    bool sendAll(const QByteArray &bytes, int timeoutMs = 5000)
    {
        return sendAll(bytes.constData(), std::size_t(bytes.size()), timeoutMs);
    }
    // One non-blocking send: the bytes the system took, or -1.
    ssize_t sendSome(const char *data, std::size_t size)
    {
        return ::send(m_fd, data, size, MSG_NOSIGNAL);
    }

    // Reads what is waiting into received(); returns the number of bytes read.
    qsizetype drain()
    {
        return drainInto([this](const char *data, std::size_t size) { m_in.append(data, qsizetype(size)); });
    }
    // Reads what is waiting and hands it to consume(data, size) instead of keeping it.
    template<typename Consume>
    qsizetype drainInto(Consume consume)
    {
        char buffer[65536];
        qsizetype total = 0;
        while (m_fd >= 0 && !m_eof && m_error == 0) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                consume(buffer, std::size_t(n));
                total += n;
            } else if (n == 0) {
                m_eof = true;
            } else if (errno == EINTR) {
                continue;
            } else {
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    m_error = errno;
                break;
            }
        }
        return total;
    }
    const QByteArray &received() const { return m_in; }
    // The other side closed its end in order and everything before has been read.
    bool atEnd() const { return m_eof; }
    int readError() const { return m_error; }

    // Bytes sent that the other side has not acknowledged yet (0: all of it arrived).
    int unacknowledged() const;
    // Waits, running the event loop, until everything sent has reached the other side.
    bool waitDelivered(int timeoutMs = 5000) const
    {
        return pumpUntil([this] { return unacknowledged() == 0; }, timeoutMs);
    }

    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }
    // Closes with a reset instead of an orderly end.
    void reset()
    {
        const linger hard{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    void prepare()
    {
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }

    int m_fd = -1;
    QByteArray m_in;
    bool m_eof = false;
    int m_error = 0;
};

// A listening socket on 127.0.0.1 with a port the system chose.
class Listener
{
public:
    Listener() = default;
    ~Listener() { close(); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // receiveBuffer > 0 is inherited by accepted connections before their handshake.
    bool listenOn(quint16 port = 0, int receiveBuffer = 0)
    {
        close();
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (m_fd < 0)
            return false;
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        const sockaddr_in at = address(port);
        if (::bind(m_fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0 || ::listen(m_fd, 8) != 0) {
            close();
            return false;
        }
        m_port = portOf(m_fd, false);
        return true;
    }
    quint16 port() const { return m_port; }
    int fd() const { return m_fd; }

    // Accepts one connection, running the event loop while none is waiting.
    Peer accept(int timeoutMs = 5000)
    {
        int fd = -1;
        pumpUntil([&] {
            fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            return fd >= 0;
        }, timeoutMs);
        return fd >= 0 ? Peer(fd) : Peer();
    }
    // True when a connection is waiting to be accepted.
    bool hasPending() const
    {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

// This process's other end of peer's connection, found by its addresses, so that a test
// can look at or shape the buffers of a socket that the code under test owns; -1 if none.
inline int otherEndOf(const Peer &peer)
{
    const quint16 ownPort = portOf(peer.fd(), true);
    const quint16 peerPort = peer.localPort();
    for (int fd = 0; fd < 4096; ++fd) {
        if (fd != peer.fd() && portOf(fd, false) == ownPort && portOf(fd, true) == peerPort)
            return fd;
    }
    return -1;
}

// Bytes in fd's send queue that the other side has not acknowledged.
inline int unacknowledged(int fd)
{
    int n = 0;
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// Bytes that have arrived on fd and wait to be read.
inline int waitingToRead(int fd)
{
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

inline void setSendBuffer(int fd, int size)
{
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

inline int Peer::unacknowledged() const
{
    return loopback::unacknowledged(m_fd);
}

// Record i of a test stream: distinct, with both signs and every byte in use.
inline TDrawPoint streamPoint(quint64 index)
{
    return {qint32(quint32(index * 2654435761u)), qint32(~quint32(index))};
}

inline QByteArray streamBytes(quint64 first, quint64 count)
{
    QByteArray bytes;
    bytes.reserve(qsizetype(count * kRecordSize));
    for (quint64 i = first; i < first + count; ++i) {
        const RecordBytes record = encodeRecord(streamPoint(i));
        bytes.append(record.data(), qsizetype(record.size()));
    }
    return bytes;
}

// Checks, as bytes arrive, that they are the test stream from its start, in order.
class StreamChecker
{
public:
    void feed(const char *data, std::size_t size)
    {
        std::size_t i = 0;
        while (i < size && m_ok) {
            if (m_fill == 0)
                m_expected = encodeRecord(streamPoint(m_position / kRecordSize));
            if (m_fill == 0 && size - i >= kRecordSize
                && std::memcmp(data + i, m_expected.data(), kRecordSize) == 0) {
                i += kRecordSize;
                m_position += kRecordSize;
                continue;
            }
            if (data[i] != m_expected[m_fill]) {
                m_ok = false;
                return;
            }
            ++m_position;
            ++i;
            m_fill = (m_fill + 1) % kRecordSize;
        }
    }
    bool ok() const { return m_ok; }
    // Bytes matched so far.
    quint64 position() const { return m_position; }

private:
    RecordBytes m_expected{};
    std::size_t m_fill = 0;
    quint64 m_position = 0;
    bool m_ok = true;
};

// Ways to cut a stream of records into segments, as rows of a "segments" column of
// type std::vector<int>: segment sizes in bytes, sent one after another.
inline void addSegmentRows()
{
    QTest::addColumn<std::vector<int>>("segments");
    QTest::newRow("one record") << std::vector<int>{8};
    QTest::newRow("split 3 + 5") << std::vector<int>{3, 5};
    QTest::newRow("7 + 1, then 1 + 7") << std::vector<int>{7, 1, 1, 7};
    QTest::newRow("byte by byte, three records") << std::vector<int>(24, 1);
    QTest::newRow("five records in one segment") << std::vector<int>{40};
    QTest::newRow("two and a half records twice") << std::vector<int>{20, 20};
    QTest::newRow("never on a boundary") << std::vector<int>{5, 6, 7, 9, 13};
    QTest::newRow("a partial record, then many at once") << std::vector<int>{3, 8005, 8000};
    // More than one read of the receiver, each starting with the rest of a record.
    QTest::newRow("large, off the boundary") << std::vector<int>{100003, 99997};
}

} // namespace loopback
