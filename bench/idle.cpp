#include "bench/loadgenmodes.h"

#include "bench/benchsockets.h"
#include "bench/loadsession.h"

#include <chrono>
#include <cstdio>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace bench {

int runIdle(const Options &options)
{
    const sockaddr_in relay = relayAddress(options);
    const long long count = options.number("count", 1000);
    const long long hold = options.number("hold", 120);
    const bool echo = options.has("echo");
    if (count < 1 || hold < 1)
        fail("idle: bad counts");
    Session session(relay, echo, 1);
    for (long long i = 0; i < count; ++i)
        session.open(false, true);
    session.open(true, false);
    session.watchAll();
    auto &peers = session.peers();
    session.sync(peers.back(), 30);
    // Only the idle ones stay: the relay's memory is then theirs alone.
    ::close(peers.back().fd);
    peers.back().fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("RESULT mode=idle connections=%lld ready=1\n", count);
    std::fflush(stdout);

    // Hold until whoever measures closes our standard input, or the hold runs out.
    const auto start = Clock::now();
    while (secondsSince(start) < double(hold)) {
        pollfd input{0, POLLIN, 0};
        const int ready = ::poll(&input, 1, 200);
        if (ready > 0) {
            char scrap[64];
            if (::read(0, scrap, sizeof scrap) <= 0)
                return 0;
        }
    }
    note("idle: hold ran out");
    return 0;
}

} // namespace bench
