// What rooms nobody draws in cost the relay: its resident memory with no named room, with
// N rooms each holding one participant who sends nothing, with the same N rooms live
// but empty (their participants gone, within the relay's grace), and, with --unload,
// once the relay has dropped them from memory; and its CPU while the N rooms sit idle.
//
//   loadgen roomidle --port P --web-port W --server-pid PID [--rooms 1000]
//                    [--tcp-base 127.2.0.1] [--idle-seconds 2] [--unload] [--unload-timeout 120]
//
// Room r is reached at the address tcp-base + r, port P (the relay runs with --room-at
// for each). Whether the rooms are live is read from the relay's /metrics
// (sketchpad_rooms_live, the default room included) on 127.0.0.1:W: the run fails
// unless it shows all N, then none. Per-room figures are (RSS then - RSS before) / N, in
// bytes; RSS is what the system says, so memory the allocator keeps after a room went
// shows as the room's.

#include "bench/loadgenmodes.h"

#include "bench/benchsockets.h"
#include "bench/processprobe.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

// A /metrics page is a few KiB; more is not the relay's answer.
constexpr std::size_t kMostMetrics = std::size_t(1) << 20;
constexpr int kLivePollMs = 100;

// sketchpad_rooms_live from the relay's /metrics, or -1 when the page lacks it.
long long roomsLive(long long webPort)
{
    const int fd = connectTo(addressOf("127.0.0.1", webPort));
    makeBlocking(fd);
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (!sendAll(fd, request.data(), request.size(), 2000))
        fail("roomidle: the /metrics request could not be sent");
    std::string page;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0)
            fail("roomidle: /metrics: " + errnoText("recv"));
        if (n == 0)
            break;
        page.append(buffer, std::size_t(n));
        if (page.size() > kMostMetrics)
            fail("roomidle: /metrics is longer than " + std::to_string(kMostMetrics) + " bytes");
    }
    ::close(fd);
    const std::string key = "\nsketchpad_rooms_live ";
    const std::size_t at = page.find(key);
    return at == std::string::npos ? -1 : std::atoll(page.c_str() + at + key.size());
}

// Waits until /metrics shows live named rooms (the default room besides), or fails.
void waitForLive(long long webPort, long long rooms, double timeoutSeconds, const char *what)
{
    const auto start = Clock::now();
    long long live = -1;
    while ((live = roomsLive(webPort)) != rooms + 1) {
        if (secondsSince(start) > timeoutSeconds)
            fail("roomidle: " + std::string(what) + ": /metrics shows " + std::to_string(live)
                 + " live rooms, the default included, after " + std::to_string(int(timeoutSeconds)) + " s; wanted "
                 + std::to_string(rooms + 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(kLivePollMs));
    }
}

long long rss(long long pid)
{
    const long long kib = processMemoryKib(pid, "VmRSS");
    if (kib < 0)
        fail("roomidle: the relay's resident memory cannot be read (--server-pid)");
    return kib;
}

} // namespace

int runRoomIdle(const Options &options)
{
    const long long port = options.number("port", 0, 1, 65535);
    const long long webPort = options.number("web-port", 0, 1, 65535);
    const long long pid = options.number("server-pid", 0, 1, 1LL << 31);
    const long long rooms = options.number("rooms", 1000, 1, 100000);
    const long long idleSeconds = options.number("idle-seconds", 2, 1, 600);
    const bool unload = options.has("unload");
    const double unloadTimeout = double(options.number("unload-timeout", 120, 1, 3600));
    in_addr base{};
    if (::inet_pton(AF_INET, options.text("tcp-base", "127.2.0.1").c_str(), &base) != 1)
        fail("roomidle: --tcp-base is an IPv4 address");
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    waitForLive(webPort, 0, 10, "before");
    const long long before = rss(pid);
    std::vector<int> fds;
    fds.reserve(std::size_t(rooms));
    for (long long r = 0; r < rooms; ++r) {
        sockaddr_in address = addressOf("127.0.0.1", port);
        address.sin_addr.s_addr = htonl(ntohl(base.s_addr) + std::uint32_t(r));
        fds.push_back(connectTo(address));
    }
    waitForLive(webPort, rooms, 60, "every room joined");
    const double cpuBefore = processCpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double idleCpuPct = (processCpuSeconds(pid) - cpuBefore) / double(idleSeconds) * 100;
    const long long occupied = rss(pid);
    for (const int fd : fds)
        ::close(fd);
    // The rooms stay live for the relay's grace; a moment lets it see every close.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    waitForLive(webPort, rooms, 10, "every participant gone");
    const long long empty = rss(pid);
    long long unloaded = -1;
    if (unload) {
        waitForLive(webPort, 0, unloadTimeout, "after the grace");
        unloaded = rss(pid);
    }
    const auto perRoom = [&](long long kib) { return kib < 0 ? -1.0 : double(kib - before) * 1024 / double(rooms); };
    std::printf("RESULT mode=roomidle rooms=%lld rss_before_mib=%.1f idle_cpu_pct=%.2f occupied_bytes_per_room=%.0f "
                "live_empty_bytes_per_room=%.0f unloaded_bytes_per_room=%.0f\n",
                rooms, double(before) / 1024, idleCpuPct, perRoom(occupied), perRoom(empty), perRoom(unloaded));
    return 0;
}

} // namespace bench
