#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Spreads one pass of independent work over the machine's cores: the room's fan-out,
// where each member's send is a system call of its own and a crowd of members keeps one
// core busy. The caller works too and returns once every index is done, so everything
// the work touched is the caller's again afterwards, with nothing shared between passes.
//
// The threads start at the first pass that is worth spreading and wait, asleep, between
// passes; a pool that is never used costs nothing. A pass costs a wake-up of each thread
// (some microseconds), so small passes run on the caller alone. The threads pay off only
// where the machine has cores to spare: on one shared with the peers' programs, they take
// those programs' turns (see docs/scaling.md), so how many is the owner's choice.
class SendPool
{
public:
    // Work for one index of a pass. It must not touch what another index touches.
    using Work = std::function<void(std::size_t index)>;

    // Helpers beside the caller: a few at most, since the sends of one pass share the
    // system's locks past that.
    static constexpr unsigned kMaxHelpers = 7;
    // Indices handed out at a time: enough to outweigh the hand-out's shared counter,
    // few enough that the threads finish together.
    static constexpr std::size_t kChunk = 32;

    explicit SendPool(unsigned helpers);
    ~SendPool();
    SendPool(const SendPool &) = delete;
    SendPool &operator=(const SendPool &) = delete;

    unsigned helpers() const { return m_helperCount; }

    // Calls work(i) for every i below count, once each, on the caller's thread and the
    // helpers'. Whatever work throws first is thrown here, once the pass is over.
    void forEach(std::size_t count, const Work &work);

private:
    void startHelpers();
    void helperLoop();
    void takeChunks();

    const unsigned m_helperCount;
    std::vector<std::thread> m_helpers;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    // Guarded by m_mutex.
    unsigned long long m_pass = 0;
    unsigned m_busy = 0;
    bool m_stopping = false;
    const Work *m_work = nullptr;
    std::size_t m_count = 0;
    std::exception_ptr m_failure;

    std::atomic<std::size_t> m_next{0};
};
