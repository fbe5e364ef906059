#pragma once

#include "roomstream.h"

#include <QByteArray>

// What a relay's /metrics adds for a room shared through Redis, in Prometheus' text
// format: the error replies it waited out, the entries it skipped, the places it lost.
QByteArray clusterMetricsText(const RoomStream::Counters &counters);
