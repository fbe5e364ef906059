#include "web/webfront.h"

#include "pad/dotstamp.h"
#include "web/filmroute.h"
#include "web/httprequest.h"
#include "web/roompicture.h"
#include "web/webconnection.h"
#include "web/webparticipant.h"
#include "web/websocketframes.h"

#include <QFile>
#include <QPointer>

#include <array>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The page may talk to its own host only, and loads nothing from anywhere.
const QByteArray kPagePolicy = QByteArrayLiteral(
    "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data:; connect-src 'self'\r\n");
// What a newcomer over a limit is told, without a word of its request read.
const QByteArray kBusyAnswer = QByteArrayLiteral(
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
const QByteArray kWebSocketVersion = QByteArrayLiteral("13");
constexpr qsizetype kWebSocketKeySize = 16;
constexpr quint16 kDefaultHttpPort = 80;
// Notifications of the WebSockets' set taken at a time.
constexpr int kEventBatch = 64;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 421: return "Misdirected Request";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    }
    return "Error";
}

// The page with the pad's size and the window's dot written into its script.
QByteArray loadPage()
{
    QFile file(QStringLiteral(":/web/index.html"));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("the web page is missing from the program");
    QByteArray page = file.readAll();
    const DotStamp &dot = DotStamp::instance();
    QByteArray mask;
    for (int row = 0; row < DotStamp::kSize; ++row) {
        for (int column = 0; column < DotStamp::kSize; ++column) {
            const QRgb pixel = dot.pixel(column, row);
            mask += QByteArray::number(qAlpha(pixel) == 0 ? -1 : int(pixel & 0xFFFFFF)) + ',';
        }
    }
    mask.chop(1);
    page.replace("__PAD_WIDTH__", QByteArray::number(kPadSize.width()));
    page.replace("__PAD_HEIGHT__", QByteArray::number(kPadSize.height()));
    page.replace("__DOT_RADIUS__", QByteArray::number(DotStamp::kRadius));
    page.replace("__DOT_SIZE__", QByteArray::number(DotStamp::kSize));
    page.replace("__DOT_MASK__", mask);
    return page;
}

// The names a client may give for the relay as it reached it over socket: the address
// it connected to, and on loopback the machine's own names for itself.
QList<QByteArray> namesOf(const QTcpSocket *socket)
{
    QHostAddress address = socket->localAddress();
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    if (mapped)
        address = QHostAddress(ipv4);
    const QByteArray port = ':' + QByteArray::number(socket->localPort());
    QList<QByteArray> hosts;
    hosts.append(address.protocol() == QAbstractSocket::IPv6Protocol ? '[' + address.toString().toLatin1() + ']'
                                                                    : address.toString().toLatin1());
    if (address.isLoopback())
        hosts += {"localhost", "127.0.0.1", "[::1]"};
    QList<QByteArray> names;
    for (const QByteArray &host : hosts) {
        names.append(host + port);
        if (socket->localPort() == kDefaultHttpPort)
            names.append(host);
    }
    return names;
}

bool hasToken(const QByteArray &list, const QByteArray &token)
{
    for (const QByteArray &item : list.split(',')) {
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

WebFront::WebFront(Room &room, Admission *admission, QObject *parent)
    : QTcpServer(parent)
    , m_room(room)
    , m_admission(admission)
    , m_page(loadPage())
{
    // A room's browsers may all join at once, as when everyone reloads.
    setListenBacklogSize(SOMAXCONN);
    connect(this, &QTcpServer::acceptError, this, &WebFront::acceptFailed);
    m_acceptPause.setSingleShot(true);
    connect(&m_acceptPause, &QTimer::timeout, this, &QTcpServer::resumeAccepting);
    connect(&m_pinger, &QTimer::timeout, this, &WebFront::keepAlive);
    connect(&m_poller, &SocketPoller::ready, this, &WebFront::dispatch);
    setPingInterval(kDefaultPingInterval);
}

WebFront::~WebFront()
{
    // Participants leave the room while it still exists, and the flushes while they
    // exist: those already gone and waiting for deletion too.
    qDeleteAll(findChildren<WebParticipant *>(Qt::FindDirectChildrenOnly));
}

void WebFront::setAllowedOrigin(const QByteArray &origin)
{
    m_allowedOrigin = origin;
    const qsizetype scheme = origin.indexOf("://");
    m_allowedHost = scheme < 0 ? QByteArray() : origin.mid(scheme + 3).split('/').front();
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

bool WebFront::admitted(qintptr descriptor, Admission::Ticket *ticket)
{
    if (!m_admission)
        return true;
    sockaddr_in6 peer{};
    socklen_t size = sizeof peer;
    Admission::Address address{};
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&peer), &size) == 0) {
        if (peer.sin6_family == AF_INET6)
            std::copy(std::begin(peer.sin6_addr.s6_addr), std::end(peer.sin6_addr.s6_addr), address.begin());
        else
            address = Admission::fromIPv4(ntohl(reinterpret_cast<const sockaddr_in &>(peer).sin_addr.s_addr));
    }
    Admission::Refusal why = Admission::Refusal::None;
    *ticket = m_admission->admit(address, &why);
    if (*ticket)
        return true;
    if (why == Admission::Refusal::PerAddress) {
        ++m_counters.refusedPerAddress;
        say(QStringLiteral("web port: refused a connection: too many from one address"));
    } else {
        ++m_counters.refusedTotal;
        say(QStringLiteral("web port: refused a connection: too many connections"));
    }
    return false;
}

