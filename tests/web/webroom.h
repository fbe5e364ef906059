#pragma once

// A room served the way sketchpad-relay --web serves it, inside the test process: the
// TCP relay and the web front on loopback ports chosen by the system, and clients of
// both kinds. The web front's picture replays what a recording TCP peer received, or,
// in a room that remembers, the room's own memory, which members also get as they join.

#include "net/drawpoint.h"
#include "net/serversocket.h"
#include "store/roommemory.h"
#include "web/webfront.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>

#include <memory>
#include <netinet/in.h>

namespace webroom {

constexpr int kWaitMs = 10000;

inline QByteArray records(const QList<QPoint> &points)
{
    QByteArray bytes;
    for (const QPoint &point : points) {
        const RecordBytes record = encodeRecord({point.x(), point.y()});
        bytes.append(record.data(), qsizetype(record.size()));
    }
    return bytes;
}

inline QList<QPoint> points(const QByteArray &bytes)
{
    QList<QPoint> result;
    for (qsizetype offset = 0; offset + qsizetype(kRecordSize) <= bytes.size(); offset += qsizetype(kRecordSize)) {
        const TDrawPoint point = decodeRecord(bytes.constData() + offset);
        result.append(QPoint(point.X, point.Y));
    }
    return result;
}

// The whole answer to a request of method on path at port, status line included; from,
// when given, is the local address the request comes from.
inline QByteArray httpAsk(quint16 port, const QByteArray &method, const QByteArray &path,
                          const QByteArray &moreHeaders = QByteArray(), const QHostAddress &from = QHostAddress())
{
    QTcpSocket socket;
    if (!from.isNull())
        socket.bind(from);
    socket.connectToHost(QHostAddress::LocalHost, port);
    socket.waitForConnected(kWaitMs);
    socket.write(method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n"
                 + moreHeaders + "\r\n");
    QByteArray answer;
    (void)QTest::qWaitFor([&] {
        answer += socket.readAll();
        return socket.state() != QAbstractSocket::ConnectedState;
    }, kWaitMs);
    return answer + socket.readAll();
}

// The whole answer to a GET of path on the web front at port, status line included.
inline QByteArray httpGet(quint16 port, const char *path)
{
    return httpAsk(port, "GET", path);
}

inline QByteArray bodyOf(const QByteArray &answer)
{
    return answer.mid(answer.indexOf("\r\n\r\n") + 4);
}

// A browser-less WebSocket client that keeps every byte it is sent.
class WebClient : public QObject
{
public:
    explicit WebClient(quint16 port, const QString &origin = QString(), const QString &path = QStringLiteral("/ws"))
        : m_socket(origin)
    {
        connect(&m_socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray &m) { received += m; });
        connect(&m_socket, &QWebSocket::disconnected, this, [this] { closed = true; });
        m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(path)));
    }
    bool waitConnected()
    {
        return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, kWaitMs);
    }
    QWebSocket &socket() { return m_socket; }
    QByteArray received;
    bool closed = false;

private:
    QWebSocket m_socket;
};

// A raw TCP peer of the relay that keeps every byte it is sent.
class TcpPeer : public QObject
{
public:
    explicit TcpPeer(quint16 port)
    {
        connect(&socket, &QTcpSocket::readyRead, this, [this] { received += socket.readAll(); });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    bool waitConnected() { return socket.waitForConnected(kWaitMs); }
    QTcpSocket socket;
    QByteArray received;
};

class WebRoom
{
public:
    enum class Memory { Recorder, Room };

    explicit WebRoom(Memory kept = Memory::Recorder, Admission *admission = nullptr)
        : m_kept(kept), m_admission(admission)
    {
        if (kept == Memory::Room)
            relay.room().setHistory(&memory);
        relay.setPort(0);
        relay.setListenAddress(INADDR_LOOPBACK);
        relay.setActive(true);
        startWeb(0);
        // The recorder is a participant too; the counts above leave it out.
        recorder = std::make_unique<TcpPeer>(relay.localPort());
        recorder->waitConnected();
        if (!QTest::qWaitFor([this] { return relay.ActiveConnections() == 1; }, kWaitMs))
            qFatal("the recorder could not join the room");
    }

    // The web front goes, its browsers' links with it, and the TCP room goes on.
    void stopWeb() { web.reset(); }
    // The web front on port (0: one the system chooses).
    bool startWeb(quint16 port)
    {
        web = std::make_unique<WebFront>(relay.room(), m_admission);
        web->tcpParticipants = [this] { return relay.ActiveConnections() - 1; };
        if (m_kept == Memory::Room)
            web->replayRecords = [this] { return memory.replay(); };
        else
            web->replayRecords = [this] { return recorder->received; };
        return web->listen(QHostAddress::LocalHost, port);
    }

    quint16 tcpPort() const { return relay.localPort(); }
    quint16 webPort() const { return web->serverPort(); }
    QString url(const QString &path = QStringLiteral("/")) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(webPort()).arg(path);
    }
    // Waits until the recorder holds count records.
    bool recorded(qsizetype count)
    {
        return QTest::qWaitFor([&] { return recorder->received.size() >= count * qsizetype(kRecordSize); }, kWaitMs);
    }

    // Outlives the relay, whose room keeps a pointer to it.
    RoomMemory memory;
    TServerSocket relay;
    std::unique_ptr<WebFront> web;
    std::unique_ptr<TcpPeer> recorder;

private:
    Memory m_kept;
    Admission *m_admission;
};

} // namespace webroom
