#pragma once

#include <QtGlobal>

#include <chrono>
#include <cstddef>
#include <functional>

// How far a reader may fall behind the newest byte before it is cut off.
inline constexpr quint64 kMaxBacklog = quint64(4) << 20;
// Bytes taken from one connection per notification, so that one busy peer cannot starve
// the others; the rest is reported again by the next notification.
inline constexpr std::size_t kReadBudget = std::size_t(256) << 10;

// A room's flow policy: how fast its members may send, judged from how far behind its
// readers are and whether they keep up. It keeps memory bounded without cutting readers
// that keep reading. It never reads a clock nor touches a member: the room tells it the
// time and each member's place, and acts on what it decides (cut, hold, resume), so that
// every rule here can be driven in test time.
//
// Every member reads the same log from its own cursor. When a member that keeps up falls
// more than kHoldBacklog behind, the room holds its input back (TCP then slows the
// senders) until every member that keeps up is back under kReleaseBacklog. While it
// holds, each member may still send kLightAllowance per kLightWindow, within
// kLightBudget for all of them, so that a person drawing is not kept waiting behind a
// flood.
//
// A member whose peer read nothing for kStallTime, or less than kMinDrain in a
// kRateWindow with bytes waiting throughout, does not keep up: it holds nobody, and is
// dismissed once kMaxBacklog behind. TCP shows a reader's progress in steps (a receiver
// opens its window only once a sixteenth of its buffer is free), so a reader that keeps
// reading may look stopped for a moment: while only such members are more than
// kHoldBacklog behind, the room runs at kThrottleBudget per kLightWindow, which gives a
// reader a few steps' time to show progress before it is cut, and a stopped one goes
// within a second.
//
// A member's rate window starts at the first review that finds bytes waiting for it,
// unless it caught up at the review's own time: then it took everything it was offered,
// and what waits came after its write (read while a long delivery pass looked for input)
// and goes out in the next pass; its window starts at a later review, if bytes still
// wait then. In a room of thousands that keeps a review from asking the kernel about
// nearly every member after every such pass.
//
// Costs: a few words per member, and per review one pass over the members that the room
// makes anyway; what a member's peer has read is asked for only when a rule needs it,
// since asking the kernel costs a system call.
class FlowControl
{
public:
    using Clock = std::chrono::steady_clock;

    enum class State { Free, Held, Throttled };

    static constexpr std::size_t kHoldBacklog = std::size_t(2) << 20;
    static constexpr std::size_t kReleaseBacklog = std::size_t(1) << 20;
    static constexpr Clock::duration kStallTime = std::chrono::milliseconds(200);
    static constexpr Clock::duration kRateWindow = std::chrono::seconds(1);
    static constexpr std::size_t kMinDrain = std::size_t(256) << 10;
    static constexpr Clock::duration kLightWindow = std::chrono::milliseconds(50);
    static constexpr std::size_t kLightAllowance = 1024;
    static constexpr std::size_t kLightBudget = std::size_t(16) << 10;
    static constexpr std::size_t kThrottleBudget = std::size_t(256) << 10;

    // One member's pace, kept by the room with the member.
    struct Pace
    {
        // The last time its peer made progress or it had nothing waiting, the furthest its
        // peer was seen to have read, and its rate window, which starts when bytes begin
        // to wait.
        Clock::time_point lastProgress;
        // The last time it had nothing waiting.
        Clock::time_point caughtUpAt;
        quint64 deliveredMark = 0;
        Clock::time_point rateStart;
        quint64 rateDelivered = 0;
        bool rateStarted = false;
        bool slow = false;
        // Input taken while the room holds, in the light window numbered lightWindow.
        std::size_t lightTaken = 0;
        quint64 lightWindow = 0;
    };

    // What a source that publishes into the room without being a member of it (records
    // read from elsewhere) may read now, and how long it waits before its next read; at
    // bytes 0 it reads nothing now.
    struct ReadPace
    {
        std::size_t bytes;
        Clock::duration wait;
    };

    State state() const { return m_state; }

    // A member that joins now.
    static Pace pace(Clock::time_point now);
    // Its buffers took some of what was waiting.
    static void progressed(Pace &pace, Clock::time_point now) { pace.lastProgress = now; }
    // It has nothing waiting: whatever comes next starts a new measure of its pace.
    static void caughtUp(Pace &pace, Clock::time_point now);

    // How many bytes a member may send now; 0 holds it until the state changes or the
    // next light window.
    std::size_t allowance(const Pace &pace) const;
    // A member, or nobody, sent size bytes.
    void charge(Pace *pace, std::size_t size);
    // A new light window: everyone may send a little again. The room calls it every
    // kLightWindow while the state is not Free, and reviews its members right after.
    void tick() { openLightWindow(); }
    ReadPace readPace() const;

    // One review of the members, at now: beginReview(), then judge() for every member
    // still in the room, then endReview(), which sets the state.
    void beginReview(Clock::time_point now);
    // delivered says how far its peer has read. false: the member is too far behind, and
    // the room cuts it off.
    bool judge(Pace &pace, quint64 cursor, quint64 behind, const std::function<quint64()> &delivered);
    // The state the members call for; true when it changed.
    bool endReview();
    // Past this log position some member is far enough behind that the room reviews its
    // members at once, not at the end of the batch.
    quint64 reviewLine() const { return m_state == State::Free ? m_holdLine : m_cutLine; }

private:
    // Whether the member's peer keeps reading; asked of members with bytes waiting.
    static bool keepsUp(Pace &pace, Clock::time_point now, const std::function<quint64()> &delivered);
    std::size_t lightTaken(const Pace &pace) const { return pace.lightWindow == m_lightWindow ? pace.lightTaken : 0; }
    void openLightWindow();

    State m_state = State::Free;
    // Input taken in the current light window: light senders' share and the rest.
    quint64 m_lightWindow = 0;
    std::size_t m_lightTaken = 0;
    std::size_t m_bulkTaken = 0;
    // Past this log position some member is kHoldBacklog behind; past the other, one is
    // kMaxBacklog behind.
    quint64 m_holdLine = ~quint64(0);
    quint64 m_cutLine = ~quint64(0);
    // The review under way.
    Clock::time_point m_reviewTime;
    quint64 m_nextHoldLine = ~quint64(0);
    quint64 m_nextCutLine = ~quint64(0);
    quint64 m_keeping = 0;
    quint64 m_lagging = 0;
};
