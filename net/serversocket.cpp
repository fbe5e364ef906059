#include "net/serversocket.h"

#include "net/socketerror.h"
#include "net/socketio.h"

#include <QTimer>

#include <algorithm>
#include <array>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Connections taken per accept notification; more waiting ones are reported again.
constexpr int kAcceptBudget = 64;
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
        std::shared_ptr<SocketPoller> poller = SocketPoller::forThisThread();
        poller->watch(fd, this, true, false);
        m_room.setInputPoll([this] { pollInput(); });
        m_poller = std::move(poller);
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
    m_room.publish(data, size);
}

TServerSocket::Counters TServerSocket::counters() const
{
    Counters counters = m_counters;
    counters.wakeUps = m_poller ? m_poller->wakeUps() : 0;
    return counters;
}

void TServerSocket::pollInput()
{
    if (m_poller)
        m_poller->takeInput();
}

void TServerSocket::pollEvents(quint32)
{
    acceptPending();
}

void TServerSocket::acceptPending()
{
    try {
        for (int i = 0; i < kAcceptBudget; ++i) {
            sockaddr_in peer{};
            const int fd = acceptOne(m_listenFd, &peer);
            if (fd < 0)
                return;
            m_acceptFailing = false;
            const Admission::Address address = Admission::fromIPv4(ntohl(peer.sin_addr.s_addr));
            // Asked only where an answer depends on it: a window's relay never asks.
            const quint32 local = m_peerRules || m_chooseRoom ? localIPv4(fd) : 0;
            const PeerRules *rules = m_peerRules ? &m_peerRules->at(local) : nullptr;
            if (rules && rules->denies(address)) {
                resetSocket(fd);
                ++m_counters.refusedDenied;
                emit notice(QStringLiteral("refused a connection: its address is denied (--deny)"));
                continue;
            }
            Admission::Ticket ticket;
            if (!admit(fd, peer, &ticket))
                continue;
            Room *room = roomFor(fd, local);
            if (!room)
                continue;
            auto connection = std::make_unique<TcpParticipant>(fd, *room, *m_poller, std::move(ticket), m_resetOnCut);
            if (rules && !rules->mayDraw(address))
                connection->mute(RoomMember::Muted::OutsideDrawFrom);
            if (m_unsentLimit > 0)
                limitUnsent(fd, m_unsentLimit);
            if (m_noDelay)
                sendAtOnce(fd);
            connection->onReadable = [this](TcpParticipant &participant) { readable(participant); };
            connect(connection.get(), &TcpParticipant::closed, this, &TServerSocket::connectionClosed);
            m_connections.push_back(std::move(connection));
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

bool TServerSocket::admit(int fd, const sockaddr_in &peer, Admission::Ticket *ticket)
{
    if (!m_admission)
        return true;
    Admission::Refusal why = Admission::Refusal::None;
    *ticket = m_admission->admit(Admission::fromIPv4(ntohl(peer.sin_addr.s_addr)), &why);
    if (*ticket)
        return true;
    // Nothing was sent on it: a reset costs the system nothing afterwards, where an
    // orderly close would keep every refusal in TIME_WAIT.
    resetSocket(fd);
    // The same line for every refusal of a kind, so that the log counts them in one.
    if (why == Admission::Refusal::PerAddress)
        emit notice(QStringLiteral("refused a connection: %1 connections from its address already (--max-per-address)")
                        .arg(m_admission->perAddress()));
    else
        emit notice(QStringLiteral("refused a connection: %1 connections in all already (--max-connections)")
                        .arg(m_admission->total()));
    return false;
}

Room *TServerSocket::roomFor(int fd, quint32 localAddress)
{
    if (!m_chooseRoom)
        return &m_room;
    QString refusal;
    Room *room = m_chooseRoom(localAddress, &refusal);
    if (room)
        return room;
    resetSocket(fd);
    emit notice(QStringLiteral("refused a connection: %1").arg(refusal));
    return nullptr;
}

bool TServerSocket::outOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == ENOSPC;
}

void TServerSocket::pauseAccepting()
{
    if (m_acceptPaused)
        return;
    try {
        m_poller->watch(m_listenFd, this, false, false);
    } catch (const std::exception &failure) {
        // Still watched: the next notification tries again.
        report(failure);
        return;
    }
    m_acceptPaused = true;
    ++m_counters.acceptPauses;
    QTimer::singleShot(kAcceptRetry, this, &TServerSocket::resumeAccepting);
}

void TServerSocket::resumeAccepting()
{
    if (!m_acceptPaused || !Active())
        return;
    try {
        m_poller->watch(m_listenFd, this, true, false);
    } catch (const std::exception &failure) {
        // Still resting: try again after another rest rather than stop accepting for good.
        report(failure);
        QTimer::singleShot(kAcceptRetry, this, &TServerSocket::resumeAccepting);
        return;
    }
    m_acceptPaused = false;
}

void TServerSocket::readable(TcpParticipant &connection)
{
    try {
        if (OnClientRead)
            OnClientRead(*this, connection);
        else
            connection.relay();
    } catch (const std::exception &failure) {
        report(failure);
    }
}

void TServerSocket::connectionClosed(TcpParticipant *connection)
{
    if (const std::optional<ESocketError> failure = connection->failure())
        report(*failure);
    if (m_removalPending)
        return;
    m_removalPending = true;
    QMetaObject::invokeMethod(this, &TServerSocket::removeClosed, Qt::QueuedConnection);
}

void TServerSocket::removeClosed()
{
    m_removalPending = false;
    // Each leaves the room as it goes.
    std::erase_if(m_connections, [](const auto &connection) { return !connection->isOpen(); });
    // A closed connection has given back its descriptor.
    resumeAccepting();
}

void TServerSocket::shutDown()
{
    // Connections go first: each leaves the room and the poller's set as it goes.
    while (!m_connections.empty())
        m_connections.pop_back();
    m_room.setInputPoll(nullptr);
    if (m_poller)
        m_poller->forget(m_listenFd);
    m_poller.reset();
    closeSocket(m_listenFd);
    m_listenFd = -1;
    // A listener opened again starts awake; a pause left set would keep the next one
    // from resting, and it would be woken for a waiting connection without end.
    m_acceptPaused = false;
    m_acceptFailing = false;
}

void TServerSocket::report(const std::exception &failure)
{
    emit error(QString::fromUtf8(failure.what()));
}
