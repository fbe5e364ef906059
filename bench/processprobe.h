#pragma once

// What a process spends, read from /proc and getrusage: the CPU time of a relay under
// test or of the driver itself, and a relay's resident memory. Linux only, no Qt.
// Each call reads a few small files: meant before and after a run, never inside one.

namespace bench {

// CPU time of every thread of process pid so far, in seconds; -1 when unknown.
double processCpuSeconds(long long pid);
// CPU time of this process so far, in seconds.
double ownCpuSeconds();
// CPU time of the calling thread: on a shared machine it tells what the code costs
// when it has a core, where wall time also counts the moments another program had it.
double threadCpuSeconds();

// A field of /proc/PID/status in KiB (VmRSS: resident; VmHWM: peak resident); -1 when
// unknown.
long long processMemoryKib(long long pid, const char *field);
// Starts a new peak for VmHWM; false when the system does not let us.
bool resetPeakMemory(long long pid);

} // namespace bench
