#include "socketpoller.h"

#include "socketerror.h"

#include <QSocketNotifier>

#include <cerrno>
#include <unistd.h>

namespace {

epoll_event eventFor(void *tag, bool writable)
{
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | (writable ? EPOLLOUT : 0u);
    event.data.ptr = tag;
    return event;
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

void SocketPoller::add(int fd, void *tag, bool writable)
{
    epoll_event event = eventFor(tag, writable);
    if (::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &event) != 0)
        throw ESocketError::fromCall(errno, "epoll_ctl");
}

void SocketPoller::modify(int fd, void *tag, bool writable)
{
    epoll_event event = eventFor(tag, writable);
    if (::epoll_ctl(m_epollFd, EPOLL_CTL_MOD, fd, &event) != 0)
        throw ESocketError::fromCall(errno, "epoll_ctl");
}

void SocketPoller::silence(int fd, void *tag)
{
    epoll_event event{};
    event.data.ptr = tag;
    if (::epoll_ctl(m_epollFd, EPOLL_CTL_MOD, fd, &event) != 0)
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
