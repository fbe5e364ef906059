#pragma once

#include "net/admission.h"
#include "net/bytequeue.h"
#include "net/recordframer.h"
#include "net/room.h"
#include "net/socketpoller.h"
#include "net/streamlink.h"
#include "web/keepalive.h"
#include "web/upgradehandover.h"
#include "web/websocketframes.h"
#include "web/websocketoutbox.h"

#include <QByteArray>
#include <QObject>

class FlushQueue;
class QTimer;

// A browser in the room: its WebSocket carries the same record bytes as a TCP peer's
// stream, in binary messages whose boundaries mean nothing. It owns its link, framed by
// WebSocketReader and websocketframe, and everything it keeps is bounded:
// - out: at most kInFlight bytes waiting in the link before the room waits, as a TCP
//   send buffer would, so that its cursor in the room means what a TCP member's means;
//   records taken while the link sends one message go out as the next (see
//   WebSocketOutbox), so that the link holds one message and the system at most
//   kParticipantUnsentLimit beyond what the peer's window lets out; the pings read in one pass
//   are answered by one pong, to the latest, and the room's head count (HeadCount) is
//   told in a text message, {"participants":N}, the latest only: both go out between
//   two messages, behind one message and the system's share, never behind the room;
// - in: one chunk being read; data is handed to the room as it arrives, as much per
//   pass as the room allows, the rest waits in the system and TCP slows the sender.
//   A pong that waits holds nothing back: a peer that pings is read like any other.
// Idle, it keeps no buffer: whatever was read or waited to be sent is given back once
// it is used, so that a quiet browser costs about a kilobyte, its seat in the room
// included.
class WebParticipant : public QObject, public RoomMember, public SocketPoller::Handler
{
    Q_OBJECT
public:
    static constexpr qint64 kInFlight = 64 * 1024;
    static constexpr quint64 kMaxMessage = 1024 * 1024;
    // Read from the link at a time, and at most in one pass of the event loop.
    static constexpr qint64 kReadChunk = 16 * 1024;
    static constexpr qint64 kReadPerPass = 64 * 1024;
    // Pings read in one pass, all answered by one pong.
    static constexpr int kPingsPerPass = 16;
    // How long a closed link's peer has to answer the close before it is dropped.
    static constexpr int kCloseGraceMs = 5000;

    enum class CutOff { TextMessage, MessageTooBig, ProtocolError, NoPong };

    // Takes the connection, watched by poller, and joins room. Its records go out as the
    // room writes them while the link is idle, else once it has sent what waits; the end
    // of each pass of the event loop (flushes) sends what is left and tells the room.
    WebParticipant(Room &room, UpgradeHandover handover, SocketPoller &poller, FlushQueue &flushes,
                   KeepAlive::Clock::duration pingInterval, QObject *parent = nullptr);
    ~WebParticipant() override;

    std::size_t write(const char *data, std::size_t size) override;
    void waitWritable(bool on) override;
    void resumeInput() override;
    void dismiss() override;
    std::size_t queued() const override;

    // Tells the peer how many are in the room, unless it knows.
    void tellMembers(std::size_t members);
    // Pings the peer, or cuts it when it left the last ping unanswered.
    void keepAlive(KeepAlive::Clock::time_point now);
    // Takes what a notification of its poller says of the link.
    void pollEvents(quint32 events) override;
    Room *inputRoom() const override { return &m_room; }

signals:
    // It broke the rules and was closed; gone() follows.
    void closedFor(WebParticipant::CutOff reason);
    // Its link is closed; its owner deletes it, and it leaves the room then.
    void gone(WebParticipant *participant);

private:
    // What one pass of reading may still take, and what it took.
    struct ReadPass
    {
        // Data bytes the room takes in this pass.
        qsizetype allowance;
        qint64 bytes = 0;
        int pings = 0;
    };

    void scheduleRead();
    // One pass: frames are read until the room's share, the pass's bytes or its pings
    // are used, or the link has nothing more or ends.
    void readInput();
    // The room's share for this pass; false when it holds this participant now.
    bool takeAllowance(qsizetype *allowance);
    // Reads up to one frame's event and acts on it; false ends the pass.
    bool readStep(ReadPass &pass);
    bool receiveMore(ReadPass &pass);
    void endPass(const ReadPass &pass);
    // Once the reader is finished: drops what still arrives.
    void dropUnread();
    void take(const QByteArray &data);
    void scheduleFlush();
    void flushOutput();
    // Hands the link what waits here, once it has sent everything before: the pong, the
    // head count, then the records.
    void sendQueued();
    void send(const QByteArray &frame);
    void bytesWritten();
    // Bytes of records and frames that wait to go out, not yet in the system.
    qint64 held() const { return qint64(m_link.waiting()) + m_outbox.records(); }
    bool wantsInput() const;
    void settle();
    void failed(quint16 code);
    void closeLink(quint16 code, const QByteArray &reason);
    void endAfterGrace();
    void disconnected();

    Room &m_room;
    Admission::Ticket m_ticket;
    StreamLink m_link;
    FlushQueue &m_flushes;
    WebSocketReader m_reader{kMaxMessage};
    KeepAlive m_keepAlive;
    // Read but not yet parsed.
    ByteQueue m_unread;
    RecordFramer m_framer;
    WebSocketOutbox m_outbox;
    bool m_readQueued = false;
    bool m_flushQueued = false;
    bool m_roomWaiting = false;
    // A close has gone out; what comes now is read only to find the peer's close.
    bool m_closing = false;
    bool m_gone = false;
    // Made once closing: a link that is never closed in order is reset then.
    QTimer *m_grace = nullptr;
};
