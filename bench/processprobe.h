#pragma once

// What a process spends, read from /proc and getrusage: the CPU time of a relay under
// test or of the driver itself, and a relay's resident memory. Linux only, no Qt.
// Each call reads a few small files: meant before and after a run, never inside one.

#include "bench/benchkit.h"

#include <utility>
#include <vector>

namespace bench {

// CPU time of every thread of process pid so far, in seconds; -1 when unknown.
double processCpuSeconds(long long pid);
// The same summed over processes that serve as one (relays sharing a room); -1 when
// there are none or any is unknown.
double processesCpuSeconds(const std::vector<long long> &pids);
// CPU time of this process so far, in seconds.
double ownCpuSeconds();
// CPU time of the calling thread: on a shared machine it tells what the code costs
// when it has a core, where wall time also counts the moments another program had it.
double threadCpuSeconds();

// A field of /proc/PID/status in KiB (VmRSS: resident; VmHWM: peak resident); -1 when
// unknown.
long long processMemoryKib(long long pid, const char *field);
// The same summed over processes; -1 when there are none or any is unknown.
long long processesMemoryKib(const std::vector<long long> &pids, const char *field);
// Starts a new peak for VmHWM; false when the system does not let us.
bool resetPeakMemory(long long pid);

// What relays (their pids; none: unknown) and this driver spend between begin() and
// end(): CPU as a share of one core, and the relays' resident memory at the end; -1
// where unknown.
class SpanCost
{
public:
    explicit SpanCost(std::vector<long long> relayPids) : m_relayPids(std::move(relayPids)) {}
    void begin();
    void end();
    double relayCpuPercent() const;
    double relayRssMib() const;
    double ownCpuPercent() const;

private:
    std::vector<long long> m_relayPids;
    Clock::time_point m_begin, m_end;
    double m_relayCpuBefore = -1, m_relayCpuAfter = -1;
    double m_ownCpuBefore = 0, m_ownCpuAfter = 0;
    long long m_relayRssKib = -1;
};

} // namespace bench
