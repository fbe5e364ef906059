#pragma once

#include <chrono>

// When a WebSocket's peer is pinged, and when it is given up as dead: a ping goes out
// once the link has been an interval without a pong, and a peer that has not answered
// it an interval later is cut. A browser answers pings by itself, so only a dead peer,
// or one that stopped reading, is cut. Decided from the times it is given, so that it
// is tested as a table of events.
class KeepAlive
{
public:
    using Clock = std::chrono::steady_clock;
    enum class Action { None, Ping, Cut };

    // A zero interval never pings and never cuts.
    KeepAlive(Clock::duration interval, Clock::time_point now) : m_interval(interval), m_since(now) {}

    void pongReceived(Clock::time_point now)
    {
        m_waiting = false;
        m_since = now;
    }
    // What to do now; called at least once per interval.
    Action tick(Clock::time_point now)
    {
        if (m_interval == Clock::duration::zero() || now - m_since < m_interval)
            return Action::None;
        if (m_waiting)
            return Action::Cut;
        m_waiting = true;
        m_since = now;
        return Action::Ping;
    }

private:
    Clock::duration m_interval;
    // The last pong, or the ping that waits for one.
    Clock::time_point m_since;
    bool m_waiting = false;
};
