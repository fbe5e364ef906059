#include "web/webfront.h"

#include "net/socketio.h"
#include "web/httprequest.h"
#include "web/webconnection.h"
#include "web/webparticipant.h"
#include "web/websocketframes.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What a newcomer over every limit is told, without a word of its request read.
const QByteArray kBusyAnswer = QByteArrayLiteral(
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
const QByteArray kWebSocketVersion = QByteArrayLiteral("13");
constexpr qsizetype kWebSocketKeySize = 16;

} // namespace

WebFront::WebFront(Room &room, Admission *admission, QObject *parent)
    : QTcpServer(parent)
    , m_room(room)
    , m_admission(admission)
{
    // Every path the web port serves. A new one is a line here, and its lines in the
    // README, the manual page and --help.
    using Access = Router::Access;
    const Router::Route routes[] = {
        {"GET", "/", Access::Participant,
         [this](const Router::Exchange &exchange) { m_roomRoutes.servePage(exchange); }},
        {"GET", "/ws", Access::Participant, [this](const Router::Exchange &exchange) { upgrade(exchange); }},
        {"GET", "/room.png", Access::Participant,
         [this](const Router::Exchange &exchange) { m_roomRoutes.servePicture(exchange); }},
        {"GET", "/film.gif", Access::Participant,
         [this](const Router::Exchange &exchange) { m_roomRoutes.serveFilm(exchange); }},
        {"GET", "/timeline", Access::Participant,
         [this](const Router::Exchange &exchange) { m_roomRoutes.serveTimeline(exchange); }},
        {"GET", "/r/{room}", Access::Participant,
         [this](const Router::Exchange &exchange) { m_roomRoutes.servePage(exchange); }},
        {"GET", "/r/{room}/", Access::Participant,
         [this](const Router::Exchange &exchange) { m_roomRoutes.redirectToRoom(exchange); }},
        {"GET", "/r/{room}/ws", Access::Participant, [this](const Router::Exchange &exchange) { upgrade(exchange); }},
        {"GET", "/r/{room}/room.png", Access::Participant,
         [this](const Router::Exchange &exchange) { m_roomRoutes.servePicture(exchange); }},
        {"GET", "/r/{room}/film.gif", Access::Participant,
         [this](const Router::Exchange &exchange) { m_roomRoutes.serveFilm(exchange); }},
        {"GET", "/r/{room}/timeline", Access::Participant,
         [this](const Router::Exchange &exchange) { m_roomRoutes.serveTimeline(exchange); }},
        {"GET", "/metrics", Access::Operator,
         [this](const Router::Exchange &exchange) {
             m_metrics.serve(exchange, findChildren<WebConnection *>(Qt::FindDirectChildrenOnly), webParticipants());
         }},
        {"GET", "/role", Access::Participant,
         [this](const Router::Exchange &exchange) { m_access.serveRole(exchange); }},
        {"GET", "/r/{room}/role", Access::Participant,
         [this](const Router::Exchange &exchange) { m_access.serveRole(exchange); }},
        {"POST", "/clear", Access::Participant,
         [this](const Router::Exchange &exchange) { m_access.serveClear(exchange); }},
        {"POST", "/r/{room}/clear", Access::Participant,
         [this](const Router::Exchange &exchange) { m_access.serveClear(exchange); }},
    };
    m_rooms.notice = [this](const QString &line) { say(line); };
    for (const Router::Route &route : routes)
        m_router.add(route);

    // A room's browsers may all join at once, as when everyone reloads.
    setListenBacklogSize(SOMAXCONN);
    connect(this, &QTcpServer::acceptError, this, &WebFront::acceptFailed);
    m_acceptPause.setSingleShot(true);
    connect(&m_acceptPause, &QTimer::timeout, this, &QTcpServer::resumeAccepting);
    connect(&m_pinger, &QTimer::timeout, this, &WebFront::keepAlive);
    setPingInterval(kDefaultWebPingInterval);
}

WebFront::~WebFront()
{
    // Participants leave the room while it still exists, and the flushes while they
    // exist: those already gone and waiting for deletion too. Connections give their
    // places back while the operator's reserve exists.
    qDeleteAll(findChildren<WebParticipant *>(Qt::FindDirectChildrenOnly));
    qDeleteAll(findChildren<WebConnection *>(Qt::FindDirectChildrenOnly));
}

void WebFront::setPingInterval(std::chrono::milliseconds interval)
{
    m_pingInterval = interval;
    m_pinger.stop();
    // Each participant is looked at twice an interval: a ping goes out at most half an
    // interval late, and a dead peer is cut within two intervals.
    if (interval.count() > 0)
        m_pinger.start(std::max<std::chrono::milliseconds>(interval / 2, std::chrono::milliseconds(1)));
}

