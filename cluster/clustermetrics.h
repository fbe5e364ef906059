#pragma once

#include "cluster/clusterlink.h"
#include "net/metricswriter.h"

// What a relay's /metrics adds for its rooms shared through Redis: the error replies it
// waited out, the entries it skipped, the places it lost, over every room.
void writeClusterMetrics(MetricsWriter &out, const ClusterLink::Counters &counters);
