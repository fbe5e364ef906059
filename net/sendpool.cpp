/*
 * Runs one indexed pass at a time on the calling thread and a fixed number of helper threads. The
 * caller publishes the pass under the mutex and raises its number, then everyone claims chunks
 * from one atomic counter. Each helper checks out once no chunk is left, and the last one wakes
 * the caller, which rethrows the first failure. Passes must not overlap, since there is state for
 * just one.
 */
#include "net/sendpool.h"

#include <algorithm>
#include <utility>

SendPool::SendPool(unsigned helpers)
    : m_helperCount(std::min(helpers, kMaxHelpers))
{
}

SendPool::~SendPool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread &helper : m_helpers)
        helper.join();
}

void SendPool::startHelpers()
{
    m_helpers.reserve(m_helperCount);
    for (unsigned i = 0; i < m_helperCount; ++i)
        m_helpers.emplace_back([this] { helperLoop(); });
}

void SendPool::forEach(std::size_t count, const Work &work)
{
    if (count == 0)
        return;
    if (m_helperCount == 0 || count <= kChunk) {
        for (std::size_t i = 0; i < count; ++i)
            work(i);
        return;
    }
    if (m_helpers.empty())
        startHelpers();
    {
        std::lock_guard lock(m_mutex);
        m_work = &work;
        m_count = count;
        m_next.store(0, std::memory_order_relaxed);
        m_failure = nullptr;
        // Counts every helper, even one that wakes too late to get a chunk, so none can still be
        // using the work or the counter once the caller goes on.
        m_busy = m_helperCount;
        ++m_pass;
    }
    m_wake.notify_all();
    takeChunks();
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [this] { return m_busy == 0; });
    m_work = nullptr;
    if (m_failure)
        std::rethrow_exception(std::exchange(m_failure, nullptr));
}

void SendPool::takeChunks()
{
    // m_work and m_count do not change while a pass runs: the caller waits for it.
    for (;;) {
        // With a count of 70, the claims start at 0, 32 and 64, the last cut to six indices; a
        // claim of 96 ends the loop.
        const std::size_t first = m_next.fetch_add(kChunk, std::memory_order_relaxed);
        if (first >= m_count)
            return;
        const std::size_t last = std::min(m_count, first + kChunk);
        for (std::size_t i = first; i < last; ++i) {
            try {
                (*m_work)(i);
            } catch (...) {
                // The other indices still run: the pass is whole, then the caller hears.
                std::lock_guard lock(m_mutex);
                if (!m_failure)
                    m_failure = std::current_exception();
            }
        }
    }
}

void SendPool::helperLoop()
{
    unsigned long long seen = 0;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || m_pass != seen; });
            if (m_stopping)
                return;
            seen = m_pass;
        }
        takeChunks();
        bool last = false;
        {
            std::lock_guard lock(m_mutex);
            last = --m_busy == 0;
        }
        if (last)
            m_done.notify_one();
    }
}
