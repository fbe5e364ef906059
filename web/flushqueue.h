#pragma once

#include <QObject>

#include <functional>
#include <vector>

// Work to be done once at the end of a pass of the event loop, for many owners at once:
// one queued call per pass for all of them, not one each, since a record delivered to a
// thousand idle browsers would otherwise post a thousand events. An owner that goes
// away takes its work back with cancel().
class FlushQueue : public QObject
{
public:
    using QObject::QObject;

    // Runs flush once, in a later pass; key identifies it for cancel().
    void add(const void *key, std::function<void()> flush)
    {
        if (m_waiting.empty())
            QMetaObject::invokeMethod(this, &FlushQueue::run, Qt::QueuedConnection);
        m_waiting.push_back({key, std::move(flush)});
    }
    void cancel(const void *key)
    {
        std::erase_if(m_waiting, [key](const Entry &entry) { return entry.key == key; });
        for (Entry &entry : m_running) {
            if (entry.key == key)
                entry.key = nullptr;
        }
    }

private:
    struct Entry
    {
        const void *key;
        std::function<void()> flush;
    };

    void run()
    {
        m_running.swap(m_waiting);
        for (std::size_t i = 0; i < m_running.size(); ++i) {
            // An earlier flush may have cancelled a later one's owner.
            if (m_running[i].key)
                m_running[i].flush();
        }
        m_running.clear();
    }

    std::vector<Entry> m_waiting;
    std::vector<Entry> m_running;
};
