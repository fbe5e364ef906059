#pragma once

#include "admission.h"
#include "serversocket.h"

#include <QByteArray>

// The TCP port's part of /metrics, in Prometheus' text format: the connections the
// relay holds against its limits, the newcomers it refused and why, and how often the
// port's poller woke and its listener rested, so that a port that spins shows.
QByteArray portMetrics(const Admission &admission, const TServerSocket::Counters &port);
