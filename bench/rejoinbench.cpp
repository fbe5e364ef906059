// A room rejoining a restarted relay: bench/rejoinbench <sketchpad-relay> [--participants N] [--runs R]
//
// N participants join sketchpad-relay, whose room holds one record, and stay until every
// link has stood. Then the relay is killed (SIGKILL, as a crash) and started again at once
// on its room file, and every participant comes back by the window's rule
// (ReconnectBackoff): once with each wait drawn up to the cap (full jitter, as windows and
// pages wait now), once with each wait the whole cap (as they all waited before). A
// participant is back when the relay has sent it the room's picture: accepted, admitted
// and served, not merely queued by the kernel.
//
// Figures, medians over the runs: seconds from the kill until every participant is back,
// until the relay listened again, the relay's peak accept queue meanwhile (the listening
// socket's queue in /proc/net/tcp, sampled every millisecond on a thread of its own), the
// attempts made and the system's listen overflows (SYNs dropped for a full queue; the
// counter is the whole machine's). A participant that is not back within kBackWithin, or
// receives anything but the room's one record, fails the run.

#include "bench/benchkit.h"
#include "bench/benchsockets.h"
#include "net/reconnectbackoff.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <queue>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

const char *const bench::kProgram = "rejoinbench";

namespace {

using bench::Clock;
using Random = ReconnectBackoff::Random;

constexpr std::array<char, 8> kRecord{1, 0, 0, 0, 2, 0, 0, 0};
constexpr std::chrono::seconds kBackWithin{60};
constexpr std::chrono::seconds kStartWithin{10};
// A little past the standing time, so that every link has stood when the relay goes.
constexpr auto kHold = ReconnectBackoff::kStandingTime + std::chrono::milliseconds(300);

// sketchpad-relay on 127.0.0.1:port (0: the system's choice) with a room file that
// reaches the disk at every commit, its output in log.
pid_t startRelay(const std::string &binary, int port, const std::string &room, const std::string &log)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string portText = std::to_string(port);
    std::vector<std::string> arguments{binary,       "--listen", "127.0.0.1", "--port", portText,
                                       "--max-per-address", "0", "--room",    room,     "--sync", "always"};
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int result = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
        bench::fail("cannot start " + binary + ": " + std::strerror(result));
    return pid;
}

void stopRelay(pid_t pid, int signal)
{
    ::kill(pid, signal);
    ::waitpid(pid, nullptr, 0);
}

// The port the relay says it listens on, once it has said so.
int listeningPort(const std::string &log, pid_t pid)
{
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < kStartWithin) {
        std::ifstream file(log);
        std::string line;
        while (std::getline(file, line)) {
            const std::size_t at = line.find("listening on 127.0.0.1:");
            if (at != std::string::npos)
                return std::stoi(line.substr(at + std::strlen("listening on 127.0.0.1:")));
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream file(log);
    std::stringstream text;
    text << file.rdbuf();
    bench::fail("sketchpad-relay does not listen: " + text.str());
}

// The accept queue of the socket listening on 127.0.0.1:port, -1 while there is none.
// Listening sockets come first in /proc/net/tcp, so the reading stops at the first other.
int acceptQueue(int port)
{
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::ifstream file("/proc/net/tcp");
    std::string line;
    std::getline(file, line);
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (state != "0A")
            break;
        if (local == wanted)
            return int(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
    }
    return -1;
}

long long listenOverflows()
{
    std::ifstream file("/proc/net/netstat");
    std::string names, values;
    while (std::getline(file, names) && std::getline(file, values)) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value) {
            if (name == "ListenOverflows")
                return std::stoll(value);
        }
    }
    return 0;
}

