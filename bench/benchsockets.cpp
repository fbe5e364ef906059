/*
 * Opens, tunes and drives plain IPv4 TCP sockets for the benchmark programs. connectTo hands out a
 * non-blocking descriptor, which sendAll takes as it is, while readExactly and receiveExactly
 * expect a blocking one, so makeBlocking comes before them on such a connection. The descriptors
 * are bare numbers that the caller must close.
 */
#include "bench/benchsockets.h"

#include "bench/benchkit.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

namespace {

constexpr rlim_t kSpareDescriptors = 64;

} // namespace

void allowDescriptors(std::uint64_t needed, const std::string &who)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // A process may raise its soft limit as far as the hard one without privileges. For 10000
    // needed descriptors the test below then asks for 10064.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < rlim_t(needed) + kSpareDescriptors)
        fail(who + " need " + std::to_string(needed + kSpareDescriptors) + " descriptors, and the hard limit is "
             + std::to_string(limit.rlim_max) + " (ulimit -Hn)");
}

void setNonBlocking(int fd, bool on)
{
    // Reads the flags first, so that the other status flags survive the change.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

void setNoDelay(int fd)
{
    // Our side must never be the one that holds a small record back.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in addressOf(const std::string &host, long long port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        fail("not a numeric IPv4 address: " + host);
    return address;
}

sockaddr_in relayAddress(const Options &options)
{
    return addressOf(options.text("host", "127.0.0.1"), options.number("port", 0));
}

int connectTo(const sockaddr_in &address, int receiveBuffer)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        fail(errnoText("socket"));
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS)
            fail(errnoText("connect"));
        pollfd waiting{fd, POLLOUT, 0};
        if (::poll(&waiting, 1, 10000) != 1)
            fail("connect: no answer within 10 s");
        // poll also reports a refused connection as ready, so the outcome has to come from
        // SO_ERROR. It goes into errno for errnoText to name.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            errno = error;
            fail(errnoText("connect"));
        }
    }
    setNoDelay(fd);
    return fd;
}

int listenOn(const std::string &host, long long port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail(errnoText("socket"));
    // Lets a new run bind the port while connections of the last one linger in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = addressOf(host, port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        fail(errnoText("bind"));
    if (::listen(fd, SOMAXCONN) != 0)
        fail(errnoText("listen"));
    return fd;
}

// Tells which port the system picked when listenOn was given port 0; the address holds it in
// network byte order.
int boundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

bool sendAll(int fd, const char *data, std::size_t size, int timeoutMs)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, instead of a
        // SIGPIPE that would by default end the process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waiting{fd, POLLOUT, 0};
            // The limit starts anew at each wait, so a slow peer that keeps taking bytes can hold
            // the call far longer than timeoutMs. After false, part of the data may already have
            // been sent.
            if (::poll(&waiting, 1, timeoutMs) != 1)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

void readExactly(int fd, char *out, std::size_t size, const char *who)
{
    while (size > 0) {
        const ssize_t n = ::recv(fd, out, size, 0);
        if (n > 0) {
            out += n;
            size -= std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // An orderly close returns 0 without setting errno, so it must be told apart before errno
        // is read.
        if (n == 0)
            fail(std::string(who) + ": the peer closed the connection");
        // recv reports an expired receive timeout as EAGAIN; the 2 s are those that makeBlocking
        // sets.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            fail(std::string(who) + ": nothing arrived within 2 s");
        fail(std::string(who) + ": " + errnoText("recv"));
    }
}

void makeBlocking(int fd)
{
    setNonBlocking(fd, false);
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

std::vector<char> receiveExactly(int fd, std::size_t size, const char *who)
{
    std::vector<char> bytes(size);
    // Replaces a receive limit set earlier, such as the 2 s of makeBlocking, and stays on the
    // socket after the return.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::recv(fd, bytes.data() + done, size - done, 0);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        fail(std::string(who) + ": got " + std::to_string(done) + " of " + std::to_string(size) + " bytes"
             + (n == 0 ? " before the relay closed" : ", then " + errnoText("recv")));
    }
    return bytes;
}

} // namespace bench
