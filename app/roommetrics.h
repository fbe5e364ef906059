#pragma once

class MetricsWriter;
class RoomRegistry;

// The relay's rooms on /metrics: how many are live, why participants were refused one,
// and per-room series for the kBusiestRooms with the most participants, the rest summed
// under room="(others)" (no room's name has parentheses), so that a thousand rooms cost
// a scrape a bounded number of lines. Costs a sort of the live rooms per scrape.
constexpr int kBusiestRooms = 20;
void writeRoomMetrics(MetricsWriter &out, const RoomRegistry &rooms);
