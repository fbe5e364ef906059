#include "socketpoller.h"

#include "socketerror.h"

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

void SocketPoller::add(int fd, void *tag, bool readable, bool writable)
{
    control(EPOLL_CTL_ADD, fd, tag, interestIn(readable, writable));
}

void SocketPoller::modify(int fd, void *tag, bool readable, bool writable)
{
    control(EPOLL_CTL_MOD, fd, tag, interestIn(readable, writable));
}

void SocketPoller::remove(int fd)
{
    control(EPOLL_CTL_DEL, fd, nullptr, 0);
}

void SocketPoller::control(int operation, int fd, void *tag, quint32 interest)
{
    epoll_event event{};
    event.events = interest;
    event.data.ptr = tag;
    if (::epoll_ctl(m_epollFd, operation, fd, &event) != 0)
        throw ESocketError::fromCall(errno, "epoll_ctl");
}

int SocketPoller::take(epoll_event *events, int capacity)
{
    for (;;) {
        const int n = ::epoll_wait(m_epollFd, events, capacity, 0);
        if (n >= 0 || errno != EINTR)
            return n < 0 ? 0 : n;
    }
}
