/*
 * Times single records from just before the send until the receiving connection has them, and
 * prints median, 99th percentile and maximum in microseconds. runPing checks the counts, opens the
 * connections in a fixed order and then either hands over to pacedPings, which sends by the clock
 * whatever is still under way, or sends each ping itself once the last has come back. Both ways
 * number the records from 0, check them on arrival and leave the first warmup ones out of the
 * figures.
 */
#include "bench/loadgenmodes.h"

#include "bench/benchsockets.h"
#include "bench/loadsession.h"
#include "net/recordframer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

// Records at a steady pace, as a drag of the pointer sends them, each without waiting
// for the one before: what a relay that holds small writes back (Nagle's algorithm
// waiting for an acknowledgement) adds shows here and not in a strict ping-pong.
int pacedPings(Peer &sender, Peer &receiver, bool readEcho, long long idle, long long pings, long long warmup,
               long long intervalUs)
{
    const long long total = pings + warmup;
    // Indexed by ping number: filled at the send, read when that ping arrives, since several may
    // be under way at once.
    std::vector<Clock::time_point> sentAt(static_cast<std::size_t>(total));
    std::vector<double> micros;
    micros.reserve(std::size_t(pings));
    std::vector<char> buffer(std::size_t(64) << 10);
    RecordFramer receiverFramer;
    long long sent = 0, received = 0, echoed = 0;
    const auto interval = std::chrono::microseconds(intervalUs);
    const auto start = Clock::now();
    auto nextSend = start;
    // The time the schedule itself takes plus 10 s of grace: 2200 pings at 1000 us give 2.2 + 10 =
    // 12.2 s.
    const double limit = double(total) * double(intervalUs) / 1e6 + 10;
    const bool sameSocket = &sender == &receiver;
    while (received < total || (readEcho && echoed < total)) {
        if (secondsSince(start) > limit)
            fail("paced ping: " + std::to_string(received) + " of " + std::to_string(total) + " arrived in time");
        auto now = Clock::now();
        // Sending goes before reading, and the continue looks at the clock again, so a loop that
        // fell behind sends its overdue pings in a row before it polls.
        if (sent < total && now >= nextSend) {
            char out[kRecordSize];
            encode(out, kPingTag, std::uint32_t(sent));
            sentAt[std::size_t(sent)] = now;
            if (!sendAll(sender.fd, out, kRecordSize, 2000))
                fail("paced ping: " + errnoText("send"));
            ++sent;
            // Counted from the schedule, not from now, so lateness does not add up: at 1000 us, a
            // ping due at 1000 and sent at 1300 is followed by one due at 2000, not 2300.
            nextSend += interval;
            continue;
        }
        pollfd waiting[2] = {{receiver.fd, POLLIN, 0}, {sender.fd, POLLIN, 0}};
        const nfds_t count = readEcho && !sameSocket ? 2 : 1;
        // With everything sent, waking once a second is enough to notice the limit above.
        timespec timeout{1, 0};
        if (sent < total) {
            // Positive here, as a ping already due was sent above. ppoll takes nanoseconds, where
            // poll would need a 1.5 ms wait in whole milliseconds.
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(nextSend - now).count();
            timeout = {time_t(wait / 1000000000), long(wait % 1000000000)};
        }
        if (::ppoll(waiting, count, &timeout, nullptr) < 0 && errno != EINTR)
            fail("paced ping: " + errnoText("ppoll"));
        if (waiting[0].revents) {
            const ssize_t n = ::recv(receiver.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0)
                fail("paced ping: the relay closed the receiver");
            if (n > 0) {
                // One arrival time for every record of this read, taken before the checks so that
                // their cost stays out.
                const auto arrived = Clock::now();
                receiverFramer.take(buffer.data(), std::size_t(n), [&](const char *records, std::size_t size) {
                    for (std::size_t at = 0; at < size; at += kRecordSize) {
                        std::uint32_t x, y;
                        std::memcpy(&x, records + at, 4);
                        std::memcpy(&y, records + at + 4, 4);
                        // Pings must arrive in order and none before it was sent; the last test
                        // also keeps the lookup in sentAt to entries already filled.
                        if (x != kPingTag || y != std::uint32_t(received) || received >= sent)
                            fail("paced ping: expected ping " + std::to_string(received) + ", got another record");
                        if (received >= warmup)
                            micros.push_back(
                                std::chrono::duration<double, std::micro>(arrived - sentAt[std::size_t(received)]).count());
                        ++received;
                    }
                });
            }
        }
        if (count == 2 && waiting[1].revents) {
            const ssize_t n = ::recv(sender.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0)
                fail("paced ping: the relay closed the sender");
            if (n > 0)
                echoed += n / ssize_t(kRecordSize); // whole records only ever leave in 8-byte writes here
        }
    }
    std::printf("RESULT mode=ping idle=%lld pings=%lld interval_us=%lld p50_us=%.1f p99_us=%.1f max_us=%.1f\n", idle,
                pings, intervalUs, quantile(micros, 0.50), quantile(micros, 0.99), quantile(micros, 1.0));
    return 0;
}

} // namespace

