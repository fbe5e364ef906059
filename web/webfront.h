#pragma once

#include "net/admission.h"
#include "net/peerruletable.h"
#include "net/socketpoller.h"
#include "web/accessroutes.h"
#include "web/flushqueue.h"
#include "web/hostpolicy.h"
#include "web/metricsroute.h"
#include "web/metricstext.h"
#include "web/roomroutes.h"
#include "web/router.h"
#include "web/webdefaults.h"
#include "web/webreplies.h"
#include "web/webrooms.h"

#include <QByteArray>
#include <QTcpServer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <set>

class FilmRoute;
class HttpRequest;
class Room;
class RoomDirectory;
class WebConnection;
class WebParticipant;
struct WebPeer;

// The relay's web port: the page that joins the room from a browser, the WebSocket it
// joins through, the room's picture and the relay's figures; the default room at /,
// and, given a RoomDirectory, every named room at /r/NAME (WebRooms). A small HTTP/1.1 front and
// WebSocket framing of its own, so that every byte a client sends is seen and bounded
// before anything else reads it, and every byte kept for a client is counted.
//
// Each connection is owned from its accept to its answer by one WebConnection, which
// holds its Admission ticket; its head is read here, checked against the HostPolicy,
// and handed to the Router, whose table (in the constructor) names every path served:
// a room's page, picture, film and timeline are RoomRoutes', /role and /clear
// AccessRoutes', /metrics MetricsRoute's, and every answer goes out through WebReplies.
// An upgraded one passes, descriptor, ticket and unread bytes, to its WebParticipant,
// which carries it on without Qt's socket and its buffers, on a StreamLink watched by
// the thread's SocketPoller, the one poll loop the relay's TCP peers are watched by too.
// A request head has a deadline; a WebSocket is pinged and cut when it stops answering.
// Out of descriptors, accepting pauses for kAcceptPauseMs and tries again, so the port
// neither stops for good nor spins. Over the participants' limits, a connection takes a
// place in the operator's reserve (kOperatorReserve) until its request shows whose it
// is: the operator's routes (/metrics) are answered, uncounted by the limits; the
// participants' are admitted then if a place is free, and refused with 503 if not, so
// that the operator still sees the relay when its participants fill it.
//
// A viewer's key (AccessRoutes) seats its WebSocket muted: its records read and dropped.
// A peer on the deny list of the local address it reached (PeerRuleTable, the same lookup
// as the TCP port's) is reset at accept, before a byte of it is read. The draw-from lists
// are the TCP port's alone: a page draws by its key.
class WebFront : public QTcpServer
{
    Q_OBJECT
public:
    // How long accepting pauses when the process is out of descriptors.
    static constexpr int kAcceptPauseMs = 250;
    // Connections the operator's routes may hold beyond the participants' limit: a
    // scraper or two and someone looking.
    static constexpr int kOperatorReserve = 4;

    // admission, when given, must outlive the front; without it nobody is refused.
    explicit WebFront(Room &room, Admission *admission = nullptr, QObject *parent = nullptr);
    ~WebFront() override;

    // A site, besides the relay's own, whose pages may join ("http://host:port"); its
    // host is also a name the relay may be reached by.
    void setAllowedOrigin(const QByteArray &origin) { m_hosts.setAllowedOrigin(origin); }
    // How long a client has to send its request head.
    void setHeadTimeout(std::chrono::milliseconds timeout) { m_headTimeout = timeout; }
    // How often a quiet WebSocket is pinged; zero never pings.
    void setPingInterval(std::chrono::milliseconds interval);
    // Where /r/NAME finds its room; must outlive the front. Without it only the default
    // room is served, at / and /r/default.
    void setRooms(RoomDirectory *rooms) { m_rooms.setDirectory(rooms); }
    // The rooms' keys and the default role; without them everyone has the default role, draw.
    void setAccessKeys(AccessKeys keys) { m_access.setKeys(std::move(keys)); }
    // nullptr, the default: every address is taken. Must outlive the front.
    void setPeerRules(const PeerRuleTable *rules) { m_peerRules = rules; }

    // The default room's records from its start, for /room.png; unset, there is no
    // picture (404). A named room's come from its directory.
    std::function<QByteArray()> replayRecords;
    // The default room's film, for /film.gif; unset, there is none (404).
    FilmRoute *film = nullptr;
    // The room's records with their times (RoomTimeline), for /timeline, made the way
    // the film is; unset, there is none (404).
    FilmRoute *timeline = nullptr;
    // How many TCP peers the room has, for /metrics.
    std::function<int()> tcpParticipants;
    // More figures for /metrics, such as the room's history, after the room's and the port's own.
    std::function<void(MetricsWriter &out)> moreMetrics;
    // Starts the room called room (AccessKeys::kDefaultRoom for the default room) afresh,
    // for a moderator's POST; false when there is no such room (404). Unset: 404.
    std::function<bool(QByteArrayView room)> clearRoom;
    // A line for the relay's log; repeats are the writer's to summarise.
    std::function<void(const QString &line)> notice;

    // A connection accepted elsewhere (by TlsFront, over TLS), as if this front had
    // accepted it: descriptor is connected, and closed by the front.
    void takeConnection(qintptr descriptor, const WebPeer &peer);
    // Whether peer's address is denied (PeerRules); a denial is counted and said.
    bool denies(const WebPeer &peer);

    int webParticipants() const { return int(m_participants.size()); }
    const WebCounters &counters() const { return m_counters; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void acceptFailed(QAbstractSocket::SocketError error);
    bool admitted(const WebPeer &peer, Admission::Ticket *ticket, bool *inReserve);
    void readHead(WebConnection *socket);
    void answer(WebConnection *socket, const HttpRequest &request);
    bool admittedFromReserve(WebConnection *socket);

    // The front's own route: the WebSocket it hands over.
    void upgrade(const Router::Exchange &exchange);
    bool handshakeRefused(WebConnection *socket, const HttpRequest &request);
    void keepAlive();
    void remove(WebParticipant *participant);
    void say(const QString &line);

    Room &m_room;
    Admission *m_admission;
    // Destroyed after the connections that hold its places (see the destructor).
    Admission m_operatorReserve{Admission::kUnlimited, kOperatorReserve};
    HostPolicy m_hosts;
    const PeerRuleTable *m_peerRules = nullptr;
    Router m_router;
    std::chrono::milliseconds m_headTimeout = kDefaultWebHeadTimeout;
    std::chrono::milliseconds m_pingInterval = kDefaultWebPingInterval;
    // Declared before the participants they serve, which cancel their flushes and leave
    // the set as they go.
    FlushQueue m_flushes;
    std::shared_ptr<SocketPoller> m_poller = SocketPoller::forThisThread();
    WebRooms m_rooms{m_room};
    QTimer m_pinger;
    QTimer m_acceptPause;
    std::set<WebParticipant *> m_participants;
    WebCounters m_counters;
    WebReplies m_replies{*this, m_counters};
    RoomRoutes m_roomRoutes{m_rooms, m_replies, {replayRecords, film, timeline}};
    AccessRoutes m_access{m_replies, m_counters, clearRoom};
    MetricsRoute m_metrics{m_replies, {m_room, m_counters, tcpParticipants, moreMetrics}};
};