void WebFront::incomingConnection(qintptr descriptor)
{
    Admission::Ticket ticket;
    if (!admitted(descriptor, &ticket)) {
        (void)::send(int(descriptor), kBusyAnswer.constData(), std::size_t(kBusyAnswer.size()),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
        ::close(int(descriptor));
        return;
    }
    auto *socket = new WebConnection(std::move(ticket), this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(int(descriptor));
        return;
    }
    // Qt stops reading once a head's worth waits unparsed: nobody makes it buffer more.
    socket->setReadBufferSize(HttpRequest::kMaxHead);
    connect(socket, &WebConnection::headTimedOut, this, [this, socket] { refuse(socket, 408); });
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
        refuse(socket, 431);
        return;
    case HttpRequest::Parse::Malformed:
        refuse(socket, 400);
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
        refuse(socket, 400);
        return;
    }
    if (!hostAllowed(socket, host)) {
        refuse(socket, 421);
        return;
    }
    const QByteArray &path = request.path();
    const bool known = path == "/" || path == "/ws" || path == "/room.png" || path == "/film.gif" || path == "/metrics";
    if (!known) {
        refuse(socket, 404);
        return;
    }
    if (request.method() != "GET") {
        refuse(socket, 405, "Allow: GET\r\n");
        return;
    }
    if (path == "/ws") {
        upgrade(socket, request);
    } else if (path == "/") {
        respond(socket, 200, "text/html; charset=utf-8", m_page, kPagePolicy);
    } else if (path == "/room.png") {
        if (!replayRecords) {
            refuse(socket, 404);
            return;
        }
        respond(socket, 200, "image/png", picture());
    } else if (path == "/film.gif") {
        answerFilm(socket);
    } else {
        WebCounters counters = m_counters;
        for (const WebConnection *open : findChildren<WebConnection *>(Qt::FindDirectChildrenOnly)) {
            if (open == socket)
                continue;
            ++(open->stage() == WebConnection::Stage::Head ? counters.readingHead : counters.answering);
        }
        MetricsWriter out;
        writeMetrics(out, m_room.counters(), tcpParticipants ? tcpParticipants() : 0, webParticipants(), counters);
        if (moreMetrics)
            moreMetrics(out);
        respond(socket, 200, "text/plain; version=0.0.4; charset=utf-8", out.text());
    }
}

void WebFront::answerFilm(WebConnection *socket)
{
    if (!film) {
        refuse(socket, 404);
        return;
    }
    // The answer may come later, from the film's thread: nothing more is read meanwhile.
    socket->disconnect(this);
    socket->stopHeadDeadline();
    socket->setStage(WebConnection::Stage::Answer);
    film->request([this, waiting = QPointer<WebConnection>(socket)](int status, const QByteArray &gif) {
        if (!waiting)
            return;
        if (status == 200)
            respond(waiting, 200, "image/gif", gif);
        else
            refuse(waiting, status, status == 503 ? "Retry-After: 1\r\n" : QByteArray());
    });
}

bool WebFront::hostAllowed(const WebConnection *socket, const QByteArray &host) const
{
    // A page whose name was made to point at the relay sends its own name here.
    if (!m_allowedHost.isEmpty() && host.compare(m_allowedHost, Qt::CaseInsensitive) == 0)
        return true;
    const QList<QByteArray> names = namesOf(socket);
    return std::any_of(names.cbegin(), names.cend(),
                       [&](const QByteArray &name) { return host.compare(name, Qt::CaseInsensitive) == 0; });
}

bool WebFront::originAllowed(const WebConnection *socket, const QByteArray &origin) const
{
    // Only browsers send an Origin, and a page of another site may not draw in the room;
    // programs that send none are not pages of any site.
    if (origin.isEmpty())
        return true;
    if (!m_allowedOrigin.isEmpty() && origin.compare(m_allowedOrigin, Qt::CaseInsensitive) == 0)
        return true;
    const QList<QByteArray> names = namesOf(socket);
    return std::any_of(names.cbegin(), names.cend(), [&](const QByteArray &name) {
        return origin.compare("http://" + name, Qt::CaseInsensitive) == 0;
    });
}

