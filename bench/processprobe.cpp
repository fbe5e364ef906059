/*
 * Reads CPU time and memory from /proc and the system's clocks. A result of -1 means unknown and
 * passes upward: one process that cannot be read makes the sum -1, and SpanCost then gives -1 in
 * place of a partial figure. SpanCost stores readings in begin() and end() and its getters work
 * out the results, so they mean something once both have run, in that order.
 */
#include "bench/processprobe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <sys/resource.h>

namespace bench {

// schedstat counts nanoseconds, where /proc/PID/stat counts ticks of 10 ms.
double processCpuSeconds(long long pid)
{
    if (pid <= 0)
        return -1;
    // schedstat is kept per thread, so the threads listed at this moment are added up.
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *directory = ::opendir(tasks.c_str());
    if (!directory)
        return -1;
    double total = 0;
    while (const dirent *entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        FILE *stat = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r");
        // A thread may end between the listing and the open; it is passed over.
        if (!stat)
            continue;
        unsigned long long nanos = 0;
        // The first number is the time spent on a CPU: 2500000000 ns add 2.5 s.
        if (std::fscanf(stat, "%llu", &nanos) == 1)
            total += double(nanos) / 1e9;
        std::fclose(stat);
    }
    ::closedir(directory);
    return total;
}

double processesCpuSeconds(const std::vector<long long> &pids)
{
    double total = 0;
    for (const long long pid : pids) {
        const double seconds = processCpuSeconds(pid);
        if (seconds < 0)
            return -1;
        total += seconds;
    }
    return pids.empty() ? -1 : total;
}

double ownCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

long long processMemoryKib(long long pid, const char *field)
{
    if (pid <= 0)
        return -1;
    FILE *status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!status)
        return -1;
    char line[256];
    long long value = -1;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status)) {
        // The colon makes the whole name match, so VmRS does not find VmRSS. atoll skips the
        // blanks and stops at the unit: "VmRSS:   10240 kB" gives 10240.
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            value = std::atoll(line + length + 1);
            break;
        }
    }
    std::fclose(status);
    return value;
}

long long processesMemoryKib(const std::vector<long long> &pids, const char *field)
{
    long long total = 0;
    for (const long long pid : pids) {
        const long long kib = processMemoryKib(pid, field);
        if (kib < 0)
            return -1;
        total += kib;
    }
    return pids.empty() ? -1 : total;
}

bool resetPeakMemory(long long pid)
{
    if (pid <= 0)
        return false;
    FILE *file = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w");
    if (!file)
        return false;
    const bool written = std::fputs("5", file) >= 0;
    // stdio holds the byte back until fclose, so a refusal by the kernel shows there; fclose
    // stands first so that it runs even after a failed write.
    return std::fclose(file) == 0 && written;
}

void SpanCost::begin()
{
    // Clock, relays, driver: end() reads in the same order, so each difference covers about the
    // same stretch of time.
    m_begin = Clock::now();
    m_relayCpuBefore = processesCpuSeconds(m_relayPids);
    m_ownCpuBefore = ownCpuSeconds();
}

void SpanCost::end()
{
    m_end = Clock::now();
    m_relayCpuAfter = processesCpuSeconds(m_relayPids);
    m_ownCpuAfter = ownCpuSeconds();
    m_relayRssKib = processesMemoryKib(m_relayPids, "VmRSS");
}

double SpanCost::relayCpuPercent() const
{
    const double seconds = std::chrono::duration<double>(m_end - m_begin).count();
    // 1.5 s of CPU in a 10 s span is 15; several busy threads can take it past 100.
    return m_relayCpuBefore >= 0 && m_relayCpuAfter >= 0 ? (m_relayCpuAfter - m_relayCpuBefore) / seconds * 100 : -1;
}

double SpanCost::relayRssMib() const
{
    return m_relayRssKib >= 0 ? double(m_relayRssKib) / 1024 : -1.0;
}

double SpanCost::ownCpuPercent() const
{
    const double seconds = std::chrono::duration<double>(m_end - m_begin).count();
    return (m_ownCpuAfter - m_ownCpuBefore) / seconds * 100;
}

} // namespace bench
