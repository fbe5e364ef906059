// One room under a flood, with every kind of reader at once.

#include "bench/loadgenmodes.h"

#include "bench/benchsockets.h"
#include "bench/loadsession.h"
#include "bench/processprobe.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

constexpr std::size_t kFloodChunk = std::size_t(64) << 10;
constexpr std::size_t kFastRead = std::size_t(1) << 20;
constexpr auto kStopAfter = std::chrono::milliseconds(300);
constexpr auto kPersonInterval = std::chrono::milliseconds(10);
// Small buffers in front of the readers that stop, so that they fill soon.
constexpr int kStoppedBuffer = 64 << 10;
// After the flood: the run ends once nobody has read anything for kQuiet, or at kSettle.
constexpr auto kQuiet = std::chrono::milliseconds(500);
constexpr auto kSettle = std::chrono::seconds(30);
constexpr std::uint64_t kSlowRate = std::uint64_t(1) << 20;
constexpr std::uint64_t kMediumRate = std::uint64_t(3) << 20;

bool hardError(ssize_t n)
{
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The peers of one flooded room, each on the thread that keeps it honest: the fast
// reader, the flooder that reads its echo and the one that never reads have threads of
// their own; the paced readers, the reader that stops and the person need little and
// share the main thread.
class RoomScenario
{
public:
    enum Who { Fast, Slow, Medium, Stopper, EchoFlooder, MuteFlooder, Person, Everyone };
    // Sender ids, in the order the senders are opened.
    static constexpr std::uint32_t kEchoId = 0, kMuteId = 1, kPersonId = 2;

    RoomScenario(Session &session, Clock::duration flood)
        : m_peers(session.peers())
        , m_checker(3)
        , m_flood(flood)
        , m_personSent(std::size_t(flood / kPersonInterval) + 2)
    {
        m_checker.phase = Phase::Data;
        for (Peer &peer : m_peers)
            peer.wanted = UINT64_MAX;
        for (auto &sent : m_personSent)
            sent = -1;
    }

    void run()
    {
        m_start = Clock::now();
        m_lastProgress = 0;
        std::thread fast([this] { readFast(m_peers[Fast]); });
        std::thread echo([this] { flood(m_peers[EchoFlooder], true); });
        std::thread mute([this] { flood(m_peers[MuteFlooder], false); });
        serveLight();
        m_end = sinceStart(Clock::now());
        m_stop = true;
        fast.join();
        echo.join();
        mute.join();
        if (!m_cut[MuteFlooder])
            m_cut[MuteFlooder] = closedWhileUnread(m_peers[MuteFlooder]);
    }

    void report(long long serverPid, double baseMib, bool peakReset)
    {
        const Peer &fast = m_peers[Fast];
        if (m_cut[Fast])
            fail("room: the relay cut the fast reader after " + std::to_string(fast.received) + " records");
        for (Who who : {Slow, Medium, Stopper, EchoFlooder, Person}) {
            const Peer &peer = m_peers[who];
            if (m_cut[who])
                continue;
            if (peer.received != fast.received)
                fail("room: " + name(who) + " was not cut, yet got " + std::to_string(peer.received) + " of the "
                     + std::to_string(fast.received) + " records the fast reader got");
            if (peer.finalHash() != fast.finalHash())
                fail("room: " + name(who) + " saw the records in another order than the fast reader");
        }
        const auto lost = [&](Who who) { return (unsigned long long)(fast.received - std::min(fast.received, m_peers[who].received)); };

        // A person's record that never arrived counts as waiting until the end of the run.
        const std::uint64_t personSent = m_personCount;
        std::vector<double> delays = m_personDelays;
        for (std::uint64_t i = fast.expected[kPersonId]; i < personSent; ++i)
            delays.push_back(double(m_end - m_personSent[i].load()) / 1e6);
        const long long peak = processMemoryKib(serverPid, "VmHWM");
        const double peakMib = peak < 0 ? -1 : double(peak) / 1024 - baseMib;
        const double floodMib = double(m_peers[Fast].expected[kEchoId] + m_peers[Fast].expected[kMuteId]) * kRecordSize
                                / double(1 << 20);
        std::printf("RESULT mode=room flood_s=%.1f slow_cut=%d slow_lost=%llu medium_cut=%d medium_lost=%llu "
                    "stopper_cut=%d mute_cut=%d echo_cut=%d pause_ms=%.1f person_p50_ms=%.2f person_p99_ms=%.2f "
                    "person_delivered=%llu person_sent=%llu echo_unrelayed=%llu flood_mib=%.1f "
                    "relay_peak_mib=%.1f peak_reset=%d\n",
                    std::chrono::duration<double>(m_flood).count(), int(m_cut[Slow]), lost(Slow), int(m_cut[Medium]),
                    lost(Medium), int(m_cut[Stopper]), int(m_cut[MuteFlooder]), int(m_cut[EchoFlooder]),
                    m_longestPause / 1e6, quantile(delays, 0.5), quantile(delays, 0.99),
                    (unsigned long long)fast.expected[kPersonId], (unsigned long long)personSent,
                    (unsigned long long)(m_echoSent - std::min<std::uint64_t>(m_echoSent, fast.expected[kEchoId])),
                    floodMib, peakMib, int(peakReset));
    }

private:
    static std::string name(Who who)
    {
        static const char *const names[] = {"the fast reader", "the 1 MiB/s reader", "the 3 MiB/s reader",
                                            "the reader that stops", "the flooder that reads its echo",
                                            "the flooder that never reads", "the person"};
        return names[who];
    }

    std::int64_t sinceStart(Clock::time_point at) const { return (at - m_start).count(); }

    void progress(Clock::time_point at) { m_lastProgress = sinceStart(at); }

    // Reads as fast as the system delivers, and times the person's records and the
    // flood's pauses.
    void readFast(Peer &peer)
    {
        std::vector<char> buffer(kFastRead);
        const std::int64_t stopAt = sinceStart(m_start + kStopAfter);
        const std::int64_t floodEnd = sinceStart(m_start + m_flood);
        std::int64_t lastFlood = 0;
        while (!m_stop) {
            pollfd waiting{peer.fd, POLLIN, 0};
            ::poll(&waiting, 1, 20);
            const ssize_t n = ::recv(peer.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (hardError(n)) {
                m_cut[Fast] = true;
                return;
            }
            if (n <= 0)
                continue;
            const auto now = Clock::now();
            const std::int64_t at = sinceStart(now);
            const std::uint64_t floodBefore = peer.expected[kEchoId] + peer.expected[kMuteId];
            const std::uint32_t personBefore = peer.expected[kPersonId];
            m_checker.consume(peer, buffer.data(), std::size_t(n));
            progress(now);
            if (peer.expected[kEchoId] + peer.expected[kMuteId] != floodBefore) {
                notePause(lastFlood, at, stopAt, floodEnd);
                lastFlood = at;
            }
            for (std::uint32_t i = personBefore; i < peer.expected[kPersonId]; ++i)
                m_personDelays.push_back(double(at - m_personSent[i].load()) / 1e6);
        }
        notePause(lastFlood, floodEnd, stopAt, floodEnd);
    }

    // The part after the stop of a gap between two arrivals of the flood's records.
    void notePause(std::int64_t from, std::int64_t to, std::int64_t stopAt, std::int64_t floodEnd)
    {
        const std::int64_t pause = std::min(to, floodEnd) - std::max(from, stopAt);
        m_longestPause = std::max(m_longestPause, pause);
    }

    // Sends numbered records as fast as the relay takes them until the flood ends; the
    // echoing one reads what comes back until the run ends.
    void flood(Peer &peer, bool reads)
    {
        const Who who = reads ? EchoFlooder : MuteFlooder;
        std::vector<char> chunk(kFloodChunk);
        std::size_t offset = chunk.size();
        std::uint32_t sequence = 0;
        std::vector<char> buffer(reads ? kFastRead : 0);
        const auto floodEnd = m_start + m_flood;
        while (!m_stop) {
            const bool flooding = Clock::now() < floodEnd;
            if (!flooding && !reads)
                break;
            pollfd waiting{peer.fd, short((reads ? POLLIN : 0) | (flooding ? POLLOUT : 0)), 0};
            ::poll(&waiting, 1, 20);
            if (flooding && waiting.revents & (POLLOUT | POLLERR | POLLHUP)) {
                if (offset == chunk.size()) {
                    for (std::size_t i = 0; i < chunk.size() / kRecordSize; ++i)
                        encode(chunk.data() + i * kRecordSize, kDataTag | peer.senderId, sequence++);
                    offset = 0;
                }
                const ssize_t n = ::send(peer.fd, chunk.data() + offset, chunk.size() - offset,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    offset += std::size_t(n);
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    m_cut[who] = true;
                    break;
                }
            }
            if (reads && waiting.revents & (POLLIN | POLLERR | POLLHUP)) {
                const ssize_t n = ::recv(peer.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (hardError(n)) {
                    m_cut[who] = true;
                    break;
                }
                if (n > 0) {
                    m_checker.consume(peer, buffer.data(), std::size_t(n));
                    progress(Clock::now());
                }
            }
        }
        // Only whole records handed to the system count as sent.
        if (reads)
            m_echoSent = std::uint64_t(sequence) - (chunk.size() - offset + kRecordSize - 1) / kRecordSize;
    }

    // The paced readers, the reader that stops (and reads again once the flood is over,
    // to learn whether it was cut) and the person, who reads the room like anyone in it,
    // on this thread.
    void serveLight()
    {
        std::vector<char> buffer(kFloodChunk);
        const auto floodEnd = m_start + m_flood;
        auto nextPerson = m_start;
        auto lastPace = m_start;
        std::uint64_t budget[Everyone] = {};
        std::uint32_t personSequence = 0;
        for (;;) {
            const auto now = Clock::now();
            const bool flooding = now < floodEnd;
            if (flooding && now >= nextPerson) {
                char record[kRecordSize];
                encode(record, kDataTag | m_peers[Person].senderId, personSequence);
                m_personSent[personSequence] = sinceStart(now);
                if (!sendAll(m_peers[Person].fd, record, kRecordSize, 2000))
                    fail("room: the person could not send a record within 2 s: " + errnoText("send"));
                m_personCount = ++personSequence;
                nextPerson += kPersonInterval;
            }
            const double elapsed = std::chrono::duration<double>(now - lastPace).count();
            lastPace = now;
            for (Who who : {Slow, Medium, Stopper, Person}) {
                if (m_cut[who] || (who == Stopper && flooding && now - m_start >= kStopAfter))
                    continue;
                std::uint64_t want = 4 * buffer.size();
                if (who == Slow || who == Medium) {
                    // At most a tenth of a second's worth at once, as a steady link takes it.
                    const std::uint64_t rate = who == Slow ? kSlowRate : kMediumRate;
                    budget[who] = std::min<std::uint64_t>(budget[who] + std::uint64_t(elapsed * double(rate)), rate / 10);
                    want = budget[who];
                }
                Peer &peer = m_peers[who];
                while (want > 0) {
                    const ssize_t n = ::recv(peer.fd, buffer.data(), std::min<std::uint64_t>(want, buffer.size()),
                                             MSG_DONTWAIT);
                    if (hardError(n)) {
                        m_cut[who] = true;
                        break;
                    }
                    if (n < 0)
                        break;
                    m_checker.consume(peer, buffer.data(), std::size_t(n));
                    progress(now);
                    want -= std::uint64_t(n);
                    if (who == Slow || who == Medium)
                        budget[who] -= std::uint64_t(n);
                }
            }
            if (!flooding) {
                const auto quiet = std::chrono::nanoseconds(sinceStart(now) - m_lastProgress.load());
                if (quiet > kQuiet || now - floodEnd > kSettle)
                    return;
            }
            std::this_thread::sleep_until(std::min(nextPerson, now + std::chrono::milliseconds(1)));
        }
    }

    // Whether the relay closed the connection of a peer that never read: its unread
    // bytes are read now, for a bounded time.
    static bool closedWhileUnread(Peer &peer)
    {
        std::vector<char> buffer(kFastRead);
        const auto start = Clock::now();
        while (secondsSince(start) < 3) {
            pollfd waiting{peer.fd, POLLIN, 0};
            if (::poll(&waiting, 1, 200) == 0)
                return false;
            const ssize_t n = ::recv(peer.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (hardError(n))
                return true;
        }
        return false;
    }

    std::vector<Peer> &m_peers;
    Checker m_checker;
    Clock::duration m_flood;
    Clock::time_point m_start;
    std::int64_t m_end = 0; // ns since the start
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_cut[Everyone] = {};
    // Nanoseconds since the start: the last time any reader got anything.
    std::atomic<std::int64_t> m_lastProgress{0};
    std::vector<std::atomic<std::int64_t>> m_personSent;
    std::atomic<std::uint64_t> m_personCount{0};
    std::vector<double> m_personDelays; // ms, the fast reader's thread's
    std::int64_t m_longestPause = 0;    // ns, the fast reader's thread's
    std::uint64_t m_echoSent = 0;       // the echoing flooder's thread's
};

} // namespace

int runRoom(const Options &options)
{
    const sockaddr_in relay = relayAddress(options);
    const long long seconds = options.number("seconds", 5);
    const long long serverPid = options.number("server-pid", 0);
    if (seconds < 1 || seconds > 600)
        fail("room: --seconds wants 1 to 600");

    // Both relays measured send a record back to its sender; the order of opening is
    // the RoomScenario::Who order.
    Session session(relay, true, 3);
    for (int who = RoomScenario::Fast; who < RoomScenario::EchoFlooder; ++who)
        session.open(false, false, who == RoomScenario::Stopper ? kStoppedBuffer : 0);
    session.open(true, false);
    session.open(true, false, kStoppedBuffer);
    session.open(true, false);
    session.watchAll();
    session.sync(session.peers()[RoomScenario::Person], 20);

    const long long base = processMemoryKib(serverPid, "VmRSS");
    const bool peakReset = resetPeakMemory(serverPid);
    RoomScenario scenario(session, std::chrono::seconds(seconds));
    scenario.run();
    scenario.report(serverPid, base < 0 ? 0 : double(base) / 1024, peakReset);
    return 0;
}

} // namespace bench
