// The simplest peers a relay is measured against: a forwarder (the ceiling of the
// loopback and of the driver together) and an echo peer (the bare round trip).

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

// Serves until stopped or lifetime runs out. handle(fd, all) is called for a readable
// connection; it returns false to drop that connection.
template<typename Handler>
int serve(const Options &options, const char *what, Handler handle)
{
    catchStopSignals();
    const int listener = listenOn(options.text("listen", "127.0.0.1"), options.number("port", 0));
    const double lifetime = double(options.number("lifetime", 1800));
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    std::fprintf(stderr, "loadgen %s: listening on %s:%d\n", what, options.text("listen", "127.0.0.1").c_str(),
                 boundPort(listener));
    std::fflush(stderr);

    std::vector<int> connections;
    const auto start = Clock::now();
    while (!stopRequested() && secondsSince(start) < lifetime) {
        epoll_event events[64];
        const int count = ::epoll_wait(epoll, events, 64, 1000);
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (connection < 0)
                    continue;
                setNoDelay(connection);
                epoll_event added{};
                added.events = EPOLLIN | EPOLLRDHUP;
                added.data.fd = connection;
                ::epoll_ctl(epoll, EPOLL_CTL_ADD, connection, &added);
                connections.push_back(connection);
                continue;
            }
            if (std::find(connections.begin(), connections.end(), fd) == connections.end())
                continue; // dropped earlier in this batch
            if (!handle(fd, connections)) {
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                ::close(fd);
                std::erase(connections, fd);
            }
        }
    }
    for (const int fd : connections)
        ::close(fd);
    ::close(listener);
    ::close(epoll);
    return 0;
}

} // namespace

// The least a relay can do: one large read, then the whole records in it to every
// other connection, waiting for each in turn. What it reaches is the ceiling of the
// loopback and of this driver together. Only whole records go out, or two senders'
// bytes could interleave inside a record.
int runForward(const Options &options)
{
    std::vector<char> buffer(std::size_t(1) << 20);
    std::map<int, std::string> partials;
    return serve(options, "forward", [&buffer, &partials](int fd, std::vector<int> &all) {
        std::string &partial = partials[fd];
        std::memcpy(buffer.data(), partial.data(), partial.size());
        const ssize_t n = ::recv(fd, buffer.data() + partial.size(), buffer.size() - partial.size(), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            partials.erase(fd);
            return false;
        }
        if (n < 0)
            return true;
        const std::size_t total = partial.size() + std::size_t(n);
        const std::size_t whole = total - total % kRecordSize;
        partial.assign(buffer.data() + whole, total - whole);
        for (const int other : all)
            if (other != fd)
                sendAll(other, buffer.data(), whole, 5000);
        return true;
    });
}

int runEcho(const Options &options)
{
    std::vector<char> buffer(std::size_t(64) << 10);
    return serve(options, "echo", [&buffer](int fd, std::vector<int> &) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return false;
        if (n < 0)
            return true;
        return sendAll(fd, buffer.data(), std::size_t(n), 5000);
    });
}

} // namespace bench