void WebFront::acceptFailed(QAbstractSocket::SocketError error)
{
    // QTcpServer has paused on this error, for good unless it is resumed. Out of
    // descriptors, the connection waits in the backlog until some are free: look again
    // a little later, not in a loop.
    if (error != QAbstractSocket::SocketResourceError) {
        say(QStringLiteral("web port: cannot accept a connection: %1").arg(errorString()));
    } else {
        ++m_counters.acceptPauses;
        say(QStringLiteral("web port: out of file descriptors, accepting paused"));
    }
    pauseAccepting();
    m_acceptPause.start(kAcceptPauseMs);
}

bool WebFront::admitted(const WebPeer &peer, Admission::Ticket *ticket, bool *inReserve)
{
    *inReserve = false;
    if (!m_admission)
        return true;
    const Admission::Address &address = peer.address;
    if (m_admission->refusal(address) == Admission::Refusal::None) {
        *ticket = m_admission->admit(address);
        return true;
    }
    // Whose it is shows in its request: the reserve holds it until then.
    *ticket = m_operatorReserve.admit(address);
    *inReserve = true;
    if (*ticket)
        return true;
    // Counted by the limit it met, and apart for the reserve.
    (void)m_admission->admit(address);
    ++m_counters.refusedOperatorReserve;
    say(QStringLiteral("web port: refused a connection: too many connections, the operator's reserve included"));
    return false;
}

bool WebFront::denies(const WebPeer &peer)
{
    if (!m_peerRules || !m_peerRules->at(peer.reached.local.toIPv4Address()).denies(peer.address))
        return false;
    ++m_counters.refusedDenied;
    say(QStringLiteral("web port: refused a connection: its address is denied (--deny)"));
    return true;
}

void WebFront::incomingConnection(qintptr descriptor)
{
    takeConnection(descriptor, WebPeer::ofSocket(descriptor, serverAddress()));
}

