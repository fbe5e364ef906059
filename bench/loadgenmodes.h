#pragma once

// loadgen's modes, one a file: each reads its options, runs, prints its one
// "RESULT key=value ..." line (the peers print where they listen) and returns the
// exit code; a run that goes wrong fails (bench::fail) instead of printing a figure.

#include "bench/benchkit.h"

namespace bench {

// Drivers: they connect to a relay and check every record they get.
int runThroughput(const Options &options);
int runPing(const Options &options);
int runIdle(const Options &options);
int runRoom(const Options &options);
int runJoin(const Options &options);
int runScale(const Options &options);
int runCutPeers(const Options &options);
// Many rooms on one relay: every room's records checked, and what idle rooms cost.
int runRooms(const Options &options);
int runRoomIdle(const Options &options);
// No relay: the cost of one bare pass of sends, for the scale bench to set against.
int runSendFloor(const Options &options);

// Peers that relays are measured against; they serve until stopped.
int runForward(const Options &options);
int runEcho(const Options &options);
int runPlainRelay(const Options &options);

} // namespace bench
