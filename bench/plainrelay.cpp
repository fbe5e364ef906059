/*
 * Runs a single-threaded relay loop. Each round of run waits for events, lets readFrom gather
 * whole records in m_batch, and then calls flush, which sends or queues the batch for each link,
 * closes the links marked closing, decides whether to pause and has watch bring epoll in line.
 * Links are erased nowhere but in flush, so the references used while events are handled stay
 * valid.
 */
#include "bench/loadgenmodes.h"

#include "bench/benchsockets.h"
#include "bench/recordchecker.h"
#include "bench/stopsignal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

// The reference our relay is measured against: the plain way to relay with flow
// control. Level-triggered epoll, reads of 64 KiB, every whole record to every
// connection (the sender too, as ours does), one send per connection per batch of
// events, EPOLLOUT only while bytes wait; while any connection has kPlainPause queued
// it reads from nobody, so TCP slows every sender, and it never cuts anyone.
constexpr std::size_t kPlainRead = std::size_t(64) << 10;
// Compared with each connection's queue by itself, once the batch is added. It stops further reads
// but is no hard bound: one round can still bring up to 256 reads of 64 KiB, about 16 MiB.
constexpr std::size_t kPlainPause = std::size_t(4) << 20;

class PlainRelay
{
public:
    explicit PlainRelay(const Options &options)
        : m_listener(listenOn(options.text("listen", "127.0.0.1"), options.number("port", 0)))
        , m_lifetime(double(options.number("lifetime", 1800)))
    {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0)
            fail(errnoText("epoll_create1"));
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = m_listener;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listener, &event);
        std::fprintf(stderr, "loadgen plainrelay: listening on %s:%d\n", options.text("listen", "127.0.0.1").c_str(),
                     boundPort(m_listener));
        std::fflush(stderr);
    }

    ~PlainRelay()
    {
        for (const auto &[fd, link] : m_links)
            ::close(fd);
        ::close(m_listener);
        ::close(m_epoll);
    }

    int run()
    {
        const auto start = Clock::now();
        // Room for one full read behind the start of a record left over from the read before.
        std::vector<char> buffer(kPlainRead + kRecordSize);
        std::vector<epoll_event> events(256);
        while (!stopRequested() && secondsSince(start) < m_lifetime) {
            // The timeout lets a stop request or the end of the lifetime be noticed without
            // traffic; a failed wait gives -1 and the loop over events is skipped.
            const int count = ::epoll_wait(m_epoll, events.data(), int(events.size()), 1000);
            for (int i = 0; i < count; ++i) {
                const int fd = events[i].data.fd;
                if (fd == m_listener) {
                    accept();
                    continue;
                }
                const auto it = m_links.find(fd);
                if (it == m_links.end())
                    continue; // dropped earlier in this batch
                if (events[i].events & EPOLLOUT)
                    it->second.writable = true;
                // A hangup is read even while paused, or level-triggered epoll repeats it.
                if (events[i].events & (EPOLLHUP | EPOLLERR) || (!m_paused && events[i].events & (EPOLLIN | EPOLLRDHUP)))
                    readFrom(fd, it->second, buffer);
            }
            flush();
        }
        return 0;
    }

