#include "bench/loadgenmodes.h"

#include "bench/benchsockets.h"
#include "bench/recordchecker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <linux/sock_diag.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

// The system's memory for TCP buffers, all sockets together, in KiB.
long long tcpKernelKib()
{
    std::FILE *file = std::fopen("/proc/net/sockstat", "r");
    if (!file)
        fail("cannot read /proc/net/sockstat");
    char line[256];
    long long pages = -1;
    while (std::fgets(line, sizeof line, file)) {
        if (const char *mem = std::strncmp(line, "TCP:", 4) == 0 ? std::strstr(line, " mem ") : nullptr)
            pages = std::atoll(mem + 5);
    }
    std::fclose(file);
    if (pages < 0)
        fail("no TCP memory in /proc/net/sockstat");
    return pages * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The system's memory for fd's buffers, in KiB.
long long socketKib(int fd)
{
    std::uint32_t info[SK_MEMINFO_VARS]{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0)
        fail(errnoText("getsockopt SO_MEMINFO"));
    return (static_cast<long long>(info[SK_MEMINFO_RMEM_ALLOC]) + info[SK_MEMINFO_WMEM_QUEUED] + info[SK_MEMINFO_FWD_ALLOC]) / 1024;
}

struct KernelMemory
{
    long long allKib = 0;        // every TCP socket of the machine
    long long newcomersKib = 0;  // the newcomers' own ends
};

// What newcomers that do not read cost the system: count of them connect to a full pad
// and read nothing while the relay hands them what it will; then each must read exactly
// the picture. Both ends are on this machine: the newcomers' own receive buffers are
// counted apart, so that what remains is the relay's.
KernelMemory idleNewcomersKib(const sockaddr_in &relay, long long count, const std::vector<char> &painting)
{
    const long long before = tcpKernelKib();
    std::vector<int> newcomers;
    for (long long i = 0; i < count; ++i) {
        newcomers.push_back(connectTo(relay));
        setNonBlocking(newcomers.back(), false);
    }
    // Long enough for the relay to have handed over whatever it hands to a peer that
    // does not read, far shorter than it waits before giving up on one.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    KernelMemory held;
    held.allKib = tcpKernelKib() - before;
    for (int fd : newcomers)
        held.newcomersKib += socketKib(fd);
    for (std::size_t i = 0; i < newcomers.size(); ++i) {
        if (receiveExactly(newcomers[i], painting.size(), "idle newcomer") != painting)
            fail("join: idle newcomer " + std::to_string(i) + " got another picture than the one drawn");
        ::close(newcomers[i]);
    }
    return held;
}

} // namespace

// The time a newcomer takes to get a full pad's picture from a relay that remembers:
// one painter puts a dot on every position that can touch the 321 x 209 pad, then
// joiners connect one after another and each must receive exactly those records, in
// the painter's order, before anything else. With --idle N, N newcomers that do not
// read join too, and the system's TCP memory they cost is measured.
int runJoin(const Options &options)
{
    const sockaddr_in relay = relayAddress(options);
    const long long joins = options.number("joins", 20);
    const long long idle = options.number("idle", 0);
    if (joins < 1 || idle < 0)
        fail("join: bad counts");
    constexpr int kFirst = -4, kColumns = 330, kRows = 218; // positions whose dot touches the pad
    std::vector<char> painting(std::size_t(kColumns) * kRows * kRecordSize);
    std::size_t at = 0;
    // Row by row, alternating direction, as a hand would fill it.
    for (int row = 0; row < kRows; ++row) {
        for (int i = 0; i < kColumns; ++i) {
            const int column = row % 2 ? kColumns - 1 - i : i;
            encode(painting.data() + at, std::uint32_t(kFirst + column), std::uint32_t(kFirst + row));
            at += kRecordSize;
        }
    }
    const int painter = connectTo(relay);
    setNonBlocking(painter, false);
    if (!sendAll(painter, painting.data(), painting.size(), 10000))
        fail("join: cannot send the painting");
    // Its own echo says that the relay has taken all of it.
    if (receiveExactly(painter, painting.size(), "painter") != painting)
        fail("join: the painter's echo differs from what it drew (was the room empty?)");
    ::close(painter);

    std::vector<double> millis;
    for (long long i = 0; i < joins; ++i) {
        const auto start = Clock::now();
        const int joiner = connectTo(relay);
        setNonBlocking(joiner, false);
        const std::vector<char> picture = receiveExactly(joiner, painting.size(), "joiner");
        millis.push_back(secondsSince(start) * 1000.0);
        if (picture != painting)
            fail("join: joiner " + std::to_string(i) + " got another picture than the one drawn");
        ::close(joiner);
    }
    const KernelMemory held = idle > 0 ? idleNewcomersKib(relay, idle, painting) : KernelMemory();
    std::printf("RESULT mode=join joins=%lld picture_bytes=%zu p50_ms=%.2f max_ms=%.2f idle=%lld idle_kernel_kib=%lld "
                "idle_relay_kernel_kib=%lld\n",
                joins, painting.size(), median(millis), quantile(millis, 1.0), idle, held.allKib,
                held.allKib - held.newcomersKib);
    return 0;
}

} // namespace bench