void WebFront::takeConnection(qintptr descriptor, const WebPeer &peer)
{
    if (denies(peer)) {
        // Nothing was sent on it: a reset leaves nothing behind in the system.
        resetSocket(int(descriptor));
        return;
    }
    Admission::Ticket ticket;
    bool inReserve = false;
    if (!admitted(peer, &ticket, &inReserve)) {
        (void)::send(int(descriptor), kBusyAnswer.constData(), std::size_t(kBusyAnswer.size()),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
        ::close(int(descriptor));
        return;
    }
    auto *socket = new WebConnection(peer, this);
    socket->setPlace(std::move(ticket), inReserve);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(int(descriptor));
        return;
    }
    // Qt stops reading once a head's worth waits unparsed: nobody makes it buffer more.
    socket->setReadBufferSize(HttpRequest::kMaxHead);
    connect(socket, &WebConnection::headTimedOut, this, [this, socket] { m_replies.refuse(socket, 408); });
    socket->startHeadDeadline(m_headTimeout);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readHead(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

void WebFront::readHead(WebConnection *socket)
{
    // Peeked, not read: an upgrade passes on what follows the head unread.
    HttpRequest request;
    switch (request.parse(socket->peek(HttpRequest::kMaxHead))) {
    case HttpRequest::Parse::Incomplete:
        return;
    case HttpRequest::Parse::TooLarge:
        m_replies.refuse(socket, 431);
        return;
    case HttpRequest::Parse::Malformed:
        m_replies.refuse(socket, 400);
        return;
    case HttpRequest::Parse::Complete:
        answer(socket, request);
        return;
    }
}

void WebFront::answer(WebConnection *socket, const HttpRequest &request)
{
    const QByteArray host = request.header("Host");
    if (host.isEmpty()) {
        m_replies.refuse(socket, 400);
        return;
    }
    if (!m_hosts.hostAllowed(host, socket->peer().reached)) {
        m_replies.refuse(socket, 421);
        return;
    }
    const Router::Match match = m_router.match(request.method(), request.path());
    if (!match.route) {
        m_replies.refuse(socket, match.status, match.allow.isEmpty() ? QByteArray() : "Allow: " + match.allow + "\r\n");
        return;
    }
    if (socket->inReserve() && match.route->access != Router::Access::Operator && !admittedFromReserve(socket)) {
        m_replies.refuse(socket, 503);
        return;
    }
    match.route->handler({socket, request, match.room});
}

bool WebFront::admittedFromReserve(WebConnection *socket)
{
    // A participant's place may have come free while its head was read.
    Admission::Refusal why = Admission::Refusal::None;
    Admission::Ticket ticket = m_admission->admit(socket->peer().address, &why);
    if (ticket) {
        socket->setPlace(std::move(ticket), false);
        return true;
    }
    if (why == Admission::Refusal::PerAddress) {
        ++m_counters.refusedPerAddress;
        say(QStringLiteral("web port: refused a connection: too many from one address"));
    } else {
        ++m_counters.refusedTotal;
        say(QStringLiteral("web port: refused a connection: too many connections"));
    }
    return false;
}

bool WebFront::handshakeRefused(WebConnection *socket, const HttpRequest &request)
{
    if (!request.listHas("Upgrade", "websocket")) {
        m_replies.refuse(socket, 426, "Upgrade: websocket\r\n");
        return true;
    }
    if (request.header("Sec-WebSocket-Version") != kWebSocketVersion) {
        m_replies.refuse(socket, 426, "Sec-WebSocket-Version: " + kWebSocketVersion + "\r\n");
        return true;
    }
    const auto decoded =
        QByteArray::fromBase64Encoding(request.header("Sec-WebSocket-Key"), QByteArray::AbortOnBase64DecodingErrors);
    if (!request.listHas("Connection", "upgrade") || !decoded || decoded.decoded.size() != kWebSocketKeySize) {
        m_replies.refuse(socket, 400);
        return true;
    }
    if (!m_hosts.originAllowed(request.header("Origin"), socket->peer().reached)) {
        m_replies.refuse(socket, 403);
        return true;
    }
    return false;
}

void WebFront::upgrade(const Router::Exchange &exchange)
{
    WebConnection *socket = exchange.connection;
    // A room that would be refused says so first, to any request: a page whose
    // WebSocket failed asks again without upgrading to read why.
    WebRooms::Refusal refusal;
    if (!m_rooms.admits(exchange.room, &refusal)) {
        m_replies.refuseRoom(socket, refusal);
        return;
    }
    // The key first, so that a refused link gets its reason whatever else its request
    // lacks; a browser's WebSocket does not tell it, which is why the page asks /role.
    const std::optional<AccessKeys::Role> role = m_access.roleOf(exchange);
    if (!role || handshakeRefused(socket, exchange.request))
        return;
    WebRooms::View *view = m_roomRoutes.enter(exchange);
    if (!view)
        return;
    // The link goes on without the socket, on a descriptor of its own: Qt's socket would
    // keep its buffers for as long as the link lasts.
    const int fd = ::fcntl(int(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        say(QStringLiteral("web port: cannot take a WebSocket: out of file descriptors"));
        m_replies.refuse(socket, 503);
        return;
    }
    UpgradeHandover handover;
    handover.fd = fd;
    handover.ticket = socket->takeTicket();
    handover.answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: "
        + websocketframe::acceptKey(exchange.request.header("Sec-WebSocket-Key")) + "\r\n\r\n";
    socket->skip(exchange.request.headSize());
    handover.early = socket->readAll();
    // Closing the socket's own descriptor leaves the connection to the participant's.
    socket->disconnect();
    socket->stopHeadDeadline();
    socket->abort();
    socket->deleteLater();
    auto *participant = new WebParticipant(view->room, std::move(handover), *m_poller, m_flushes, m_pingInterval, this);
    if (*role == AccessKeys::Role::View)
        participant->mute(RoomMember::Muted::Viewer);
    m_participants.insert(participant);
    connect(participant, &WebParticipant::closedFor, this, [this](WebParticipant::CutOff reason) {
        switch (reason) {
        case WebParticipant::CutOff::TextMessage: ++m_counters.textCutOffs; break;
        case WebParticipant::CutOff::MessageTooBig: ++m_counters.bigMessageCutOffs; break;
        case WebParticipant::CutOff::ProtocolError: ++m_counters.protocolCutOffs; break;
        case WebParticipant::CutOff::NoPong: ++m_counters.noPongCutOffs; break;
        }
    });
    connect(participant, &WebParticipant::gone, this, &WebFront::remove);
    connect(&view->headCount, &HeadCount::counted, participant, &WebParticipant::tellMembers);
}

void WebFront::keepAlive()
{
    const auto now = KeepAlive::Clock::now();
    const std::vector<WebParticipant *> participants(m_participants.begin(), m_participants.end());
    for (WebParticipant *participant : participants)
        participant->keepAlive(now);
}

void WebFront::remove(WebParticipant *participant)
{
    if (m_participants.erase(participant) > 0)
        participant->deleteLater();
}

void WebFront::say(const QString &line)
{
    if (notice)
        notice(line);
}