private:
    struct Link
    {
        std::vector<char> partial;
        std::vector<char> queue; // bytes for the peer, from queueOffset on
        std::size_t queueOffset = 0;
        // Cleared by a short or refused send, set again by EPOLLOUT; true at first, so a new link
        // is tried at once.
        bool writable = true;
        bool closing = false;
        // The mask epoll last got; 0 matches the empty mask accept() adds the descriptor with.
        std::uint32_t watched = 0;
        std::size_t queued() const { return queue.size() - queueOffset; }
    };

    void accept()
    {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        setNoDelay(fd);
        Link &link = m_links[fd];
        epoll_event event{};
        event.data.fd = fd;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
        watch(fd, link);
    }

    void readFrom(int fd, Link &link, std::vector<char> &buffer)
    {
        std::memcpy(buffer.data(), link.partial.data(), link.partial.size());
        const ssize_t n = ::recv(fd, buffer.data() + link.partial.size(), kPlainRead, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            link.closing = true;
            return;
        }
        if (n < 0)
            return;
        const std::size_t total = link.partial.size() + std::size_t(n);
        // Cuts at the last record boundary: 3 bytes left over and 18 read make 21, so 16 go into
        // the batch and 5 wait in partial.
        const std::size_t whole = total - total % kRecordSize;
        m_batch.insert(m_batch.end(), buffer.data(), buffer.data() + whole);
        link.partial.assign(buffer.data() + whole, buffer.data() + total);
    }

    // One send per connection: what waited, then this batch's records.
    void flush()
    {
        bool over = false;
        for (auto &[fd, link] : m_links) {
            if (link.closing)
                continue;
            // Nothing waits, so the batch goes out straight from m_batch and just the unsent tail
            // is copied: of 800 bytes with 500 taken, 300 are queued. With bytes waiting, the
            // batch must go behind them to keep the order.
            if (link.queued() == 0 && !m_batch.empty()) {
                const std::size_t sent = send(fd, link, m_batch.data(), m_batch.size());
                link.queue.assign(m_batch.begin() + std::ptrdiff_t(sent), m_batch.end());
                link.queueOffset = 0;
            } else {
                link.queue.insert(link.queue.end(), m_batch.begin(), m_batch.end());
                if (link.writable && link.queued() > 0)
                    link.queueOffset += send(fd, link, link.queue.data() + link.queueOffset, link.queued());
            }
            // Sent bytes are dropped once they pass half the queue, so a move shifts fewer bytes
            // than were sent: of 1000 bytes, an offset of 400 stays, while 600 moves the last 400
            // to the front.
            if (link.queueOffset == link.queue.size()) {
                link.queue.clear();
                link.queueOffset = 0;
            } else if (link.queueOffset > link.queue.size() / 2) {
                link.queue.erase(link.queue.begin(), link.queue.begin() + std::ptrdiff_t(link.queueOffset));
                link.queueOffset = 0;
            }
            over |= link.queued() >= kPlainPause;
        }
        m_batch.clear();
        // Closed after the event loop and the sends, so accept() cannot be given the same
        // descriptor number while events of the old connection are still to be handled.
        for (auto it = m_links.begin(); it != m_links.end();) {
            if (it->second.closing) {
                ::close(it->first);
                it = m_links.erase(it);
            } else {
                ++it;
            }
        }
        // Set before the loop below, as watch reads it.
        m_paused = over;
        for (auto &[fd, link] : m_links)
            watch(fd, link);
    }

    std::size_t send(int fd, Link &link, const char *data, std::size_t size)
    {
        if (!link.writable)
            return 0;
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                link.closing = true;
            link.writable = false;
            return 0;
        }
        // A short send means the socket takes no more for now. The caller queues the rest, so
        // watch asks for EPOLLOUT, which makes the link writable again.
        link.writable = std::size_t(n) == size;
        return std::size_t(n);
    }

    void watch(int fd, Link &link)
    {
        // EPOLLOUT stays off with an empty queue, and EPOLLIN and EPOLLRDHUP while paused, because
        // level-triggered epoll would otherwise keep returning at once.
        const std::uint32_t wanted = (m_paused ? 0u : std::uint32_t(EPOLLIN | EPOLLRDHUP))
                                     | (link.queued() > 0 ? std::uint32_t(EPOLLOUT) : 0u);
        if (wanted == link.watched)
            return;
        epoll_event event{};
        event.events = wanted;
        event.data.fd = fd;
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
        link.watched = wanted;
    }

    int m_listener;
    double m_lifetime;
    int m_epoll = -1;
    std::map<int, Link> m_links;
    std::vector<char> m_batch; // whole records read in this batch of events
    bool m_paused = false;
};

} // namespace

int runPlainRelay(const Options &options)
{
    catchStopSignals();
    PlainRelay relay(options);
    return relay.run();
}

} // namespace bench
