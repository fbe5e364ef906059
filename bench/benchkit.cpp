/*
 * Gives the benchmark programs their messages, time arithmetic, quantiles and command line
 * parsing. Options stores the arguments as text in one map when constructed; the number readers
 * convert only when asked, so a malformed value is reported by the call that wants a number. Bad
 * input ends in fail, which does not return.
 */
#include "bench/benchkit.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

void fail(const std::string &message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: FAILED: %s\n", kProgram, message.c_str());
    std::fflush(stderr);
    // _Exit runs no exit handlers or static destructors and need not flush stdio, hence the
    // flushes before it.
    std::_Exit(1);
}

void note(const std::string &message)
{
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
}

std::string errnoText(const char *call)
{
    return std::string(call) + ": " + std::strerror(errno);
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double millisBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Truncates q times the count to an index, capped at the last one. For 1, 2, 3, 4 the median
    // takes index 2, the value 3; q = 1 gives index 4, cut to 3, the value 4.
    return values[std::min(values.size() - 1, std::size_t(q * double(values.size())))];
}

double median(std::vector<double> values)
{
    return quantile(std::move(values), 0.5);
}

Options::Options(int argc, char **argv, int first)
{
    for (int i = first; i < argc; ++i) {
        std::string key = argv[i];
        if (key.rfind("--", 0) != 0)
            fail("unexpected argument '" + key + "'");
        key = key.substr(2);
        // A following word that starts with two dashes is the next key, which makes this one a
        // bare switch; -5 still counts as a value. A repeated key keeps its last value.
        if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0)
            m_values[key] = argv[++i];
        else
            m_values[key] = "";
    }
}

bool Options::has(const std::string &key) const
{
    return m_values.count(key) != 0;
}

std::string Options::text(const std::string &key, const std::string &fallback) const
{
    const auto it = m_values.find(key);
    return it == m_values.end() ? fallback : it->second;
}

long long Options::number(const std::string &key, long long fallback) const
{
    const auto it = m_values.find(key);
    if (it == m_values.end())
        return fallback;
    char *end = nullptr;
    const long long value = std::strtoll(it->second.c_str(), &end, 10);
    // For an empty text strtoll also stops at the terminator, so a bare switch needs its own test.
    if (it->second.empty() || *end != '\0')
        fail("--" + key + " wants a number, got '" + it->second + "'");
    return value;
}

long long Options::number(const std::string &key, long long fallback, long long least, long long most) const
{
    const long long value = number(key, fallback);
    if (value < least || value > most)
        fail("--" + key + " wants a number from " + std::to_string(least) + " to " + std::to_string(most) + ", got "
             + std::to_string(value));
    return value;
}

std::vector<long long> Options::numbers(const std::string &key) const
{
    std::vector<long long> values;
    const std::string text = this->text(key, "");
    for (std::size_t at = 0; !text.empty() && at <= text.size();) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        char *end = nullptr;
        const long long value = std::strtoll(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || value <= 0)
            fail("--" + key + " wants positive numbers separated by commas, got '" + text + "'");
        values.push_back(value);
        // For 4000,4001 this steps to 5 and then to 10, past the size of 9, which ends the loop. A
        // trailing comma leaves at equal to the size, so an empty item is still read and refused.
        at = comma + 1;
    }
    return values;
}

} // namespace bench
