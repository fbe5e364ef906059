/*
 * Turns SIGHUP into a call on the event loop. With the signal blocked it stays pending, the
 * signalfd reports it, and the notifier on that descriptor runs received(), which empties it and
 * calls the given function.
 */
#include "app/reloadsignal.h"

#include <cerrno>
#include <csignal>
#include <system_error>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

sigset_t reloadSignals()
{
    sigset_t reloadSet;
    sigemptyset(&reloadSet);
    sigaddset(&reloadSet, SIGHUP);
    return reloadSet;
}

int openSignalFd()
{
    const sigset_t reloadSet = reloadSignals();
    const int fd = ::signalfd(-1, &reloadSet, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "signalfd");
    return fd;
}

} // namespace

void ReloadSignal::block()
{
    const sigset_t reloadSet = reloadSignals();
    ::sigprocmask(SIG_BLOCK, &reloadSet, nullptr);
}

ReloadSignal::ReloadSignal(std::function<void()> onReload)
    : m_fd(openSignalFd())
    , m_onReload(std::move(onReload))
    , m_notifier(m_fd, QSocketNotifier::Read)
{
    QObject::connect(&m_notifier, &QSocketNotifier::activated, [this] { received(); });
}

ReloadSignal::~ReloadSignal()
{
    m_notifier.setEnabled(false);
    ::close(m_fd);
}

void ReloadSignal::received()
{
    // Hang-ups that came together are one reload.
    signalfd_siginfo info{};
    // The descriptor is non-blocking, so the loop ends when read() finds nothing pending; a
    // blocking one would stall the event loop here.
    while (::read(m_fd, &info, sizeof info) == ssize_t(sizeof info)) {
    }
    m_onReload();
}