// Samples the accept queue until stopped: its peak, and when the socket first listened.
class QueueSampler
{
public:
    QueueSampler(int port, Clock::time_point start)
        : m_thread([this, port, start] {
            while (!m_stop) {
                const int queue = acceptQueue(port);
                if (queue >= 0 && m_upAfterMs < 0)
                    m_upAfterMs = bench::millisBetween(start, Clock::now());
                m_peak = std::max(m_peak.load(), queue);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        })
    {
    }
    ~QueueSampler() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int peak() const { return m_peak; }
    double upAfterMs() const { return m_upAfterMs; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_peak{0};
    std::atomic<double> m_upAfterMs{-1};
    std::thread m_thread;
};

// Participants that join and rejoin by the window's rule and take the room's picture;
// each one is back once that picture has come whole.
class Crowd
{
public:
    Crowd(int count, int port, const Random &random)
        : m_port(port)
        , m_epoll(::epoll_create1(EPOLL_CLOEXEC))
    {
        for (int i = 0; i < count; ++i)
            m_members.push_back(Member{-1, false, 0, ReconnectBackoff(random)});
    }
    ~Crowd()
    {
        for (Member &member : m_members) {
            if (member.fd >= 0)
                ::close(member.fd);
        }
        ::close(m_epoll);
    }

    void joinAll()
    {
        for (std::size_t i = 0; i < m_members.size(); ++i)
            attempt(i);
    }
    // Runs until done() holds or within has passed; false then.
    bool runUntil(const std::function<bool()> &done, Clock::duration within)
    {
        const Clock::time_point end = Clock::now() + within;
        std::array<epoll_event, 256> events;
        while (!done()) {
            const Clock::time_point now = Clock::now();
            if (now >= end)
                return false;
            int waitMs = 10;
            if (!m_timers.empty())
                waitMs = int(std::clamp<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(m_timers.top().first - now).count(), 0, 10));
            const int n = ::epoll_wait(m_epoll, events.data(), int(events.size()), waitMs);
            for (int k = 0; k < n; ++k)
                handle(events[k].data.u32, events[k].events);
            while (!m_timers.empty() && m_timers.top().first <= Clock::now()) {
                const std::size_t i = m_timers.top().second;
                m_timers.pop();
                attempt(i);
            }
        }
        return true;
    }
    bool allBack() const { return m_back == int(m_members.size()); }
    int back() const { return m_back; }
    long long attempts() const { return m_attempts; }

private:
    struct Member
    {
        int fd;
        bool up;
        std::size_t received;
        ReconnectBackoff backoff;
    };

    void attempt(std::size_t i)
    {
        Member &member = m_members[i];
        ++m_attempts;
        member.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (member.fd < 0)
            bench::fail(bench::errnoText("socket"));
        const sockaddr_in address = bench::addressOf("127.0.0.1", m_port);
        if (::connect(member.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
            && errno != EINPROGRESS) {
            lose(i);
            return;
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        event.data.u32 = std::uint32_t(i);
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, member.fd, &event) != 0)
            bench::fail(bench::errnoText("epoll_ctl"));
    }

    void handle(std::size_t i, std::uint32_t events)
    {
        Member &member = m_members[i];
        if (!member.up) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(member.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                lose(i);
                return;
            }
            if (!(events & EPOLLOUT))
                return;
            member.up = true;
            member.received = 0;
            member.backoff.linkOpened(Clock::now());
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.u32 = std::uint32_t(i);
            ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, member.fd, &event);
        }
        if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
            return;
        std::array<char, 64> buffer;
        for (;;) {
            const ssize_t n = ::recv(member.fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (n <= 0) {
                lose(i);
                return;
            }
            if (member.received + std::size_t(n) > kRecord.size()
                || !std::equal(buffer.begin(), buffer.begin() + n, kRecord.begin() + member.received))
                bench::fail("a participant received something other than the room's one record");
            member.received += std::size_t(n);
            if (member.received == kRecord.size()) {
                member.backoff.recordReceived();
                ++m_back;
            }
        }
    }

    void lose(std::size_t i)
    {
        Member &member = m_members[i];
        ::close(member.fd);
        member.fd = -1;
        const Clock::time_point now = Clock::now();
        if (member.up) {
            member.backoff.linkLost(now);
            if (member.received == kRecord.size())
                --m_back;
        }
        member.up = false;
        member.received = 0;
        m_timers.emplace(now + member.backoff.nextDelay(), i);
    }

    using Timer = std::pair<Clock::time_point, std::size_t>;
    int m_port;
    int m_epoll;
    std::vector<Member> m_members;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> m_timers;
    int m_back = 0;
    long long m_attempts = 0;
};

struct Figures
{
    double backS = 0;
    double upS = 0;
    int peakQueue = 0;
    long long attempts = 0;
    long long overflows = 0;
};

// Puts the room's one record into a fresh relay's room: sent, and echoed.
void seedRoom(int port)
{
    const int fd = bench::connectTo(bench::addressOf("127.0.0.1", port));
    bench::makeBlocking(fd);
    if (!bench::sendAll(fd, kRecord.data(), kRecord.size(), 2000))
        bench::fail("cannot send the room's record");
    std::array<char, 8> echo{};
    bench::readExactly(fd, echo.data(), echo.size(), "the room's record");
    if (echo != kRecord)
        bench::fail("the relay echoed another record");
    ::close(fd);
}

