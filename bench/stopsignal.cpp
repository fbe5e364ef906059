/*
 * Turns termination signals into a flag that a serving loop polls between waits.
 */
#include "bench/stopsignal.h"

#include <csignal>

namespace bench {

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onStop(int)
{
    g_stop = 1;
}

} // namespace

void catchStopSignals()
{
    // Without SA_RESTART, a signal interrupts blocking calls with EINTR.
    struct sigaction action{};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool stopRequested()
{
    return g_stop != 0;
}

} // namespace bench
