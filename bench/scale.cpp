// A room of many: P participants join one relay (or relays sharing a room), D of them
// draw at a person's pace, and every participant reads and checks everything.
//
//   loadgen scale --port P[,P2,...] [--host H] [--participants 10000] [--drawers 20]
//                 [--rate 200] [--seconds 10] [--warmup 1] [--web] [--server-pid PID[,PID2]]
//                 [--timeout 300]
//
// Participants join in order, 0 first, spread round-robin over the ports given (web ports
// with --web: then every participant, drawers too, is a WebSocket). The drawers are the
// D participants in the middle of the join order, so that neither measured participant
// is one; participant 0 sends the sync records that show who is in. Once one has reached
// every participant, each drawer draws rate
// records/s for warmup + seconds; latency counts from the send to the read at the first
// and at the last participant by join order, and at each drawer for its own records (the
// echo that draws its dot), after the warm-up. Every record is a point
// on the pad (padcode.h) and every participant checks each drawer's sequence and keeps a
// hash of the whole order: a lost, doubled or reordered record, or participants that saw
// different orders, fail the run. The crowd (participantcrowd.h) joins, draws and checks;
// the measured participants are read first, so that their latency is not that of reading
// the thousands of others in a batch.

#include "bench/loadgenmodes.h"

#include "bench/participantcrowd.h"

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

namespace {

ParticipantCrowd::Plan roomPlan(const Options &options)
{
    ParticipantCrowd::Plan plan;
    plan.mode = "scale";
    plan.perRoom = std::uint32_t(options.number("participants", 10000, 2, 1000000));
    plan.drawers = std::uint32_t(options.number("drawers", 20, 1, 1000));
    plan.rate = options.number("rate", 200, 1, 100000);
    plan.seconds = options.number("seconds", 10, 1, 3600);
    plan.warmup = options.number("warmup", 1, 0, 60);
    plan.timeout = double(options.number("timeout", 300, 1, 86400));
    // In the middle of the join order, so that neither the first nor the last is one.
    plan.firstDrawer = (plan.perRoom - plan.drawers) / 2; // the crowd refuses one that wrapped
    plan.relayPids = options.numbers("server-pid");
    return plan;
}

// Spread round-robin over the relays' ports (their web ports with web).
std::vector<ParticipantCrowd::Door> roomDoors(const std::string &host, const std::vector<long long> &ports, bool web,
                                              std::uint32_t participants)
{
    std::vector<ParticipantCrowd::Door> doors(participants);
    for (std::uint32_t i = 0; i < participants; ++i) {
        const long long port = ports[i % ports.size()];
        doors[i].address = addressOf(host, port);
        if (web)
            doors[i].upgrade = WebSocketClient::request(host, int(port));
    }
    return doors;
}

} // namespace

int runScale(const Options &options)
{
    const std::vector<long long> ports = options.numbers(options.has("ports") ? "ports" : "port");
    if (ports.empty())
        fail("scale: give the relay's port (--port P, or --ports P1,P2,... for relays sharing a room)");
    const bool web = options.has("web");
    const ParticipantCrowd::Plan plan = roomPlan(options);
    ParticipantCrowd crowd(plan, roomDoors(options.text("host", "127.0.0.1"), ports, web, plan.perRoom));
    const std::uint64_t timed = std::uint64_t(plan.rate) * std::uint64_t(plan.seconds) * plan.drawers;
    std::vector<double> firstMicros, lastMicros, ownMicros;
    firstMicros.reserve(timed);
    lastMicros.reserve(timed);
    ownMicros.reserve(timed);
    const std::uint32_t last = plan.perRoom - 1;
    for (std::uint32_t i = 0; i < plan.perRoom; ++i) {
        std::vector<double> *all = i == 0 ? &firstMicros : i == last ? &lastMicros : nullptr;
        std::vector<double> *own = crowd.draws(i) ? &ownMicros : nullptr;
        if (all || own)
            crowd.timeReads(i, all, own, true);
    }
    crowd.run();

    std::printf("RESULT mode=scale participants=%u drawers=%u rate=%lld seconds=%lld relays=%zu web=%d "
                "records_per_participant=%llu join_s=%.2f "
                "own_p50_us=%.0f own_p99_us=%.0f own_max_us=%.0f "
                "first_p50_us=%.0f first_p99_us=%.0f first_max_us=%.0f "
                "last_p50_us=%.0f last_p99_us=%.0f last_max_us=%.0f "
                "relay_cpu_pct=%.1f relay_rss_mib=%.1f loadgen_cpu_pct=%.1f\n",
                plan.perRoom, plan.drawers, plan.rate, plan.seconds, ports.size(), int(web),
                static_cast<unsigned long long>(crowd.check().wanted()), crowd.joinSeconds(), quantile(ownMicros, 0.5),
                quantile(ownMicros, 0.99), quantile(ownMicros, 1.0), quantile(firstMicros, 0.5),
                quantile(firstMicros, 0.99), quantile(firstMicros, 1.0), quantile(lastMicros, 0.5),
                quantile(lastMicros, 0.99), quantile(lastMicros, 1.0), crowd.cost().relayCpuPercent(), crowd.cost().relayRssMib(),
                crowd.cost().ownCpuPercent());
    return 0;
}

} // namespace bench
