#include "net/socketpoller.h"

#include "net/socketerror.h"

#include <QSocketNotifier>

#include <cerrno>
#include <unistd.h>

namespace {

constexpr quint32 kReading = EPOLLIN | EPOLLRDHUP;

quint32 interestIn(bool readable, bool writable)
{
    return (readable ? kReading : 0u) | (writable ? quint32(EPOLLOUT) : 0u);
}

} // namespace

SocketPoller::SocketPoller(QObject *parent)
    : QObject(parent)
    , m_epollFd(::epoll_create1(EPOLL_CLOEXEC))
{
    if (m_epollFd < 0)
        throw ESocketError::cannotCreate();
    m_notifier = new QSocketNotifier(m_epollFd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SocketPoller::ready);
}

SocketPoller::~SocketPoller()
{
    delete m_notifier;
    ::close(m_epollFd);
}

void SocketPoller::watch(int fd, void *tag, bool readable, bool writable)
{
    if (fd < 0)
        return;
    if (std::size_t(fd) >= m_entries.size())
        m_entries.resize(std::size_t(fd) + 1);
    Entry &entry = m_entries[std::size_t(fd)];
    const quint32 interest = interestIn(readable, writable);
    if (entry.inSet && entry.events == interest && entry.tag == tag)
        return;
    epoll_event event{};
    event.events = interest;
    event.data.ptr = tag;
    if (::epoll_ctl(m_epollFd, entry.inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0)
        throw ESocketError::fromCall(errno, "epoll_ctl");
    entry = Entry{tag, interest, true};
}

void SocketPoller::forget(int fd)
{
    if (fd < 0 || std::size_t(fd) >= m_entries.size() || !m_entries[std::size_t(fd)].inSet)
        return;
    m_entries[std::size_t(fd)] = Entry{};
    // It leaves the set whatever this says: a failure only means that the system has
    // already dropped it.
    ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
}

int SocketPoller::take(epoll_event *events, int capacity)
{
    for (;;) {
        const int n = ::epoll_wait(m_epollFd, events, capacity, 0);
        if (n >= 0 || errno != EINTR)
            return n < 0 ? 0 : n;
    }
}
