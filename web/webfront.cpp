#include "webfront.h"

#include "dotstamp.h"
#include "heldsocket.h"
#include "httprequest.h"
#include "roompicture.h"
#include "webparticipant.h"

#include <QFile>
#include <QTimer>
#include <QWebSocket>

#include <sys/socket.h>

namespace {

// The page may talk to its own host only, and loads nothing from anywhere.
const QByteArray kPagePolicy = QByteArrayLiteral(
    "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data:; connect-src 'self'\r\n");

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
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

} // namespace

WebFront::WebFront(Room &room, QObject *parent)
    : QTcpServer(parent)
    , m_room(room)
    , m_upgrader(QStringLiteral("sketchpad-relay"), QWebSocketServer::NonSecureMode)
    , m_page(loadPage())
{
    connect(&m_upgrader, &QWebSocketServer::newConnection, this, &WebFront::admit);
    // A room's browsers may all join at once, as when everyone reloads.
    setListenBacklogSize(SOMAXCONN);
}

WebFront::~WebFront()
{
    // Participants leave the room while it still exists.
    for (WebParticipant *participant : m_participants)
        delete participant;
}

void WebFront::incomingConnection(qintptr descriptor)
{
    auto *socket = new HeldSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // Qt stops reading once a head's worth waits unparsed: nobody makes it buffer more.
    socket->setReadBufferSize(HttpRequest::kMaxHead);
    auto *deadline = new QTimer(socket);
    deadline->setObjectName(QStringLiteral("headDeadline"));
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, socket] { refuse(socket, 408); });
    deadline->start(kHeadTimeoutMs);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readHead(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

void WebFront::readHead(HeldSocket *socket)
{
    // Peeked, not read: an upgrade hands the socket on with its request unread.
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

void WebFront::answer(HeldSocket *socket, const HttpRequest &request)
{
    const QByteArray &path = request.path();
    const bool known = path == "/" || path == "/ws" || path == "/room.png" || path == "/metrics";
    if (!known) {
        refuse(socket, 404);
        return;
    }
    if (request.method() != "GET") {
        refuse(socket, 405, "Allow: GET\r\n");
        return;
    }
    if (path == "/ws") {
        if (request.header("Upgrade").compare("websocket", Qt::CaseInsensitive) != 0) {
            refuse(socket, 426, "Upgrade: websocket\r\n");
            return;
        }
        if (!originAllowed(request)) {
            refuse(socket, 403);
            return;
        }
        upgrade(socket);
    } else if (path == "/") {
        respond(socket, 200, "text/html; charset=utf-8", m_page, kPagePolicy);
    } else if (path == "/room.png") {
        if (!replayRecords) {
            refuse(socket, 404);
            return;
        }
        respond(socket, 200, "image/png", roomPng(replayRecords()));
    } else {
        QByteArray text = metricsText(m_room.counters(), tcpParticipants ? tcpParticipants() : 0,
                                      webParticipants(), m_counters);
        if (moreMetrics)
            text += moreMetrics();
        respond(socket, 200, "text/plain; version=0.0.4; charset=utf-8", text);
    }
}

bool WebFront::originAllowed(const HttpRequest &request) const
{
    // Only browsers send an Origin, and a page of another site may not draw in the room;
    // programs that send none are not pages of any site.
    const QByteArray origin = request.header("Origin");
    if (origin.isEmpty())
        return true;
    if (!m_allowedOrigin.isEmpty() && origin.compare(m_allowedOrigin, Qt::CaseInsensitive) == 0)
        return true;
    const QByteArray host = request.header("Host");
    return !host.isEmpty() && origin.compare("http://" + host, Qt::CaseInsensitive) == 0;
}

void WebFront::respond(HeldSocket *socket, int status, const QByteArray &type, const QByteArray &body,
                       const QByteArray &moreHeaders)
{
    socket->disconnect(this);
    delete socket->findChild<QTimer *>(QStringLiteral("headDeadline"));
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    head += "Content-Type: " + type + "\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    head += "Cache-Control: no-store\r\nConnection: close\r\n" + moreHeaders + "\r\n";
    socket->write(head + body);
    // A lingering close: the answer goes out, then the write side shuts, and what the
    // client still sends is read and dropped until it closes, so that the answer is not
    // lost to a reset of a connection closed with unread bytes.
    connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->skip(socket->bytesAvailable()); });
    connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
        if (socket->bytesToWrite() == 0)
            ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
    });
    QTimer::singleShot(kLingerMs, socket, &QTcpSocket::abort);
    socket->skip(socket->bytesAvailable());
}

void WebFront::refuse(HeldSocket *socket, int status, const QByteArray &moreHeaders)
{
    ++m_counters.refusals[status];
    respond(socket, status, "text/plain; charset=utf-8", reasonPhrase(status) + '\n', moreHeaders);
}

void WebFront::upgrade(HeldSocket *socket)
{
    socket->disconnect(this);
    disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    delete socket->findChild<QTimer *>(QStringLiteral("headDeadline"));
    std::erase_if(m_upgrading, [](const QPointer<HeldSocket> &waiting) { return waiting.isNull(); });
    m_upgrading.push_back(socket);
    m_upgrader.handleConnection(socket);
    // The request waits unread in the socket, and QWebSocketServer starts on the next
    // announcement of data, which the client will not send: announce it once more.
    QMetaObject::invokeMethod(socket, [socket] {
        if (socket->bytesAvailable() > 0)
            emit socket->readyRead();
    }, Qt::QueuedConnection);
}

void WebFront::admit()
{
    while (QWebSocket *socket = m_upgrader.nextPendingConnection()) {
        // QWebSocket tells nothing of its socket but the peer's address and port.
        HeldSocket *carrier = nullptr;
        for (auto it = m_upgrading.begin(); it != m_upgrading.end(); ++it) {
            if (*it && (*it)->peerPort() == socket->peerPort() && (*it)->peerAddress() == socket->peerAddress()) {
                carrier = *it;
                m_upgrading.erase(it);
                break;
            }
        }
        if (!carrier) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto *participant = new WebParticipant(m_room, socket, carrier, this);
        m_participants.insert(participant);
        connect(participant, &WebParticipant::cutOff, this, [this](WebParticipant::CutOff reason) {
            if (reason == WebParticipant::CutOff::TextMessage)
                ++m_counters.textCutOffs;
            else
                ++m_counters.bigMessageCutOffs;
        });
        connect(participant, &WebParticipant::gone, this, &WebFront::remove);
    }
}

void WebFront::remove(WebParticipant *participant)
{
    if (m_participants.erase(participant) > 0)
        participant->deleteLater();
}
