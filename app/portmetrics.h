#pragma once

#include "net/admission.h"
#include "net/metricswriter.h"
#include "net/serversocket.h"

// The TCP port's part of /metrics: the connections the relay holds against its limits,
// the newcomers it refused and why, and how often the relay's poll loop woke and its
// listener rested, so that a port that spins shows.
void writePortMetrics(MetricsWriter &out, const Admission &admission, const TServerSocket::Counters &port);
