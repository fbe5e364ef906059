/*
 * Takes one link to the relay through its attempts, its life and its loss. setActive() or the
 * rejoin timer opens a socket; poller notifications then settle the attempt and drive reading and
 * flushing. closeLink() is the common exit: it drops the link and the unsent bytes and, while
 * m_rejoining is set, starts the timer for the next attempt. A link is held only while the state
 * is Connecting or Connected. Inner steps throw: handleEvents() turns that into error(), rejoin()
 * swallows it, and setActive() and SendBuf() pass it on.
 */
#include "net/clientsocket.h"

#include "net/flowcontrol.h"
#include "net/socketerror.h"
#include "net/socketio.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <utility>

TClientSocket::TClientSocket(QObject *parent, ReconnectBackoff backoff)
    : QObject(parent)
    , m_backoff(std::move(backoff))
{
    m_rejoinTimer.setSingleShot(true);
    connect(&m_rejoinTimer, &QTimer::timeout, this, &TClientSocket::rejoin);
}

TClientSocket::~TClientSocket()
{
    OnRead = nullptr;
    closeLink(State::Inactive);
}

void TClientSocket::setAddress(const QString &address)
{
    // Only a held link blocks the change: during the wait between attempts there is none, and the
    // next attempt goes to the new address.
    if (m_link)
        throw ESocketError("Can't change value while socket is active");
    m_address = address;
}

void TClientSocket::setActive(bool active)
{
    if (!active) {
        closeLink(State::Inactive);
        return;
    }
    if (m_link)
        return;
    if (m_address.isEmpty())
        throw ESocketError("No address specified");
    // Activating again during a wait tries at once, and clearing m_rejoined lets a failure of this
    // attempt be reported again. m_rejoining is set before open(), so that closeLink() below
    // starts the timer when open() throws.
    m_rejoinTimer.stop();
    m_rejoining = true;
    m_rejoined = false;
    try {
        open();
    } catch (const std::exception &) {
        closeLink();
        throw;
    }
}

void TClientSocket::open()
{
    const int fd = openStreamSocket();
    // Numeric addresses only: nothing is ever looked up. Text that is not an address
    // yields INADDR_NONE, and the attempt to that address fails like any other.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    address.sin_addr.s_addr = ::inet_addr(m_address.toLatin1().constData());

    const int result = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    // After EINPROGRESS or EINTR the system goes on connecting, and handleEvents() learns the
    // outcome. For other errors errno is saved before the socket is closed, which may overwrite
    // it.
    if (result != 0 && errno != EINPROGRESS && errno != EINTR) {
        const int error = errno;
        closeSocket(fd);
        throw ESocketError::fromCall(error, "connect");
    }

    if (!m_poller)
        m_poller = SocketPoller::forThisThread();
    m_framer.reset();
    SocketPoller::Handler &owner = *this;
    auto link = std::make_unique<StreamLink>(fd, *m_poller, owner);
    const bool connected = result == 0;
    // Writability is how a connection attempt reports its outcome.
    link->watchWritable(!connected);
    if (link->failure())
        throw *link->failure();
    m_link = std::move(link);
    m_state = State::Connecting;
    if (connected)
        stand();
}

void TClientSocket::stand()
{
    m_state = State::Connected;
    m_backoff.linkOpened(ReconnectBackoff::Clock::now());
}

void TClientSocket::rejoin()
{
    // Nobody is told of an attempt that fails: the next one follows after a longer wait.
    m_rejoined = true;
    try {
        open();
    } catch (const std::exception &) {
        closeLink();
    }
}

int TClientSocket::SendBuf(const void *data, int count)
{
    if (m_state != State::Connected || count <= 0)
        return 0;
    // Bytes already wait for the socket: these go out behind them, when it can take more.
    const bool waiting = m_outbox.end() > m_sentPosition;
    m_outbox.append(static_cast<const char *>(data), std::size_t(count));
    if (waiting) {
        if (m_outbox.end() - m_sentPosition > kMaxBacklog) {
            closeLink();
            throw ESocketError::fromCall(ENOBUFS, "send");
        }
        return count;
    }
    flush();
    return count;
}

void TClientSocket::receiveRecords(const RecordSink &sink)
{
    if (m_state != State::Connected)
        return;
    m_link->receiveRecords(m_framer, kReadBudget, [this, &sink](const char *data, std::size_t size) {
        m_backoff.recordReceived();
        sink(data, size);
    });
}

void TClientSocket::pollEvents(quint32 events)
{
    if (m_link)
        handleEvents(events);
}

void TClientSocket::handleEvents(quint32 events)
{
    try {
        if (m_state == State::Connecting) {
            if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
                return;
            if (const int error = pendingError(m_link->fd())) {
                closeLink();
                throw ESocketError::asynchronous(error);
            }
            // This comes before any reading, as receiveRecords() does nothing unless Connected.
            // EPOLLOUT is then dropped because SendBuf() queues nothing during an attempt, so
            // there is nothing to flush.
            stand();
            m_link->watchWritable(false);
            events &= ~quint32(EPOLLOUT);
        }
        m_link->takeNotification(events);
        // Records that arrived before a failure are drawn before it is reported.
        if (m_link->failure() || (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) {
            if (OnRead)
                OnRead(*this);
            else
                receiveRecords([](const char *, std::size_t) {});
        }
        // OnRead may have closed the link, so m_link is tested anew before each use. The failure
        // is copied because closeLink() destroys the link that holds it.
        if (m_link && m_link->failure()) {
            const ESocketError failure = *m_link->failure();
            closeLink();
            throw failure;
        }
        if (m_link && m_link->ended()) {
            closeLink();
            return;
        }
        if (m_link && (events & EPOLLOUT))
            flush();
    } catch (const std::exception &failure) {
        if (m_link && !m_link->isOpen())
            closeLink();
        if (!m_rejoined)
            emit error(QString::fromUtf8(failure.what()));
    }
}

void TClientSocket::flush()
{
    while (m_sentPosition < m_outbox.end()) {
        const std::size_t n = m_link->sendNow(m_outbox.at(m_sentPosition), std::size_t(m_outbox.end() - m_sentPosition));
        if (n == 0)
            break;
        m_sentPosition += n;
    }
    // Positions restart at 0 with each link, so this holds once the link has taken a whole
    // record's bytes; 7 of its 8 do not count.
    if (m_sentPosition >= kRecordSize)
        m_backoff.recordSent();
    m_outbox.discardBefore(m_sentPosition);
    // A link that failed took everything: nothing waits.
    const quint64 waiting = m_outbox.end() - m_sentPosition;
    if (waiting > kMaxBacklog) {
        closeLink();
        throw ESocketError::fromCall(ENOBUFS, "send");
    }
    m_link->watchWritable(waiting > 0);
    if (m_link->failure()) {
        const ESocketError failure = *m_link->failure();
        closeLink();
        throw failure;
    }
}

void TClientSocket::closeLink(State next)
{
    // Tested before the state changes: an attempt that failed was never Connected, so it is not
    // told to the backoff as a lost link.
    if (m_state == State::Connected)
        m_backoff.linkLost(ReconnectBackoff::Clock::now());
    m_link.reset();
    m_outbox = RecordLog();
    m_sentPosition = 0;
    if (next == State::Inactive) {
        m_rejoinTimer.stop();
        m_rejoining = false;
    }
    // When the first open() throws before reaching Connecting, the state stays Inactive and does
    // not become Closed, though the timer still starts below.
    if (m_state != State::Inactive || next == State::Inactive)
        m_state = next;
    if (m_rejoining)
        m_rejoinTimer.start(m_backoff.nextDelay());
}