QByteArray WebFront::picture()
{
    // Painted once per change of the room, however many ask for it.
    const quint64 at = m_room.counters().bytesIn;
    if (at != m_pictureAt) {
        m_picture = roomPng(replayRecords());
        m_pictureAt = at;
    }
    return m_picture;
}

void WebFront::respond(WebConnection *socket, int status, const QByteArray &type, const QByteArray &body,
                       const QByteArray &moreHeaders)
{
    socket->disconnect(this);
    socket->setStage(WebConnection::Stage::Answer);
    socket->stopHeadDeadline();
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    head += "Content-Type: " + type + "\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    head += "Cache-Control: no-store\r\nConnection: close\r\n" + moreHeaders + "\r\n";
    socket->write(head);
    socket->write(body);
    // A lingering close: the answer goes out, then the write side shuts, and what the
    // client still sends is read and dropped until it closes, so that the answer is not
    // lost to a reset of a connection closed with unread bytes.
    connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->skip(socket->bytesAvailable()); });
    connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
        if (socket->bytesToWrite() == 0)
            ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
    });
    // A timer of the socket's own, gone with it: a pending single shot would outlive it.
    auto *linger = new QTimer(socket);
    linger->setSingleShot(true);
    connect(linger, &QTimer::timeout, socket, &QTcpSocket::abort);
    linger->start(kLingerMs);
    socket->skip(socket->bytesAvailable());
}

void WebFront::refuse(WebConnection *socket, int status, const QByteArray &moreHeaders)
{
    ++m_counters.refusals[status];
    respond(socket, status, "text/plain; charset=utf-8", reasonPhrase(status) + '\n', moreHeaders);
}

void WebFront::upgrade(WebConnection *socket, const HttpRequest &request)
{
    if (request.header("Upgrade").compare("websocket", Qt::CaseInsensitive) != 0) {
        refuse(socket, 426, "Upgrade: websocket\r\n");
        return;
    }
    if (request.header("Sec-WebSocket-Version") != kWebSocketVersion) {
        refuse(socket, 426, "Sec-WebSocket-Version: " + kWebSocketVersion + "\r\n");
        return;
    }
    const QByteArray key = request.header("Sec-WebSocket-Key");
    const auto decoded = QByteArray::fromBase64Encoding(key, QByteArray::AbortOnBase64DecodingErrors);
    if (!hasToken(request.header("Connection"), "upgrade") || !decoded || decoded.decoded.size() != kWebSocketKeySize) {
        refuse(socket, 400);
        return;
    }
    if (!originAllowed(socket, request.header("Origin"))) {
        refuse(socket, 403);
        return;
    }
    // The link goes on without the socket, on a descriptor of its own: Qt's socket would
    // keep its buffers for as long as the link lasts.
    const int fd = ::fcntl(int(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        say(QStringLiteral("web port: cannot take a WebSocket: out of file descriptors"));
        refuse(socket, 503);
        return;
    }
    WebParticipant::Handover handover;
    handover.fd = fd;
    handover.ticket = socket->takeTicket();
    handover.answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + websocketframe::acceptKey(key) + "\r\n\r\n";
    socket->skip(request.headSize());
    handover.early = socket->readAll();
    // Closing the socket's own descriptor leaves the connection to the participant's.
    socket->disconnect();
    socket->stopHeadDeadline();
    socket->abort();
    socket->deleteLater();
    auto *participant = new WebParticipant(m_room, std::move(handover), m_poller, m_flushes, m_pingInterval, this);
    m_participants.insert(participant);
    connect(participant, &WebParticipant::cutOff, this, [this](WebParticipant::CutOff reason) {
        switch (reason) {
        case WebParticipant::CutOff::TextMessage: ++m_counters.textCutOffs; break;
        case WebParticipant::CutOff::MessageTooBig: ++m_counters.bigMessageCutOffs; break;
        case WebParticipant::CutOff::ProtocolError: ++m_counters.protocolCutOffs; break;
        case WebParticipant::CutOff::NoPong: ++m_counters.noPongCutOffs; break;
        }
    });
    connect(participant, &WebParticipant::gone, this, &WebFront::remove);
}

void WebFront::dispatch()
{
    std::array<epoll_event, kEventBatch> events;
    const int count = m_poller.take(events.data(), kEventBatch);
    // Every record read in this batch reaches each member with one write at its end.
    Room::Batch batch(m_room);
    for (int i = 0; i < count; ++i)
        static_cast<WebParticipant *>(events[i].data.ptr)->handleEvents(events[i].events);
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
