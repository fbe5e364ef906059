/*
 * Turns signals into calls of a function from the Qt event loop: blocked signals stay pending, the
 * signalfd becomes readable, and its notifier runs received, which empties it and calls the
 * function once. block needs the same signals as the constructor, since an unblocked one keeps its
 * usual disposition.
 */
#include "app/signalnotice.h"

#include <cerrno>
#include <csignal>
#include <system_error>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

sigset_t setOf(SignalNotice::Signals which)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : which)
        sigaddset(&set, signal);
    return set;
}

int openSignalFd(SignalNotice::Signals which)
{
    const sigset_t set = setOf(which);
    const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "signalfd");
    return fd;
}

} // namespace

void SignalNotice::block(Signals which)
{
    const sigset_t set = setOf(which);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

SignalNotice::SignalNotice(Signals which, std::function<void()> onSignal)
    : m_fd(openSignalFd(which))
    , m_onSignal(std::move(onSignal))
    , m_notifier(m_fd, QSocketNotifier::Read)
{
    QObject::connect(&m_notifier, &QSocketNotifier::activated, [this] { received(); });
}

SignalNotice::~SignalNotice()
{
    m_notifier.setEnabled(false);
    ::close(m_fd);
}

void SignalNotice::received()
{
    signalfd_siginfo info{};
    // The notifier would fire again for anything left unread; the non-blocking descriptor ends the
    // loop once it is empty.
    while (::read(m_fd, &info, sizeof info) == ssize_t(sizeof info)) {
    }
    m_onSignal();
}
