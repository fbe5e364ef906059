// The bare send floor: what one pass of 8-byte sends over N idle loopback connections
// costs on this machine, with no relay at all. A relay's pass over N participants can
// come near it but not below, so the scale bench sets a relay's last participant
// against it.
//
//   loadgen sendfloor [--sockets 10000] [--passes 50] [--gap-ms 5] [--reading]
//
// Accepts N connections from a child process of its own, as a relay accepts its
// participants, and sends one record on each, in order, once a pass, passes times with a
// gap between passes, timing each pass. The child's ends never read while the passes run:
// a pass costs what the relay's would if nobody were waiting in a read. With --reading
// the child reads them as loadgen scale reads its participants, one epoll set over all
// of them on the other core: a pass then pays, as the relay's does, for waking a reader
// and for sharing the two cores with it. Then the child reads every connection, and
// each must hold exactly its passes' records, in order, or the run fails. Each process
// holds N descriptors, as a relay and its peers would.

#include "bench/loadgenmodes.h"

#include "bench/benchsockets.h"
#include "net/recordframer.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

// With --reading, the child reads every end that has bytes until the word comes on done,
// keeping what each took in got.
void readWhilePassesRun(const std::vector<int> &ends, std::vector<std::vector<char>> &got, std::size_t most, int done)
{
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0)
        fail("sendfloor: " + errnoText("epoll_create1"));
    const auto add = [epoll](int fd, std::uint32_t key) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = key;
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0)
            fail("sendfloor: " + errnoText("epoll_ctl"));
    };
    for (std::size_t i = 0; i < ends.size(); ++i)
        add(ends[i], std::uint32_t(i));
    add(done, std::uint32_t(ends.size()));
    std::vector<epoll_event> events(4096);
    char buffer[4096];
    for (;;) {
        const int count = ::epoll_wait(epoll, events.data(), int(events.size()), 1000);
        if (count < 0 && errno != EINTR)
            fail("sendfloor: " + errnoText("epoll_wait"));
        for (int k = 0; k < count; ++k) {
            const std::uint32_t i = events[std::size_t(k)].data.u32;
            if (i == ends.size()) {
                ::close(epoll);
                return;
            }
            const ssize_t n = ::recv(ends[i], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0 && got[i].size() + std::size_t(n) <= most)
                got[i].insert(got[i].end(), buffer, buffer + n);
            else if (n > 0 || n == 0)
                fail("sendfloor: connection " + std::to_string(i) + " holds more than was sent, or closed");
        }
    }
}

// The child: connects sockets times, says so on ready, waits for the word on done
// (reading meanwhile with --reading), then checks that every connection holds passes
// records numbered in order. Never returns.
[[noreturn]] void receive(const sockaddr_in &to, long long sockets, long long passes, bool reading, int ready,
                          int done)
{
    std::vector<int> ends;
    ends.reserve(std::size_t(sockets));
    for (long long i = 0; i < sockets; ++i)
        ends.push_back(connectTo(to));
    const std::size_t whole = std::size_t(passes) * kRecordSize;
    std::vector<std::vector<char>> got(ends.size());
    char word = 'r';
    if (::write(ready, &word, 1) != 1)
        fail("sendfloor: the sender went away");
    if (reading)
        readWhilePassesRun(ends, got, whole, done);
    else if (::read(done, &word, 1) != 1)
        fail("sendfloor: the sender went away");
    std::vector<char> held(whole);
    for (long long i = 0; i < sockets; ++i) {
        const int fd = ends[std::size_t(i)];
        const std::vector<char> &early = got[std::size_t(i)];
        if (!early.empty())
            std::memcpy(held.data(), early.data(), early.size());
        makeBlocking(fd);
        readExactly(fd, held.data() + early.size(), held.size() - early.size(), "sendfloor: a receiving end");
        for (long long pass = 0; pass < passes; ++pass) {
            long long seen = 0;
            std::memcpy(&seen, held.data() + pass * kRecordSize, sizeof seen);
            if (seen != pass)
                fail("sendfloor: connection " + std::to_string(i) + " holds pass " + std::to_string(seen)
                     + " where pass " + std::to_string(pass) + " belongs: lost, doubled or reordered");
        }
        int more = 0;
        if (::ioctl(fd, FIONREAD, &more) != 0 || more != 0)
            fail("sendfloor: connection " + std::to_string(i) + " holds more than was sent");
    }
    std::exit(0);
}

} // namespace

int runSendFloor(const Options &options)
{
    const long long sockets = options.number("sockets", 10000, 1, 100000);
    const long long passes = options.number("passes", 50, 1, 10000);
    const auto gap = std::chrono::milliseconds(options.number("gap-ms", 5, 0, 10000));
    const bool reading = options.has("reading");
    allowDescriptors(std::uint64_t(sockets), "sendfloor: " + std::to_string(sockets) + " connections");

    const int listener = listenOn("127.0.0.1", 0);
    const sockaddr_in to = addressOf("127.0.0.1", boundPort(listener));
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0)
        fail("sendfloor: " + errnoText("pipe"));
    const pid_t child = ::fork();
    if (child < 0)
        fail("sendfloor: " + errnoText("fork"));
    if (child == 0) {
        ::close(listener);
        receive(to, sockets, passes, reading, ready[1], done[0]);
    }
    std::vector<int> senders;
    senders.reserve(std::size_t(sockets));
    for (long long i = 0; i < sockets; ++i) {
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0)
            fail("sendfloor: " + errnoText("accept4"));
        senders.push_back(accepted);
    }
    char word = 0;
    if (::read(ready[0], &word, 1) != 1)
        fail("sendfloor: the receiving side did not connect");

    std::vector<double> passMicros;
    passMicros.reserve(std::size_t(passes));
    char record[kRecordSize];
    for (long long pass = 0; pass < passes; ++pass) {
        std::memcpy(record, &pass, sizeof record);
        const auto start = Clock::now();
        for (const int fd : senders) {
            if (::send(fd, record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(sizeof record))
                fail("sendfloor: a connection did not take a record whole: " + errnoText("send"));
        }
        passMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        std::this_thread::sleep_for(gap);
    }
    word = 'd';
    int status = 0;
    if (::write(done[1], &word, 1) != 1 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)
        || WEXITSTATUS(status) != 0)
        fail("sendfloor: the receiving side found records lost, doubled or reordered, or failed");
    for (const int fd : senders)
        ::close(fd);
    ::close(listener);

    std::printf("RESULT mode=sendfloor sockets=%lld passes=%lld pass_p50_us=%.0f pass_p99_us=%.0f pass_max_us=%.0f "
                "send_us=%.2f\n",
                sockets, passes, quantile(passMicros, 0.5), quantile(passMicros, 0.99), quantile(passMicros, 1.0),
                quantile(passMicros, 0.5) / double(sockets));
    return 0;
}

} // namespace bench
