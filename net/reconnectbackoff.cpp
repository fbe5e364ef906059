#include "net/reconnectbackoff.h"

#include <algorithm>

ReconnectBackoff::Delay ReconnectBackoff::nextDelay()
{
    const Delay delay = m_next;
    m_next = std::min(m_next * 2, kMaxDelay);
    return delay;
}
