/*
 * Turns the members' backlogs into one room state, and that state into read budgets. A review
 * collects the worst backlog among members that keep up and the worst among those that do not, and
 * endReview() picks the state from the two. allowance() then says what a member may send and
 * charge() books what it sent, both against the current light window, which openLightWindow()
 * renews.
 */
#include "net/flowcontrol.h"

#include <algorithm>

FlowControl::Pace FlowControl::pace(Clock::time_point now)
{
    Pace pace;
    pace.lastProgress = now;
    return pace;
}

void FlowControl::caughtUp(Pace &pace, Clock::time_point now)
{
    pace.lastProgress = now;
    pace.caughtUpAt = now;
    pace.rateStarted = false;
    pace.slow = false;
}

std::size_t FlowControl::allowance(const Pace &pace) const
{
    if (m_state == State::Free)
        return kReadBudget;
    // A light sender keeps its allowance whatever the others take of the bulk.
    std::size_t allowance = 0;
    const std::size_t taken = lightTaken(pace);
    // A member that has sent 1000 bytes, with 16000 light bytes taken in all, gets min(24, 384) =
    // 24. The two tests keep the unsigned differences from wrapping.
    if (taken < kLightAllowance && m_lightTaken < kLightBudget)
        allowance = std::min(kLightAllowance - taken, kLightBudget - m_lightTaken);
    if (m_state == State::Throttled && m_bulkTaken < kThrottleBudget)
        allowance = std::min(kReadBudget, allowance + kThrottleBudget - m_bulkTaken);
    return allowance;
}

void FlowControl::charge(Pace *pace, std::size_t size)
{
    if (m_state == State::Free)
        return;
    std::size_t light = 0;
    if (pace) {
        if (pace->lightWindow != m_lightWindow) {
            pace->lightWindow = m_lightWindow;
            pace->lightTaken = 0;
        }
        // With 1000 bytes booked, a read of 100 counts 24 as light and 76 as bulk. lightTaken
        // becomes 1100, past the allowance, so the inner min makes the next light share 0 instead
        // of wrapping.
        light = std::min(size, kLightAllowance - std::min(pace->lightTaken, kLightAllowance));
        pace->lightTaken += size;
    }
    m_lightTaken += light;
    m_bulkTaken += size - light;
}

void FlowControl::openLightWindow()
{
    // Every member's share of the last window lapses with its number.
    ++m_lightWindow;
    m_lightTaken = 0;
    m_bulkTaken = 0;
}

FlowControl::ReadPace FlowControl::readPace() const
{
    switch (m_state) {
    case State::Free:
        // A read that a member which has caught up takes without coming near the hold line.
        return {kReleaseBacklog, Clock::duration::zero()};
    case State::Throttled:
        return {kThrottleBudget, kLightWindow};
    case State::Held:
        break;
    }
    // What is read now would take the members that keep up towards the cut.
    return {0, kLightWindow};
}

void FlowControl::beginReview(Clock::time_point now)
{
    m_reviewTime = now;
    m_nextHoldLine = ~quint64(0);
    m_nextCutLine = ~quint64(0);
    m_keeping = 0;
    m_lagging = 0;
}

bool FlowControl::judge(Pace &pace, quint64 cursor, quint64 behind, const std::function<quint64()> &delivered)
{
    // Returns before the lines are updated, so that a member about to be cut does not pull them
    // down.
    if (behind > kMaxBacklog)
        return false;
    m_nextHoldLine = std::min(m_nextHoldLine, cursor + kHoldBacklog);
    m_nextCutLine = std::min(m_nextCutLine, cursor + kMaxBacklog);
    if (behind == 0)
        return true;
    if (keepsUp(pace, m_reviewTime, delivered))
        m_keeping = std::max(m_keeping, behind);
    else
        m_lagging = std::max(m_lagging, behind);
    return true;
}

bool FlowControl::endReview()
{
    m_holdLine = m_nextHoldLine;
    m_cutLine = m_nextCutLine;
    State state = State::Free;
    // With 1.5 MiB waiting for a member that keeps up, a Held room stays Held, but a Free or
    // Throttled one does not enter it, so the state does not flicker around one threshold.
    if (m_keeping > kHoldBacklog || (m_state == State::Held && m_keeping > kReleaseBacklog))
        state = State::Held;
    else if (m_lagging > kHoldBacklog)
        state = State::Throttled;
    if (state == m_state)
        return false;
    // Budgets count from the moment the room stops flowing freely.
    if (m_state == State::Free)
        openLightWindow();
    m_state = state;
    return true;
}

bool FlowControl::keepsUp(Pace &pace, Clock::time_point now, const std::function<quint64()> &delivered)
{
    if (!pace.rateStarted) {
        if (pace.caughtUpAt == now)
            return true;
        pace.rateStarted = true;
        pace.rateStart = now;
        pace.rateDelivered = delivered();
        pace.deliveredMark = std::max(pace.deliveredMark, pace.rateDelivered);
    }
    if (now - pace.lastProgress > kStallTime) {
        // Its buffers took nothing for a while; did its peer read anything meanwhile?
        const quint64 reached = delivered();
        // lastProgress stays old, so the next review with bytes waiting asks again, and the member
        // can recover once its peer has read past the mark.
        if (reached <= pace.deliveredMark)
            return false;
        pace.deliveredMark = reached;
        pace.lastProgress = now;
    }
    const Clock::duration measured = now - pace.rateStart;
    if (measured >= kRateWindow) {
        const quint64 reached = delivered();
        const double drained = double(reached - std::min(reached, pace.rateDelivered));
        // Both sides are multiplied out to avoid a division: 300 KiB in 1.5 s gives 300 * 1 < 256
        // * 1.5, which is slow. The verdict stands until another window is measured or the member
        // catches up.
        pace.slow = drained * double(kRateWindow.count()) < double(kMinDrain) * double(measured.count());
        pace.rateStart = now;
        pace.rateDelivered = reached;
        pace.deliveredMark = std::max(pace.deliveredMark, reached);
    }
    return !pace.slow;
}
