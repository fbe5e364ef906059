#pragma once

#include <QSocketNotifier>

#include <functional>

// SIGHUP as a notification on the event loop, the way StopSignal has SIGINT and SIGTERM:
// the relay reads its certificate again between two notifications, never inside a
// signal handler. block() must come before any thread exists, so that every thread
// leaves the signal to this descriptor; the relay blocks it only when there is
// something to reload, so that without TLS a hang-up still ends it, as it always has.
// Costs one descriptor.
class ReloadSignal
{
public:
    static void block();

    // Throws std::system_error when the system gives no descriptor for the signal.
    explicit ReloadSignal(std::function<void()> onReload);
    ~ReloadSignal();
    ReloadSignal(const ReloadSignal &) = delete;
    ReloadSignal &operator=(const ReloadSignal &) = delete;

private:
    void received();

    const int m_fd;
    std::function<void()> m_onReload;
    QSocketNotifier m_notifier;
};
