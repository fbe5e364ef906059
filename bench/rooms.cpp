// A building of rooms: R rooms of P participants each on one relay, D of each room's
// participants drawing at a person's pace, every participant reading and checking all of
// its room's records and nothing else.
//
//   loadgen rooms --port P --web-port W [--rooms 1000] [--participants 10] [--drawers 1]
//                 [--rate 10] [--seconds 5] [--warmup 1] [--mix both|tcp|web]
//                 [--tcp-base 127.1.0.1] [--prefix room-] [--server-pid PID] [--timeout 240]
//
// Room r is named PREFIX r; over TCP it is reached at the address tcp-base + r, port P (the
// relay runs with --room-at for each), over WebSocket at /r/NAME/ws on 127.0.0.1:W. With
// --mix both (the default) a room's even participants come by TCP and its odd ones by
// WebSocket. Rooms join in batches, each ending once every participant of its rooms has a
// sync record from its room's participant 0, so that the relay's accept queue never
// overflows. Then each room's last D participants draw rate records/s for warmup +
// seconds, all the building's drawers taking turns within each period. Latency counts
// from the send to the read at every participant of every room (the drawers' own echoes
// too), after the warm-up: pooled over the rooms, and each room's p99, of which the worst
// and the median are told. The crowd (participantcrowd.h) joins, draws and checks every record.

#include "bench/loadgenmodes.h"

#include "bench/participantcrowd.h"

#include <arpa/inet.h>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

namespace {

// Room r's participant i, a building's participant: what it connects to, as --mix says.
std::vector<ParticipantCrowd::Door> buildingDoors(const Options &options, std::uint32_t rooms, std::uint32_t perRoom)
{
    const std::string mix = options.text("mix", "both");
    if (mix != "both" && mix != "tcp" && mix != "web")
        fail("rooms: --mix is both, tcp or web");
    const long long port = options.number("port", 0, 0, 65535);
    const long long webPort = options.number("web-port", 0, 0, 65535);
    if ((mix != "web" && port == 0) || (mix != "tcp" && webPort == 0))
        fail("rooms: give the relay's TCP port (--port) and web port (--web-port) for the mix asked");
    in_addr base{};
    if (::inet_pton(AF_INET, options.text("tcp-base", "127.1.0.1").c_str(), &base) != 1)
        fail("rooms: --tcp-base is an IPv4 address");
    const std::string prefix = options.text("prefix", "room-");
    std::vector<ParticipantCrowd::Door> doors(std::size_t(rooms) * perRoom);
    for (std::uint32_t g = 0; g < doors.size(); ++g) {
        const std::uint32_t room = g / perRoom;
        ParticipantCrowd::Door &door = doors[g];
        if (mix == "web" || (mix == "both" && g % perRoom % 2 == 1)) {
            door.address = addressOf("127.0.0.1", webPort);
            door.upgrade = WebSocketClient::request("127.0.0.1", int(webPort), "/r/" + prefix + std::to_string(room) + "/ws");
        } else {
            door.address.sin_family = AF_INET;
            door.address.sin_port = htons(std::uint16_t(port));
            door.address.sin_addr.s_addr = htonl(ntohl(base.s_addr) + room);
        }
    }
    return doors;
}

ParticipantCrowd::Plan buildingPlan(const Options &options)
{
    ParticipantCrowd::Plan plan;
    plan.mode = "rooms";
    plan.rooms = std::uint32_t(options.number("rooms", 1000, 1, 100000));
    plan.perRoom = std::uint32_t(options.number("participants", 10, 1, 10000));
    plan.drawers = std::uint32_t(options.number("drawers", 1, 1, 1000));
    plan.rate = options.number("rate", 10, 1, 10000);
    plan.seconds = options.number("seconds", 5, 1, 3600);
    plan.warmup = options.number("warmup", 1, 0, 60);
    plan.timeout = double(options.number("timeout", 240, 1, 86400));
    plan.firstDrawer = plan.perRoom - plan.drawers; // the crowd refuses one that wrapped
    const long long pid = options.number("server-pid", 0);
    if (pid > 0)
        plan.relayPids.push_back(pid);
    return plan;
}

} // namespace

int runRooms(const Options &options)
{
    const ParticipantCrowd::Plan plan = buildingPlan(options);
    ParticipantCrowd crowd(plan, buildingDoors(options, plan.rooms, plan.perRoom));
    const std::uint64_t timed = std::uint64_t(plan.rate) * std::uint64_t(plan.seconds) * plan.drawers;
    std::vector<std::vector<double>> latencies(crowd.size()); // per participant, microseconds
    for (std::uint32_t g = 0; g < crowd.size(); ++g) {
        latencies[g].reserve(timed);
        crowd.timeReads(g, &latencies[g], nullptr, false);
    }
    crowd.run();

    std::vector<double> pooled, roomP99, byTransport[2];
    for (std::uint32_t room = 0; room < plan.rooms; ++room) {
        std::vector<double> inRoom;
        for (std::uint32_t g = room * plan.perRoom; g < (room + 1) * plan.perRoom; ++g) {
            const std::vector<double> &own = latencies[g];
            inRoom.insert(inRoom.end(), own.begin(), own.end());
            byTransport[crowd.web(g)].insert(byTransport[crowd.web(g)].end(), own.begin(), own.end());
        }
        pooled.insert(pooled.end(), inRoom.begin(), inRoom.end());
        roomP99.push_back(quantile(std::move(inRoom), 0.99));
    }
    std::uint32_t web = 0;
    for (std::uint32_t g = 0; g < crowd.size(); ++g)
        web += crowd.web(g);
    std::printf("RESULT mode=rooms rooms=%u participants=%u drawers=%u rate=%lld seconds=%lld tcp=%u web=%u "
                "classes=%u records_per_participant=%llu join_s=%.2f p50_us=%.0f p99_us=%.0f max_us=%.0f "
                "room_p99_median_us=%.0f room_p99_worst_us=%.0f tcp_p99_us=%.0f web_p99_us=%.0f relay_cpu_pct=%.1f relay_rss_mib=%.1f "
                "loadgen_cpu_pct=%.1f\n",
                plan.rooms, plan.perRoom, plan.drawers, plan.rate, plan.seconds, crowd.size() - web, web,
                crowd.check().classes(), static_cast<unsigned long long>(crowd.check().wanted()), crowd.joinSeconds(),
                quantile(pooled, 0.5), quantile(pooled, 0.99), quantile(pooled, 1.0), quantile(roomP99, 0.5),
                quantile(roomP99, 1.0), quantile(byTransport[0], 0.99), quantile(byTransport[1], 0.99),
                crowd.cost().relayCpuPercent(), crowd.cost().relayRssMib(), crowd.cost().ownCpuPercent());
    return 0;
}

} // namespace bench
