#include "net/tcpparticipant.h"

#include <sys/epoll.h>
#include <utility>

TcpParticipant::TcpParticipant(int fd, Room &room, SocketPoller &poller, Admission::Ticket ticket, bool resetOnCut)
    : m_link(fd, poller, *this)
    , m_room(room)
    , m_ticket(std::move(ticket))
    , m_resetOnCut(resetOnCut)
{
    if (m_link.failure())
        throw *m_link.failure();
    m_room.join(*this);
}

TcpParticipant::~TcpParticipant()
{
    m_room.leave(*this);
}

void TcpParticipant::pollEvents(quint32 events)
{
    // A participant closed earlier in this pass still exists until its owner deletes it.
    if (!isOpen())
        return;
    m_link.takeNotification(events);
    // Records that arrived before a failure are relayed before it is reported.
    if (wantsInput() && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        if (onReadable)
            onReadable(*this);
        else
            relay();
    }
    settle(events);
}

void TcpParticipant::relay()
{
    const std::size_t allowance = m_room.inputAllowance(*this);
    if (allowance == 0) {
        // The room holds its senders back; TCP slows this one until it lets go.
        watch();
        return;
    }
    receiveRecords(allowance, [this](const char *data, std::size_t size) { m_room.publish(data, size, this); });
}

void TcpParticipant::receiveRecords(std::size_t budget, const RecordSink &sink)
{
    m_link.receiveRecords(m_framer, budget, sink);
}

void TcpParticipant::settle(quint32 events)
{
    // Writing that has stopped for good must not keep the room waiting either.
    if (isOpen() && ((events & EPOLLOUT) || (waitingWritable() && m_link.writeShut())))
        m_room.writable(*this);
    if (isOpen() && m_link.ended()) {
        if (m_link.failure()) {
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
    m_link.watchFor(wantsInput(), waitingWritable());
    // A link that cannot be watched any more would never be heard of again.
    if (m_link.failure() && m_link.ended())
        close(Parting::InOrder);
}

std::size_t TcpParticipant::write(const char *data, std::size_t size)
{
    return m_link.sendNow(data, size);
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
    if (parting == Parting::Reset)
        m_link.abort();
    else
        m_link.close();
    m_ticket = {};
    emit closed(this);
}
