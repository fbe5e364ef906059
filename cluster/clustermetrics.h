#pragma once

#include "cluster/roomstream.h"
#include "net/metricswriter.h"

// What a relay's /metrics adds for a room shared through Redis: the error replies it
// waited out, the entries it skipped, the places it lost.
void writeClusterMetrics(MetricsWriter &out, const RoomStream::Counters &counters);
