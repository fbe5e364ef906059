#include "serversocket.h"

#include "socketerror.h"
#include "socketio.h"
#include "socketpoller.h"

#include <QTimer>

#include <algorithm>
#include <array>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Connections taken per accept notification; more waiting ones are reported again.
constexpr int kAcceptBudget = 64;
constexpr int kEventBatch = 64;
// How long the listener rests after the system ran out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptRetry{1000};

} // namespace

TServerSocket::TServerSocket(QObject *parent)
    : QObject(parent)
{
}

TServerSocket::~TServerSocket()
{
    OnClientRead = nullptr;
    shutDown();
}

void TServerSocket::setActive(bool active)
{
    if (!active) {
        shutDown();
        return;
    }
    if (Active())
        return;
    const int fd = openStreamSocket();
    try {
        // Closed connections linger in TIME_WAIT; without this a relay restarted within
        // a minute could not listen again. Another listener on the port still fails.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(m_listenAddress);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
            throw ESocketError::fromCall(errno, "bind");
        if (::listen(fd, m_backlog) != 0)
            throw ESocketError::fromCall(errno, "listen");
        auto poller = std::make_unique<SocketPoller>(this);
        poller->add(fd, this);
        connect(poller.get(), &SocketPoller::ready, this, &TServerSocket::dispatch);
        m_poller = poller.release();
    } catch (...) {
        closeSocket(fd);
        throw;
    }
    m_listenFd = fd;
}

quint16 TServerSocket::localPort() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (m_listenFd < 0 || ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

void TServerSocket::SendToAll(const char *data, std::size_t size)
{
    m_log.append(data, size);
    // Inside a notification batch the writes wait for its end, so that every record
    // read in the batch goes out with one send per connection.
    m_flushPending = true;
    if (!m_dispatching)
        flushAll();
}

void TServerSocket::dispatch()
{
    std::array<epoll_event, kEventBatch> events;
    const int count = m_poller->take(events.data(), kEventBatch);
    m_dispatching = true;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.ptr == this)
            acceptPending();
        else
            handleEvents(*static_cast<Connection *>(events[i].data.ptr), events[i].events);
    }
    m_dispatching = false;
    if (m_flushPending)
        flushAll();
}

void TServerSocket::acceptPending()
{
    try {
        for (int i = 0; i < kAcceptBudget; ++i) {
            const int fd = acceptOne(m_listenFd);
            if (fd < 0)
                return;
            auto connection = std::make_unique<Connection>(fd, m_log.end());
            m_poller->add(fd, connection.get());
            m_connections.push_back(std::move(connection));
            m_acceptFailing = false;
        }
    } catch (const ESocketError &failure) {
        if (!outOfResources(failure.code())) {
            report(failure);
            return;
        }
        // The waiting connection stays waiting, and the listener would be reported
        // ready at once, again and again: rest until a connection closes or a moment
        // has passed, and say so once until an accept succeeds again.
        pauseAccepting();
        if (!m_acceptFailing)
            report(failure);
        m_acceptFailing = true;
    } catch (const std::exception &failure) {
        report(failure);
    }
}

bool TServerSocket::outOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == ENOSPC;
}

void TServerSocket::pauseAccepting()
{
    if (m_acceptPaused)
        return;
    m_poller->silence(m_listenFd, this);
    m_acceptPaused = true;
    QTimer::singleShot(kAcceptRetry, this, &TServerSocket::resumeAccepting);
}

void TServerSocket::resumeAccepting()
{
    if (!m_acceptPaused || !Active())
        return;
    m_acceptPaused = false;
    m_poller->modify(m_listenFd, this, false);
}

void TServerSocket::handleEvents(Connection &connection, quint32 events)
{
    // A connection closed earlier in this batch still exists until removeClosed runs.
    if (!connection.isOpen())
        return;
    try {
        const int error = connection.takeNotification(events);
        // Records that arrived before a reset are relayed before it is reported.
        if (error || (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) {
            if (OnClientRead)
                OnClientRead(*this, connection);
            else
                connection.receiveRecords([](const char *, std::size_t) {});
        }
        if (error) {
            closeConnection(connection);
            throw ESocketError::asynchronous(error);
        }
        if (connection.peerClosed()) {
            // A peer that only stopped sending still gets its own last records back.
            flushConnection(connection);
            closeConnection(connection);
            return;
        }
        if (connection.isOpen() && (events & EPOLLOUT)) {
            flushConnection(connection);
            m_flushPending = true;
        }
    } catch (const std::exception &failure) {
        if (!connection.isOpen())
            closeConnection(connection);
        report(failure);
    }
}

void TServerSocket::flushConnection(Connection &connection)
{
    try {
        const quint64 waiting = connection.flushFrom(m_log);
        if (waiting > kMaxBacklog)
            closeConnection(connection);
        else
            watchWrite(connection, waiting > 0);
    } catch (...) {
        closeConnection(connection);
        throw;
    }
}

void TServerSocket::flushAll()
{
    m_flushPending = false;
    quint64 oldest = m_log.end();
    for (const auto &connection : m_connections) {
        if (!connection->isOpen())
            continue;
        if (connection->watchingWrite()) {
            // Its writes resume on the next write notification; only the bound applies now.
            if (m_log.end() - connection->sentPosition() > kMaxBacklog) {
                closeConnection(*connection);
                continue;
            }
        } else {
            try {
                flushConnection(*connection);
            } catch (const std::exception &failure) {
                report(failure);
            }
        }
        if (connection->isOpen())
            oldest = std::min(oldest, connection->sentPosition());
    }
    m_log.discardBefore(oldest);
}

void TServerSocket::watchWrite(Connection &connection, bool on)
{
    if (connection.watchingWrite() == on)
        return;
    m_poller->modify(connection.fd(), &connection, on);
    connection.setWatchingWrite(on);
}

void TServerSocket::closeConnection(Connection &connection)
{
    connection.close();
    if (m_removalPending)
        return;
    m_removalPending = true;
    QMetaObject::invokeMethod(this, &TServerSocket::removeClosed, Qt::QueuedConnection);
}

void TServerSocket::removeClosed()
{
    m_removalPending = false;
    std::erase_if(m_connections, [](const auto &connection) { return !connection->isOpen(); });
    // A closed connection has given back its descriptor.
    resumeAccepting();
}

void TServerSocket::shutDown()
{
    delete m_poller;
    m_poller = nullptr;
    while (!m_connections.empty())
        m_connections.pop_back();
    closeSocket(m_listenFd);
    m_listenFd = -1;
}

void TServerSocket::report(const std::exception &failure)
{
    emit error(QString::fromUtf8(failure.what()));
}
