#pragma once

#include "net/admission.h"
#include "net/socketpoller.h"
#include "web/flushqueue.h"
#include "web/metricstext.h"

#include <QByteArray>
#include <QTcpServer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <set>

class FilmRoute;
class HttpRequest;
class Room;
class WebConnection;
class WebParticipant;

// The relay's web port: the page that joins the room from a browser, the WebSocket it
// joins through, the room's picture and the relay's figures. A small HTTP/1.1 front and
// WebSocket framing of its own, so that every byte a client sends is seen and bounded
// before anything else reads it, and every byte kept for a client is counted.
//
// Each connection is owned from its accept to its answer by one WebConnection, which
// holds its Admission ticket; an upgraded one passes, descriptor, ticket and unread
// bytes, to its WebParticipant, which carries it on without Qt's socket and its buffers,
// watched in one epoll set for all of them, as the relay's TCP peers are.
// A request head has a deadline; a WebSocket is pinged and cut when it stops answering.
// Out of descriptors, accepting pauses for kAcceptPauseMs and tries again, so the port
// neither stops for good nor spins. Only requests that name the relay as it is reached
// are answered (Host, and Origin for a WebSocket), so that a page of another site, even
// one whose name was made to point here, cannot read or draw in the room.
class WebFront : public QTcpServer
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kDefaultHeadTimeout{10000};
    static constexpr std::chrono::milliseconds kDefaultPingInterval{30000};
    // How long an answered client may go on sending before it is dropped.
    static constexpr int kLingerMs = 2000;
    // How long accepting pauses when the process is out of descriptors.
    static constexpr int kAcceptPauseMs = 250;

    // admission, when given, must outlive the front; without it nobody is refused.
    explicit WebFront(Room &room, Admission *admission = nullptr, QObject *parent = nullptr);
    ~WebFront() override;

    // A site, besides the relay's own, whose pages may join ("http://host:port"); its
    // host is also a name the relay may be reached by.
    void setAllowedOrigin(const QByteArray &origin);
    // How long a client has to send its request head.
    void setHeadTimeout(std::chrono::milliseconds timeout) { m_headTimeout = timeout; }
    // How often a quiet WebSocket is pinged; zero never pings.
    void setPingInterval(std::chrono::milliseconds interval);

    // The room's records from its start, for /room.png; unset, there is no picture (404).
    std::function<QByteArray()> replayRecords;
    // The room's film, for /film.gif; unset, there is none (404).
    FilmRoute *film = nullptr;
    // How many TCP peers the room has, for /metrics.
    std::function<int()> tcpParticipants;
    // More figures for /metrics, such as the room's history, after the room's and the port's own.
    std::function<void(MetricsWriter &out)> moreMetrics;
    // A line for the relay's log; repeats are the writer's to summarise.
    std::function<void(const QString &line)> notice;

    int webParticipants() const { return int(m_participants.size()); }
    const WebCounters &counters() const { return m_counters; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void acceptFailed(QAbstractSocket::SocketError error);
    bool admitted(qintptr descriptor, Admission::Ticket *ticket);
    void readHead(WebConnection *socket);
    void answer(WebConnection *socket, const HttpRequest &request);
    bool hostAllowed(const WebConnection *socket, const QByteArray &host) const;
    bool originAllowed(const WebConnection *socket, const QByteArray &origin) const;
    QByteArray picture();
    void answerFilm(WebConnection *socket);
    void respond(WebConnection *socket, int status, const QByteArray &type, const QByteArray &body,
                 const QByteArray &moreHeaders = QByteArray());
    void refuse(WebConnection *socket, int status, const QByteArray &moreHeaders = QByteArray());
    void upgrade(WebConnection *socket, const HttpRequest &request);
    void dispatch();
    void keepAlive();
    void remove(WebParticipant *participant);
    void say(const QString &line);

    Room &m_room;
    Admission *m_admission;
    QByteArray m_page;
    QByteArray m_allowedOrigin;
    QByteArray m_allowedHost;
    std::chrono::milliseconds m_headTimeout = kDefaultHeadTimeout;
    std::chrono::milliseconds m_pingInterval = kDefaultPingInterval;
    // Declared before the participants they serve, which cancel their flushes and leave
    // the set as they go.
    FlushQueue m_flushes;
    SocketPoller m_poller;
    QTimer m_pinger;
    QTimer m_acceptPause;
    // The last picture served, and the room's position it shows.
    QByteArray m_picture;
    quint64 m_pictureAt = ~quint64(0);
    std::set<WebParticipant *> m_participants;
    WebCounters m_counters;
};
