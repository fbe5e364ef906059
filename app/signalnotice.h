#pragma once

#include <QSocketNotifier>

#include <functional>
#include <initializer_list>

// Signals as a notification on the event loop, so that the relay acts on them between
// two notifications and never inside a signal handler: SIGINT and SIGTERM stop it at any
// moment the loop runs (while it serves, and while its start waits in a loop of its own,
// for Redis); SIGHUP, with TLS, reads the certificate again. block() must come before any
// thread exists, so that every thread leaves the signals to this descriptor; a signal
// that comes before its SignalNotice is made waits for it. Signals that came together
// are one notification. Costs one descriptor.
class SignalNotice
{
public:
    using Signals = std::initializer_list<int>;

    static void block(Signals which);

    // Throws std::system_error when the system gives no descriptor for the signals.
    SignalNotice(Signals which, std::function<void()> onSignal);
    ~SignalNotice();
    SignalNotice(const SignalNotice &) = delete;
    SignalNotice &operator=(const SignalNotice &) = delete;

private:
    void received();

    const int m_fd;
    std::function<void()> m_onSignal;
    QSocketNotifier m_notifier;
};
