/*
 * Calls one function from the Qt event loop when SIGINT or SIGTERM is pending. Blocking and the
 * signalfd both take their set from stopSignals, so the two cannot differ. The notifier on that
 * descriptor leads to received, which drains it and then makes the call.
 */
#include "app/stopsignal.h"

#include <csignal>
#include <cerrno>
#include <system_error>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

sigset_t stopSignals()
{
    sigset_t stopSet;
    sigemptyset(&stopSet);
    sigaddset(&stopSet, SIGINT);
    sigaddset(&stopSet, SIGTERM);
    return stopSet;
}

int openSignalFd()
{
    const sigset_t stopSet = stopSignals();
    const int fd = ::signalfd(-1, &stopSet, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "signalfd");
    return fd;
}

} // namespace

void StopSignal::block()
{
    const sigset_t stopSet = stopSignals();
    ::sigprocmask(SIG_BLOCK, &stopSet, nullptr);
}

StopSignal::StopSignal(std::function<void()> onStop)
    : m_fd(openSignalFd())
    , m_onStop(std::move(onStop))
    , m_notifier(m_fd, QSocketNotifier::Read)
{
    QObject::connect(&m_notifier, &QSocketNotifier::activated, [this] { received(); });
}

StopSignal::~StopSignal()
{
    // The notifier must stop watching before its descriptor number is closed and free for reuse.
    m_notifier.setEnabled(false);
    ::close(m_fd);
}

void StopSignal::received()
{
    signalfd_siginfo info{};
    while (::read(m_fd, &info, sizeof info) == ssize_t(sizeof info)) {
    }
    m_onStop();
}
