#pragma once

// What every benchmark program shares: failing loudly, --key value options, the
// clock, medians and quantiles. Plain C++ and POSIX, no Qt, so that loadgen stays a
// program that drives any relay with the same code. Nothing here runs per record.

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// The program's name at the head of its messages; each program defines it once.
extern const char *const kProgram;

// Prints "<program>: FAILED: message" and ends the process with exit code 1 at once,
// from any thread; what went to stdout before stays there.
[[noreturn]] void fail(const std::string &message);
// A diagnostic on stderr that does not end the run.
void note(const std::string &message);
// "call: <what errno says>".
std::string errnoText(const char *call);

double secondsSince(Clock::time_point start);
double millisBetween(Clock::time_point from, Clock::time_point to);

// The value q of the way up the sorted values (0.5: the median; 1: the largest);
// 0 when there are none.
double quantile(std::vector<double> values, double q);
double median(std::vector<double> values);

// --key value pairs, and bare --flag switches; anything else, or a number that does
// not read as one, fails with a message.
class Options
{
public:
    Options(int argc, char **argv, int first);
    bool has(const std::string &key) const;
    std::string text(const std::string &key, const std::string &fallback) const;
    long long number(const std::string &key, long long fallback) const;
    // The same within least and most, or a clear failure before anything is sized by it.
    long long number(const std::string &key, long long fallback, long long least, long long most) const;
    // A comma list of positive numbers (--ports 4000,4001); empty when key is absent.
    std::vector<long long> numbers(const std::string &key) const;

private:
    std::map<std::string, std::string> m_values;
};

} // namespace bench
