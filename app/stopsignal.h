#pragma once

#include <QSocketNotifier>

#include <functional>

// SIGINT and SIGTERM as a notification on the event loop, so that the relay stops
// between two notifications and closes every connection, at any moment that the loop
// runs: while it serves, and while its start waits in a loop of its own (for Redis).
// block() must come first in main(), before any thread exists, so that every thread
// leaves the signals to this descriptor; a signal that comes before the StopSignal is
// made waits for it. Costs one descriptor.
class StopSignal
{
public:
    static void block();

    // Throws std::system_error when the system gives no descriptor for the signals.
    explicit StopSignal(std::function<void()> onStop);
    ~StopSignal();
    StopSignal(const StopSignal &) = delete;
    StopSignal &operator=(const StopSignal &) = delete;

private:
    void received();

    const int m_fd;
    std::function<void()> m_onStop;
    QSocketNotifier m_notifier;
};
