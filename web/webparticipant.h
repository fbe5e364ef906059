#pragma once

#include "net/bytequeue.h"
#include "net/recordframer.h"
#include "net/room.h"
#include "web/keepalive.h"
#include "web/websocketframes.h"

#include <QByteArray>
#include <QObject>

class FlushQueue;
class QTcpSocket;

// A browser in the room: its WebSocket carries the same record bytes as a TCP peer's
// stream, in binary messages whose boundaries mean nothing. It owns its socket, framed
// by WebSocketReader and websocketframe, and everything it keeps is bounded:
// - out: at most kInFlight bytes queued in the socket before the room waits, as a TCP
//   send buffer would, so that its cursor in the room means what a TCP member's means;
//   records taken in one pass of the event loop go out as one message; a ping is
//   answered only once the socket has sent everything, and only the latest ping, so a
//   ping flood is answered as fast as the peer reads and costs one pong's bytes, and
//   after a pass that leaves a ping unanswered nothing more is read until its answer
//   has gone, so a flood from a peer that does not read stops in its TCP window;
// - in: kReadBuffer bytes in the socket and one chunk being read; data is handed to the
//   room as it arrives, as much per pass as the room allows, the rest waits in the
//   socket and TCP slows the sender.
class WebParticipant : public QObject, public RoomMember
{
    Q_OBJECT
public:
    static constexpr qint64 kInFlight = 64 * 1024;
    static constexpr quint64 kMaxMessage = 1024 * 1024;
    // What the socket may buffer of the browser's input while the room holds it.
    static constexpr qint64 kReadBuffer = 64 * 1024;
    // Read from the socket at a time, and at most in one pass of the event loop.
    static constexpr qint64 kReadChunk = 16 * 1024;
    static constexpr qint64 kReadPerPass = 64 * 1024;
    // Pings read in one pass, all answered by one pong.
    static constexpr int kPingsPerPass = 16;
    // How long a closed link's peer has to answer the close before it is dropped.
    static constexpr int kCloseGraceMs = 5000;

    enum class CutOff { TextMessage, MessageTooBig, ProtocolError, NoPong };

    // Takes socket, whose handshake has been answered and whose first frames may wait
    // unread in it, and joins room.
    // Its records go out at the end of each pass through flushes.
    WebParticipant(Room &room, QTcpSocket *socket, FlushQueue &flushes, KeepAlive::Clock::duration pingInterval,
                   QObject *parent = nullptr);
    ~WebParticipant() override;

    std::size_t write(const char *data, std::size_t size) override;
    void waitWritable(bool on) override;
    void resumeInput() override;
    void dismiss() override;
    std::size_t queued() const override;

    // Pings the peer, or cuts it when it left the last ping unanswered.
    void keepAlive(KeepAlive::Clock::time_point now);

signals:
    // It broke the rules and was closed; gone() follows.
    void cutOff(WebParticipant::CutOff reason);
    // Its link is closed; its owner deletes it, and it leaves the room then.
    void gone(WebParticipant *participant);

private:
    void scheduleRead();
    void readInput();
    void take(const QByteArray &data);
    void scheduleFlush();
    void flushOutput();
    void answerPing();
    void bytesWritten();
    void failed(quint16 code);
    void closeLink(quint16 code, const QByteArray &reason);
    void disconnected();

    Room &m_room;
    QTcpSocket *m_socket;
    FlushQueue &m_flushes;
    WebSocketReader m_reader{kMaxMessage};
    KeepAlive m_keepAlive;
    // Read but not yet parsed.
    ByteQueue m_unread;
    RecordFramer m_framer;
    // Records taken in this pass, sent as one message at its end.
    QByteArray m_outgoing;
    // The payload of the latest ping not yet answered.
    QByteArray m_ping;
    bool m_pingWaiting = false;
    bool m_readQueued = false;
    bool m_flushQueued = false;
    bool m_inputHeld = false;
    // Reading waits until the answer to a ping can go.
    bool m_pongHeld = false;
    bool m_roomWaiting = false;
    // A close has gone out; what comes now is read only to find the peer's close.
    bool m_closing = false;
    bool m_gone = false;
};
