#pragma once

#include "room.h"

#include <QByteArray>
#include <QObject>
#include <QWebSocketProtocol>

class HeldSocket;
class QWebSocket;

// A browser in the room: its WebSocket carries the same record bytes as a TCP peer's
// stream, in binary messages whose boundaries mean nothing. It takes the room's log as
// fast as the browser reads, with at most kInFlight bytes queued in the WebSocket, so
// that its cursor in the room means what a TCP member's means.
class WebParticipant : public QObject, public RoomMember
{
    Q_OBJECT
public:
    // Bytes queued in the WebSocket before the room waits, as a TCP send buffer would.
    static constexpr qint64 kInFlight = 64 * 1024;
    static constexpr quint64 kMaxMessage = 1024 * 1024;
    // What the carrier may buffer of the browser's input while the room holds it. Qt reads
    // a frame only once all of it is buffered, so the buffer holds the largest frame
    // allowed and its longest header (2 bytes, an 8-byte length and a 4-byte mask).
    static constexpr qint64 kReadBuffer = qint64(kMaxMessage) + 14;
    // How long a dismissed browser has to answer the close before it is dropped.
    static constexpr int kCloseGraceMs = 5000;

    enum class CutOff { TextMessage, MessageTooBig };

    // Takes socket, upgraded from carrier, and joins room.
    WebParticipant(Room &room, QWebSocket *socket, HeldSocket *carrier, QObject *parent = nullptr);
    ~WebParticipant() override;

    std::size_t write(const char *data, std::size_t size) override;
    void waitWritable(bool on) override;
    void resumeInput() override;
    void dismiss() override;

signals:
    // It broke the rules and was closed; gone() follows.
    void cutOff(WebParticipant::CutOff reason);
    // Its link is closed; its owner deletes it, and it leaves the room then.
    void gone(WebParticipant *participant);

private:
    void take(const QByteArray &message);
    void schedulePublish();
    void publishInput();
    void bytesWritten();
    void refuse(QWebSocketProtocol::CloseCode code, const QString &reason, CutOff cutOff);
    void closeLink(QWebSocketProtocol::CloseCode code, const QString &reason);
    void disconnected();

    Room &m_room;
    QWebSocket *m_socket;
    HeldSocket *m_carrier;
    // Received bytes not yet published, from m_inputStart on, a partial record at the end.
    QByteArray m_input;
    qsizetype m_inputStart = 0;
    bool m_publishQueued = false;
    bool m_roomWaiting = false;
    bool m_closing = false;
};
