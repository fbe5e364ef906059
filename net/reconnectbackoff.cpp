/*
 * Draws each wait under a doubling cap, which the loss of a link that stood resets.
 */
#include "net/reconnectbackoff.h"

#include <QRandomGenerator>

#include <algorithm>
#include <utility>

ReconnectBackoff::Random ReconnectBackoff::uniform()
{
    // bounded() excludes its limit, so one more lets the cap itself be drawn.
    return [](Delay cap) { return Delay(QRandomGenerator::global()->bounded(qint64(cap.count()) + 1)); };
}

ReconnectBackoff::ReconnectBackoff(Random random)
    : m_random(std::move(random))
{
}

ReconnectBackoff::Delay ReconnectBackoff::nextDelay()
{
    const Delay delay = m_random(m_cap);
    // Successive caps are 500, 1000, 2000, 4000, then 5000 ms.
    m_cap = std::min(m_cap * 2, kMaxDelay);
    return delay;
}

void ReconnectBackoff::linkOpened(Clock::time_point now)
{
    m_openedAt = now;
    // Otherwise an earlier link's records would count for this one.
    m_sent = false;
    m_received = false;
}

void ReconnectBackoff::linkLost(Clock::time_point now)
{
    if ((m_sent && m_received) || now - m_openedAt >= kStandingTime)
        m_cap = kFirstDelay;
}
