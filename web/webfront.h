#pragma once

#include "metricstext.h"

#include <QByteArray>
#include <QPointer>
#include <QTcpServer>
#include <QWebSocketServer>

#include <functional>
#include <set>
#include <vector>

class HeldSocket;
class HttpRequest;
class Room;
class WebParticipant;

// The relay's web port: the page that joins the room from a browser, the WebSocket it
// joins through, the room's picture and the relay's figures. A small HTTP/1.1 front of
// its own, so that every request's head is seen and bounded before anything else reads
// it; QWebSocketServer then takes over a /ws upgrade that passed.
class WebFront : public QTcpServer
{
    Q_OBJECT
public:
    // How long a client has to send its request head.
    static constexpr int kHeadTimeoutMs = 10000;
    // How long an answered client may go on sending before it is dropped.
    static constexpr int kLingerMs = 2000;

    explicit WebFront(Room &room, QObject *parent = nullptr);
    ~WebFront() override;

    // A site, besides the relay's own, whose pages may join ("http://host:port").
    void setAllowedOrigin(const QByteArray &origin) { m_allowedOrigin = origin; }

    // The room's records from its start, for /room.png; unset, there is no picture (404).
    std::function<QByteArray()> replayRecords;
    // How many TCP peers the room has, for /metrics.
    std::function<int()> tcpParticipants;
    // More lines for /metrics in Prometheus' text format, such as the room's history.
    std::function<QByteArray()> moreMetrics;

    int webParticipants() const { return int(m_participants.size()); }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void readHead(HeldSocket *socket);
    void answer(HeldSocket *socket, const HttpRequest &request);
    bool originAllowed(const HttpRequest &request) const;
    void respond(HeldSocket *socket, int status, const QByteArray &type, const QByteArray &body,
                 const QByteArray &moreHeaders = QByteArray());
    void refuse(HeldSocket *socket, int status, const QByteArray &moreHeaders = QByteArray());
    void upgrade(HeldSocket *socket);
    void admit();
    void remove(WebParticipant *participant);

    Room &m_room;
    QWebSocketServer m_upgrader;
    QByteArray m_page;
    QByteArray m_allowedOrigin;
    // Sockets handed to m_upgrader, until they come back as WebSockets.
    std::vector<QPointer<HeldSocket>> m_upgrading;
    std::set<WebParticipant *> m_participants;
    WebCounters m_counters;
};
