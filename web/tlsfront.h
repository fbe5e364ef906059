#pragma once

#include "web/tlspair.h"
#include "web/webdefaults.h"

#include <QSslConfiguration>
#include <QTcpServer>
#include <QTimer>

#include <chrono>
#include <functional>

class QSslSocket;
class WebFront;
struct WebPeer;

// The web port over TLS: a terminating proxy inside the relay, in front of the plain
// WebFront. It accepts, refuses a denied address at once (WebFront::denies), and
// handshakes with Qt's TLS (OpenSSL); each encrypted connection then gets a socket pair,
// one end handed to the WebFront as if it were an accepted connection (takeConnection,
// with the browser's own address beside it, so that its limits, --deny, --draw-from and
// host rules see the browser), the other carried to and from the browser by a TlsPump.
// So the router, the limits, the upgrade and the participants' one transport
// (StreamLink) are the same over TLS as without it.
//
// The pair it serves with is set at start and may be replaced (setPair, on SIGHUP):
// connections that handshake after take the new one; live ones keep the one they began
// with, and are not dropped. A handshake has the HTTP head's deadline; at most
// kMaxHandshakes are under way at once, and beyond that accepting waits in the
// system's backlog, so that a crowd of half-open handshakes costs a bounded amount. Out
// of descriptors, accepting pauses as the plain front's does (WebFront::kAcceptPauseMs).
//
// What it costs per connection, beside the plain front's: the handshake's CPU (an
// ECDHE and a signature, a millisecond or so), two more descriptors (the pair) and one
// more copy each way (TlsPump), with some 4 x TlsPump::kMaxKept kept per direction at
// most: what a slow browser has not taken yet shows to the room that much later than on
// a plain connection (whose socket keeps kParticipantUnsentLimit unsent, as the TLS
// socket and the pair's front end do here).
class TlsFront : public QTcpServer
{
    Q_OBJECT
public:
    static constexpr int kMaxHandshakes = 64;

    // plain must outlive the front; it serves every connection once encrypted.
    TlsFront(WebFront &plain, const TlsPair &pair, QObject *parent = nullptr);

    // For the connections that handshake from now on.
    void setPair(const TlsPair &pair);
    void setHandshakeTimeout(std::chrono::milliseconds timeout) { m_handshakeTimeout = timeout; }

    // A line for the relay's log; repeats are the writer's to summarise.
    std::function<void(const QString &line)> notice;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void handshake(QSslSocket *socket, const WebPeer &peer);
    void encrypted(QSslSocket *socket, const WebPeer &peer);
    void handshakeDone();
    void acceptFailed(QAbstractSocket::SocketError error);
    void resume();
    void say(const QString &line);

    WebFront &m_plain;
    QSslConfiguration m_configuration;
    std::chrono::milliseconds m_handshakeTimeout = kDefaultWebHeadTimeout;
    int m_handshaking = 0;
    QTimer m_acceptPause;
};