Figures runOnce(const std::string &relayBinary, const std::string &folder, int participants, const Random &random)
{
    const std::string room = folder + "/room";
    const std::string log = folder + "/relay.log";
    ::unlink(room.c_str());
    pid_t relay = startRelay(relayBinary, 0, room, log);
    const int port = listeningPort(log, relay);
    seedRoom(port);

    Crowd crowd(participants, port, random);
    crowd.joinAll();
    if (!crowd.runUntil([&] { return crowd.allBack(); }, kBackWithin))
        bench::fail("only " + std::to_string(crowd.back()) + " participants joined the first time");
    crowd.runUntil([] { return false; }, kHold);

    Figures figures;
    const long long overflowsBefore = listenOverflows();
    const long long attemptsBefore = crowd.attempts();
    const Clock::time_point killed = Clock::now();
    stopRelay(relay, SIGKILL);
    QueueSampler sampler(port, killed);
    relay = startRelay(relayBinary, port, room, log);
    // Every participant sees the loss first, then comes back.
    crowd.runUntil([&] { return crowd.back() == 0; }, kStartWithin);
    if (!crowd.runUntil([&] { return crowd.allBack(); }, kBackWithin))
        bench::fail("only " + std::to_string(crowd.back()) + " of " + std::to_string(participants)
                    + " participants came back to the restarted relay");
    figures.backS = bench::secondsSince(killed);
    sampler.stop();
    figures.upS = sampler.upAfterMs() / 1000;
    figures.peakQueue = sampler.peak();
    figures.attempts = crowd.attempts() - attemptsBefore;
    figures.overflows = listenOverflows() - overflowsBefore;
    stopRelay(relay, SIGTERM);
    return figures;
}

void raiseDescriptorLimit(int participants)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < rlim_t(participants) + 64)
        bench::fail("the descriptor limit " + std::to_string(limit.rlim_cur) + " is too low for "
                    + std::to_string(participants) + " participants");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argv[1][0] == '-')
        bench::fail("usage: rejoinbench <sketchpad-relay> [--participants N] [--runs R]");
    const std::string relayBinary = argv[1];
    const bench::Options options(argc, argv, 2);
    const int participants = int(options.number("participants", 2000));
    const int runs = int(options.number("runs", 3));
    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit(participants);
    char folderTemplate[] = "/tmp/rejoinbench-XXXXXX";
    if (!::mkdtemp(folderTemplate))
        bench::fail(bench::errnoText("mkdtemp"));
    const std::string folder = folderTemplate;

    const std::array<std::pair<const char *, Random>, 2> rules{
        std::pair<const char *, Random>{"jitter", ReconnectBackoff::uniform()},
        std::pair<const char *, Random>{"none", [](ReconnectBackoff::Delay cap) { return cap; }}};
    std::array<std::vector<Figures>, 2> figures;
    for (int run = 0; run < runs; ++run) {
        // Alternating, so that the noise of a shared machine falls on both alike.
        for (std::size_t k = 0; k < rules.size(); ++k) {
            const std::size_t rule = (k + std::size_t(run)) % rules.size();
            figures[rule].push_back(runOnce(relayBinary, folder, participants, rules[rule].second));
            const Figures &last = figures[rule].back();
            bench::note("run " + std::to_string(run + 1) + ", " + rules[rule].first + ": all back after "
                        + std::to_string(last.backS) + " s, peak accept queue " + std::to_string(last.peakQueue));
        }
    }
    ::unlink((folder + "/room").c_str());
    ::unlink((folder + "/relay.log").c_str());
    ::rmdir(folder.c_str());

    std::printf("%d participants rejoin sketchpad-relay after SIGKILL and an immediate restart; medians of %d runs\n",
                participants, runs);
    std::printf("  %-12s %12s %12s %18s %10s %18s\n", "waits", "all back", "relay up", "peak accept queue",
                "attempts", "listen overflows");
    for (std::size_t rule = 0; rule < rules.size(); ++rule) {
        std::vector<double> back, up, peak, attempts, overflows;
        for (const Figures &f : figures[rule]) {
            back.push_back(f.backS);
            up.push_back(f.upS);
            peak.push_back(f.peakQueue);
            attempts.push_back(double(f.attempts));
            overflows.push_back(double(f.overflows));
        }
        std::printf("  %-12s %10.2f s %10.2f s %18.0f %10.0f %18.0f\n", rule == 0 ? "full jitter" : "whole cap",
                    bench::median(back), bench::median(up), bench::median(peak), bench::median(attempts),
                    bench::median(overflows));
        std::printf("RESULT waits=%s participants=%d all_back_s=%.3f relay_up_s=%.3f peak_accept_queue=%.0f "
                    "attempts=%.0f listen_overflows=%.0f\n",
                    rules[rule].first, participants, bench::median(back), bench::median(up), bench::median(peak),
                    bench::median(attempts), bench::median(overflows));
    }
    return 0;
}
