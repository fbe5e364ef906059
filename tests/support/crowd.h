#pragma once

// Thousands of loopback peers of one relay in another process, read through one epoll
// set: a test can connect ten thousand of them and see what each one received without a
// thread or a blocking read per peer. Every peer keeps what it received, so that it can
// be compared whole; that costs the bytes received per peer. Connecting blocks for at
// most kConnectLimit per peer; reading waits at most as long as its caller says.

#include "tests/support/loopback.h"

#include <QByteArray>
#include <QDeadlineTimer>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

class Crowd
{
public:
    // A handshake the listener's backlog had no room for is tried again by the system
    // after a second, then after three: long enough for that, short of a hang.
    static constexpr int kConnectLimitSeconds = 5;

    Crowd()
        : m_epollFd(::epoll_create1(EPOLL_CLOEXEC))
    {
    }
    ~Crowd()
    {
        leave(0, size());
        ::close(m_epollFd);
    }
    Crowd(const Crowd &) = delete;
    Crowd &operator=(const Crowd &) = delete;

    // Connects count more peers to 127.0.0.1:port, one after another. A connection is
    // complete once the system has queued it for the relay, accepted or not. False, with
    // errno saying why, when one could not be made; the peers made so far stay.
    bool join(quint16 port, int count)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            // Bounds connect() as well as send().
            const timeval limit{kConnectLimitSeconds, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            const sockaddr_in to = loopback::address(port);
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.u32 = quint32(m_peers.size());
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0
                || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0
                || ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
                const int error = errno;
                ::close(fd);
                errno = error;
                return false;
            }
            m_peers.push_back({fd, {}, false});
        }
        return true;
    }

    int size() const { return int(m_peers.size()); }
    int fd(int peer) const { return m_peers[std::size_t(peer)].fd; }
    const QByteArray &received(int peer) const { return m_peers[std::size_t(peer)].in; }
    // The relay ended the connection, in order or by a reset.
    bool ended(int peer) const { return m_peers[std::size_t(peer)].ended; }

    // One send of a few bytes, which an empty socket always takes whole.
    bool send(int peer, const QByteArray &bytes)
    {
        return ::send(fd(peer), bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }

    // Reads until every peer in [first, last) holds at least bytes bytes, has ended or
    // has left, or until the deadline; true in the first case. An ended peer's bytes are
    // the caller's to compare.
    bool readUntil(int first, int last, qsizetype bytes, QDeadlineTimer deadline)
    {
        int missing = 0;
        for (int i = first; i < last; ++i)
            missing += lacks(i, bytes) ? 1 : 0;
        while (missing > 0) {
            const int waitMs = int(std::min<qint64>(deadline.remainingTime(), kPollMs));
            if (waitMs <= 0)
                return false;
            std::array<epoll_event, kEventBatch> events;
            const int count = ::epoll_wait(m_epollFd, events.data(), kEventBatch, waitMs);
            for (int e = 0; e < count; ++e) {
                const int peer = int(events[std::size_t(e)].data.u32);
                const bool lacked = lacks(peer, bytes);
                drain(peer);
                if (lacked && !lacks(peer, bytes) && peer >= first && peer < last)
                    --missing;
            }
        }
        return true;
    }
    // Reads whatever has arrived by now, without waiting.
    void readWaiting()
    {
        for (int i = 0; i < size(); ++i)
            drain(i);
    }

    // Peers [first, last) close their connections in order.
    void leave(int first, int last)
    {
        for (int i = first; i < last; ++i) {
            Peer &peer = m_peers[std::size_t(i)];
            if (peer.fd >= 0)
                ::close(peer.fd);
            peer.fd = -1;
        }
    }

private:
    static constexpr int kPollMs = 100;
    static constexpr int kEventBatch = 1024;

    struct Peer
    {
        int fd;
        QByteArray in;
        bool ended;
    };

    bool lacks(int peer, qsizetype bytes) const
    {
        const Peer &p = m_peers[std::size_t(peer)];
        return p.fd >= 0 && !p.ended && p.in.size() < bytes;
    }

    void drain(int index)
    {
        Peer &peer = m_peers[std::size_t(index)];
        char buffer[4096];
        while (peer.fd >= 0 && !peer.ended) {
            const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                peer.in.append(buffer, qsizetype(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    peer.ended = true;
                    // Level-triggered: an ended peer left in the set would be reported
                    // at every wait.
                    ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, peer.fd, nullptr);
                }
                break;
            }
        }
    }

    int m_epollFd;
    std::vector<Peer> m_peers;
};
