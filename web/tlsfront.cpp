#include "web/tlsfront.h"

#include "net/socketio.h"
#include "web/tlspump.h"
#include "web/webfront.h"
#include "web/webpeer.h"

#include <QSslSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

TlsFront::TlsFront(WebFront &plain, const TlsPair &pair, QObject *parent)
    : QTcpServer(parent)
    , m_plain(plain)
{
    // A room's browsers may all join at once, as when everyone reloads.
    setListenBacklogSize(SOMAXCONN);
    setPair(pair);
    connect(this, &QTcpServer::acceptError, this, &TlsFront::acceptFailed);
    m_acceptPause.setSingleShot(true);
    connect(&m_acceptPause, &QTimer::timeout, this, &TlsFront::resume);
}

void TlsFront::acceptFailed(QAbstractSocket::SocketError error)
{
    // QTcpServer has paused on this error, for good unless it is resumed.
    if (error == QAbstractSocket::SocketResourceError)
        say(QStringLiteral("web port: out of file descriptors, accepting paused"));
    else
        say(QStringLiteral("web port: cannot accept a connection: %1").arg(errorString()));
    pauseAccepting();
    m_acceptPause.start(WebFront::kAcceptPauseMs);
}

void TlsFront::resume()
{
    if (m_handshaking < kMaxHandshakes && !m_acceptPause.isActive())
        resumeAccepting();
}

void TlsFront::setPair(const TlsPair &pair)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(pair.chain());
    configuration.setPrivateKey(pair.key());
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    // Browsers are not asked for certificates of their own.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_configuration = configuration;
}

void TlsFront::incomingConnection(qintptr descriptor)
{
    WebPeer peer = WebPeer::ofSocket(descriptor, serverAddress());
    if (m_plain.denies(peer)) {
        // Nothing was sent on it: a reset leaves nothing behind in the system.
        resetSocket(int(descriptor));
        return;
    }
    // Records leave at once, and what waits unsent for a slow browser stays as small as
    // on a plain connection, so that the room's flow control sees its backlog.
    tuneParticipantSocket(int(descriptor), kParticipantUnsentLimit);
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        ::close(int(descriptor));
        return;
    }
    peer.reached.secure = true;
    handshake(socket, peer);
}

void TlsFront::handshake(QSslSocket *socket, const WebPeer &peer)
{
    if (++m_handshaking >= kMaxHandshakes)
        pauseAccepting();
    // The handshake is counted out once, however it ends: the first of these to come
    // disconnects the others.
    const auto failed = [this, socket] {
        if (!socket->disconnect(this))
            return;
        handshakeDone();
        socket->abort();
        socket->deleteLater();
    };
    // A timer of the socket's own, gone with it.
    auto *deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, failed);
    deadline->start(m_handshakeTimeout);
    connect(socket, &QSslSocket::encrypted, this, [this, socket, deadline, peer] {
        delete deadline;
        socket->disconnect(this);
        handshakeDone();
        encrypted(socket, peer);
    });
    connect(socket, &QAbstractSocket::disconnected, this, failed);
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket, failed](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::SslHandshakeFailedError)
            say(QStringLiteral("web port: a TLS handshake failed: %1").arg(socket->errorString()));
        failed();
    });
    socket->setSslConfiguration(m_configuration);
    socket->startServerEncryption();
}

void TlsFront::handshakeDone()
{
    if (m_handshaking-- == kMaxHandshakes)
        resume();
}

void TlsFront::encrypted(QSslSocket *socket, const WebPeer &peer)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
        say(QStringLiteral("web port: cannot carry a TLS connection: out of file descriptors"));
        socket->abort();
        socket->deleteLater();
        return;
    }
    // The front's writes wait in the pair no longer than in a plain connection's socket.
    const int frontBuffer = kParticipantUnsentLimit;
    ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &frontBuffer, sizeof frontBuffer);
    new TlsPump(socket, ends[0], this);
    m_plain.takeConnection(ends[1], peer);
}

void TlsFront::say(const QString &line)
{
    if (notice)
        notice(line);
}
