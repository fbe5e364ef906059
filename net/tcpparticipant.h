#pragma once

#include "net/admission.h"
#include "net/connection.h"
#include "net/room.h"

#include <QObject>

#include <optional>

class SocketPoller;

// A TCP peer in a room: the Connection it owns, and what the room asks of it. Relaying
// is its own: it hands the whole records its peer sends to the room, as far as the room
// allows, and the room sends them on to every member in one order, this one's own peer
// included. What the room asks (wait until more can be taken, take input again, go, be
// cut off) becomes what its socket is watched for in the poller, or its close.
//
// It closes once, and says so through closed(), with what its peer sent before a failure
// read first; its owner reports the failure and deletes it in a later pass of the event
// loop, and it leaves the room then. Costs the Connection, a QObject and a seat in the
// room; what waits for its peer is kept once, in the room's log.
class TcpParticipant : public QObject, public RoomMember
{
    Q_OBJECT
public:
    // Joins room, watched by poller for its input. ticket holds its place among the
    // relay's limits until it closes. resetOnCut: cut off by the room for not reading,
    // it is reset, so that what waits for it is dropped at once instead of being held by
    // the system until its peer reads, which it may never do.
    TcpParticipant(int fd, Room &room, SocketPoller &poller, Admission::Ticket ticket, bool resetOnCut);
    ~TcpParticipant() override;

    int fd() const { return m_connection.fd(); }
    bool isOpen() const { return m_connection.isOpen(); }
    // The transport, for a handler that reads its peer's records itself instead of
    // relaying them.
    Connection &connection() { return m_connection; }
    // The first failure: the connection's, or the poller's refusal to watch it.
    std::optional<ESocketError> failure() const;

    // Takes in what a notification says; true when it brought input to read now.
    bool takeNotification(quint32 events);
    // Hands every whole record that has arrived, as far as the room allows, to the room.
    void relay();
    // Once a notification's input has been read: writes what waits when the socket can
    // take it, sees out a peer that has ended, and watches for what it waits for now.
    void settle(quint32 events);
    // The room has bytes waiting for it that its socket may yet take.
    bool wantsWrite() const { return waitingWritable() && !m_connection.writeShut() && isOpen(); }

    std::size_t write(const char *data, std::size_t size) override;
    void waitWritable(bool on) override;
    void resumeInput() override;
    void dismiss() override;
    void cutOff() override;
    std::size_t queued() const override { return m_connection.queued(); }
    // A write is one send on its own socket, and the connection's state is its own.
    bool writesOnAnyThread() const override { return true; }

    // The room it joined.
    Room &room() const { return m_room; }

signals:
    void closed(TcpParticipant *participant);


private:
    bool wantsInput() const { return !m_connection.peerClosed() && !inputHeld() && isOpen(); }
    void watch();
    enum class Parting { InOrder, Reset };
    void close(Parting parting);

    Connection m_connection;
    Room &m_room;
    SocketPoller &m_poller;
    Admission::Ticket m_ticket;
    std::optional<ESocketError> m_watchFailure;
    bool m_resetOnCut;
    // Its peer sent its last record in order; the room is seeing it out.
    bool m_finishing = false;
};
