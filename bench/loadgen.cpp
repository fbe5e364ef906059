// Load driver for the relay benchmarks, and the small peers they are measured against.
//
// Plain C++20 and POSIX sockets only, so that it can drive any relay that speaks the
// record stream (the program's own, ncat --broker, the forwarder below) with the same
// code on the measuring side. Every record it sends is numbered and every record it
// receives is checked; a run that loses, doubles, reorders or misframes a record fails
// loudly with a non-zero exit instead of printing a figure. Each mode has a file of its
// own (loadgenmodes.h); the check of what arrives is recordchecker.h's, or roomscheck.h's
// for the many participants of rooms and scale, which share one crowd (participantcrowd.h).
//
//   loadgen throughput --port P [--host H] [--receivers N] [--senders S] [--records R]
//                      [--batch K] [--window W (0: unpaced)] [--echo] [--timeout SEC]
//                      [--server-pid PID]
//   loadgen ping       --port P [--host H] [--idle I] [--pings P] [--warmup W] [--echo] [--bare]
//                      [--interval-us G]
//   loadgen idle       --port P [--host H] [--count C] [--echo] [--hold SEC]
//   loadgen join       --port P [--host H] [--joins J]
//   loadgen room       --port P [--host H] [--server-pid PID] [--seconds S]
//   loadgen scale      --port P[,P2,...] [--participants N] [--drawers D] [--rate R] [--seconds S]
//                      [--web] [--server-pid PID[,PID2,...]] (scale.cpp tells the rest)
//   loadgen rooms      --port P --web-port W [--rooms R] [--participants P] [--drawers D] [--rate R]
//                      [--mix both|tcp|web] [--server-pid PID] (rooms.cpp tells the rest)
//   loadgen roomidle   --port P --web-port W --server-pid PID [--rooms N] [--unload] (roomidle.cpp)
//   loadgen cutpeers   --port P [--stoppers S] [--readers R] [--records N] [--expect-cut]
//   loadgen sendfloor  [--sockets N] [--passes K] [--gap-ms G] [--reading] (scalefloor.cpp tells the rest)
//   loadgen forward    [--listen ADDR] [--port P] [--lifetime SEC]
//   loadgen echo       [--listen ADDR] [--port P] [--lifetime SEC]
//   loadgen plainrelay [--listen ADDR] [--port P] [--lifetime SEC]
//   loadgen freeport
//
// --echo says that the relay sends a record back to its sender too (the program's
// relay does, ncat --broker and the forwarder do not); the senders then read and check
// their input like any receiver, and must, or the relay would cut them off.
//
// Results go to stdout as one "RESULT key=value ..." line; diagnostics go to stderr.

#include "bench/benchsockets.h"
#include "bench/loadgenmodes.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

const char *const bench::kProgram = "loadgen";

namespace {

int runFreePort(const bench::Options &)
{
    const int fd = bench::listenOn("127.0.0.1", 0);
    std::printf("%d\n", bench::boundPort(fd));
    ::close(fd);
    return 0;
}

struct Mode
{
    const char *name;
    int (*run)(const bench::Options &);
};

// In the order the usage lists them.
constexpr Mode kModes[] = {
    {"throughput", bench::runThroughput}, {"ping", bench::runPing},         {"idle", bench::runIdle},
    {"join", bench::runJoin},             {"room", bench::runRoom},         {"scale", bench::runScale},
    {"rooms", bench::runRooms},           {"roomidle", bench::runRoomIdle}, {"cutpeers", bench::runCutPeers},
    {"sendfloor", bench::runSendFloor},   {"forward", bench::runForward},   {"echo", bench::runEcho},
    {"plainrelay", bench::runPlainRelay}, {"freeport", runFreePort},
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::string names;
        for (const Mode &mode : kModes)
            names += (names.empty() ? "" : "|") + std::string(mode.name);
        std::fprintf(stderr, "usage: loadgen %s [--option value ...]\n", names.c_str());
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::string name = argv[1];
    const bench::Options options(argc, argv, 2);
    for (const Mode &mode : kModes)
        if (name == mode.name)
            return mode.run(options);
    bench::fail("unknown mode '" + name + "'");
}
