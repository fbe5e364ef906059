#pragma once

#include <chrono>

// How long a link that has lost its relay waits before each new attempt: half a second
// at first, twice as long after every attempt that fails, never more than five seconds,
// and half a second again once a connection has stood. The short first wait brings a
// window back soon after its relay restarts; the cap keeps a relay that stays away from
// being asked more than once every few seconds by every window, however long it stays
// away. Pure arithmetic: whoever runs the timer asks it for the next wait, so that the
// rule is tested as a sequence of events, without waiting.
class ReconnectBackoff
{
public:
    using Delay = std::chrono::milliseconds;
    static constexpr Delay kFirstDelay{500};
    static constexpr Delay kMaxDelay{5000};

    // The wait before the next attempt; the wait after it is twice as long, up to kMaxDelay.
    Delay nextDelay();
    // A connection stood: the next loss starts again from kFirstDelay.
    void connected() { m_next = kFirstDelay; }

private:
    Delay m_next = kFirstDelay;
};
