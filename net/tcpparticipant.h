#pragma once

#include "net/admission.h"
#include "net/recordframer.h"
#include "net/room.h"
#include "net/socketpoller.h"
#include "net/streamlink.h"

#include <QObject>

#include <functional>
#include <optional>

// A TCP peer in a room: the StreamLink it owns, and what the room asks of it. Relaying
// is its own: it hands the whole records its peer sends to the room, as far as the room
// allows, and the room sends them on to every member in one order, this one's own peer
// included. What the room asks (wait until more can be taken, take input again, go, be
// cut off) becomes what its link waits for, or its close.
//
// It closes once, and says so through closed(), with what its peer sent before a failure
// read first; its owner reports the failure and deletes it in a later pass of the event
// loop, and it leaves the room then. Costs the link, a QObject and a seat in the room;
// what waits for its peer is kept once, in the room's log.
class TcpParticipant : public QObject, public RoomMember, public SocketPoller::Handler
{
    Q_OBJECT
public:
    // Joins room, watched by poller. ticket holds its place among the relay's limits
    // until it closes. resetOnCut: cut off by the room for not reading, it is reset, so
    // that what waits for it is dropped at once instead of being held by the system
    // until its peer reads, which it may never do. Throws ESocketError when it cannot be
    // watched.
    TcpParticipant(int fd, Room &room, SocketPoller &poller, Admission::Ticket ticket, bool resetOnCut);
    ~TcpParticipant() override;

    int fd() const { return m_link.fd(); }
    bool isOpen() const { return m_link.isOpen(); }
    // The first failure of its link.
    std::optional<ESocketError> failure() const { return m_link.failure(); }

    // Handles its read notifications in place of relay(), such as a handler that reads
    // its peer's records itself; it catches its own failures.
    std::function<void(TcpParticipant &participant)> onReadable;
    // Hands every whole record that has arrived, as far as the room allows, to the room.
    void relay();
    // Hands the whole records among the next budget bytes to sink instead.
    void receiveRecords(std::size_t budget, const RecordSink &sink);

    // The room has bytes waiting for it that its socket may yet take.
    bool wantsWrite() const { return waitingWritable() && !m_link.writeShut() && isOpen(); }

    void pollEvents(quint32 events) override;
    Room *inputRoom() const override { return &m_room; }

    std::size_t write(const char *data, std::size_t size) override;
    void waitWritable(bool on) override;
    void resumeInput() override;
    void dismiss() override;
    void cutOff() override;
    std::size_t queued() const override { return m_link.unsent(); }
    // A write is one send on its own socket, and the link's state is its own.
    bool writesOnAnyThread() const override { return true; }

    // The room it joined.
    Room &room() const { return m_room; }

signals:
    void closed(TcpParticipant *participant);


private:
    bool wantsInput() const { return !m_link.ended() && !inputHeld(); }
    // Once a notification's input has been read: lets the room write when the socket
    // can take more, sees out a peer that has ended, and watches for what it waits for.
    void settle(quint32 events);
    void watch();
    enum class Parting { InOrder, Reset };
    void close(Parting parting);

    StreamLink m_link;
    RecordFramer m_framer;
    Room &m_room;
    Admission::Ticket m_ticket;
    bool m_resetOnCut;
    // Its peer sent its last record in order; the room is seeing it out.
    bool m_finishing = false;
};
