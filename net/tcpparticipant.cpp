#include "net/tcpparticipant.h"

#include "net/socketpoller.h"

#include <sys/epoll.h>
#include <utility>

TcpParticipant::TcpParticipant(int fd, Room &room, SocketPoller &poller, Admission::Ticket ticket, bool resetOnCut)
    : m_connection(fd)
    , m_room(room)
    , m_poller(poller)
    , m_ticket(std::move(ticket))
    , m_resetOnCut(resetOnCut)
{
    m_poller.watch(fd, this, true, false);
    try {
        m_room.join(*this);
    } catch (...) {
        // The descriptor closes with the connection; left in the poller's set, its number
        // would be taken for a watched one when the next socket gets it.
        m_poller.forget(fd);
        throw;
    }
}

TcpParticipant::~TcpParticipant()
{
    m_room.leave(*this);
    m_poller.forget(fd());
}

std::optional<ESocketError> TcpParticipant::failure() const
{
    return m_connection.failure() ? m_connection.failure() : m_watchFailure;
}

bool TcpParticipant::takeNotification(quint32 events)
{
    m_connection.takeNotification(events);
    // Records that arrived before a failure are relayed before it is reported.
    return wantsInput() && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR));
}

void TcpParticipant::relay()
{
    const std::size_t allowance = m_room.inputAllowance(*this);
    if (allowance == 0) {
        // The room holds its senders back; TCP slows this one until it lets go.
        watch();
        return;
    }
    m_connection.receiveRecords(allowance, [this](const char *data, std::size_t size) {
        m_room.publish(data, size, this);
    });
}

void TcpParticipant::settle(quint32 events)
{
    // Writing that has stopped for good must not keep the room waiting either.
    if (isOpen() && ((events & EPOLLOUT) || (waitingWritable() && m_connection.writeShut())))
        m_room.writable(*this);
    if (isOpen() && m_connection.peerClosed()) {
        if (m_connection.failure()) {
            close(Parting::InOrder);
            return;
        }
        if (!m_finishing) {
            // A peer that only stopped sending still gets everything up to its last record.
            m_finishing = true;
            m_room.finish(*this);
        }
    }
    watch();
}

void TcpParticipant::watch()
{
    if (!isOpen())
        return;
    const bool reading = wantsInput();
    const bool writing = wantsWrite();
    try {
        // Errors and hang-ups are reported whatever a socket is watched for: one whose
        // peer has gone and that waits for nothing leaves the set.
        if (!reading && !writing && m_connection.hungUp())
            m_poller.forget(fd());
        else
            m_poller.watch(fd(), this, reading, writing);
    } catch (const ESocketError &failure) {
        m_watchFailure = failure;
        close(Parting::InOrder);
    }
}

std::size_t TcpParticipant::write(const char *data, std::size_t size)
{
    return m_connection.send(data, size);
}

void TcpParticipant::waitWritable(bool)
{
    watch();
}

void TcpParticipant::resumeInput()
{
    watch();
}

void TcpParticipant::dismiss()
{
    close(Parting::InOrder);
}

void TcpParticipant::cutOff()
{
    close(m_resetOnCut ? Parting::Reset : Parting::InOrder);
}

void TcpParticipant::close(Parting parting)
{
    if (!isOpen())
        return;
    m_poller.forget(fd());
    if (parting == Parting::Reset)
        m_connection.abort();
    else
        m_connection.close();
    m_ticket = {};
    emit closed(this);
}
