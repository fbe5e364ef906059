#pragma once

#include <chrono>
#include <functional>

// How long a link waits before each new attempt to reach its relay. Each wait is drawn
// at random between zero and a cap ("full jitter"); the cap is half a second at first,
// twice as long after every attempt, never more than five seconds. The short first cap
// brings a window back soon after its relay restarts; the upper cap keeps a relay that
// stays away from being asked more than once every few seconds by every window; the
// draw spreads a room's windows over the whole wait, so that a restarted relay is not
// asked by all of them at the same instants.
//
// The cap starts again from half a second only once a link has stood: it carried a
// record both ways, or it stayed up for kStandingTime. A relay that accepts and at once
// hangs up, or refuses by admission, is then asked no more often than one that refuses
// the connection outright.
//
// Pure arithmetic on the events its owner reports, with the time passed in and the
// draw from an injected source, so that the rule is tested as a sequence of events,
// without waiting.
class ReconnectBackoff
{
public:
    using Delay = std::chrono::milliseconds;
    using Clock = std::chrono::steady_clock;
    // A wait drawn uniformly from [0, cap].
    using Random = std::function<Delay(Delay cap)>;

    static constexpr Delay kFirstDelay{500};
    static constexpr Delay kMaxDelay{5000};
    // Long enough for a relay that hangs up on arrival to have done so; short enough
    // that a window whose user only watches counts as back soon.
    static constexpr Delay kStandingTime{3000};

    // Draws from the process's seeded system generator.
    static Random uniform();

    explicit ReconnectBackoff(Random random = uniform());

    // The wait before the next attempt; the cap after it is twice as large, up to kMaxDelay.
    Delay nextDelay();

    // The events of one link, from its connection to its loss.
    void linkOpened(Clock::time_point now);
    void recordSent() { m_sent = true; }
    void recordReceived() { m_received = true; }
    // A link that stood starts the waits over from kFirstDelay.
    void linkLost(Clock::time_point now);

private:
    Random m_random;
    Delay m_cap = kFirstDelay;
    Clock::time_point m_openedAt;
    bool m_sent = false;
    bool m_received = false;
};