int runPing(const Options &options)
{
    const sockaddr_in relay = relayAddress(options);
    const long long idle = options.number("idle", 0);
    const long long pings = options.number("pings", 2000);
    const long long warmup = options.number("warmup", 200);
    const bool echo = options.has("echo");
    const bool bare = options.has("bare"); // an echo peer: the record comes back on the same connection
    if (idle < 0 || pings < 1 || warmup < 0 || pings + warmup > 0x7FFFFFFF)
        fail("ping: bad counts");
    // Idle connections soak up every ping without reading; keep that within what the
    // system buffers for them, so that the relay never has to hold it.
    if ((pings + warmup + 64) * kRecordSize > 64 * 1024)
        fail("ping: too many pings for unread idle connections; use at most 8000");

    Session session(relay, echo, 1);
    // Idle connections first: a relay that serves in acceptance order passes each of
    // them before it reaches the receiver, so their cost lies on the measured path.
    for (long long i = 0; i < idle; ++i)
        session.open(false, true);
    if (!bare)
        session.open(false, false);
    session.open(true, false);
    session.watchAll();
    // The references are taken after the last open, so that no growth of the list can move what
    // they point to. The sender was opened last and the receiver just before it; a bare peer is
    // both.
    auto &peers = session.peers();
    Peer &sender = peers.back();
    Peer &receiver = bare ? sender : peers[peers.size() - 2];
    if (!bare)
        session.sync(sender, 20);

    const long long intervalUs = options.number("interval-us", 0);
    // A bare peer's returned record is already the measured one, so there is no second copy to
    // read.
    if (intervalUs > 0)
        return pacedPings(sender, receiver, echo && !bare, idle, pings, warmup, intervalUs);

    makeBlocking(sender.fd);
    makeBlocking(receiver.fd);
    std::vector<double> micros;
    micros.reserve(std::size_t(pings));
    for (long long i = 0; i < warmup + pings; ++i) {
        char out[kRecordSize];
        char in[kRecordSize];
        encode(out, kPingTag, std::uint32_t(i));
        const auto start = Clock::now();
        if (::send(sender.fd, out, kRecordSize, MSG_NOSIGNAL) != ssize_t(kRecordSize))
            fail("ping: " + errnoText("send"));
        readExactly(receiver.fd, in, kRecordSize, "ping receiver");
        // Stopped before the comparison and before the sender's own copy is read, so neither
        // counts.
        const auto end = Clock::now();
        if (std::memcmp(in, out, kRecordSize) != 0)
            fail("ping " + std::to_string(i) + ": a different record came back");
        // The copy is read before the next ping goes out, or the next round would find this one's
        // record and fail the comparison.
        if (echo && !bare) {
            readExactly(sender.fd, in, kRecordSize, "ping sender");
            if (std::memcmp(in, out, kRecordSize) != 0)
                fail("ping " + std::to_string(i) + ": the sender's own copy differs");
        }
        if (i >= warmup)
            micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::printf("RESULT mode=ping idle=%lld pings=%lld p50_us=%.1f p99_us=%.1f max_us=%.1f\n", idle, pings,
                quantile(micros, 0.50), quantile(micros, 0.99), quantile(micros, 1.0));
    return 0;
}

} // namespace bench
