#include "web/tlspump.h"

#include <QTimerEvent>

#include <algorithm>

TlsPump::TlsPump(QSslSocket *secure, int plain, QObject *parent)
    : QObject(parent)
    , m_secure(secure)
    , m_plain(this)
{
    m_secure->setParent(this);
    m_secure->setReadBufferSize(kMaxKept);
    m_plain.setReadBufferSize(kMaxKept);
    m_plain.setSocketDescriptor(plain);
    connect(m_secure, &QIODevice::readyRead, this, [this] { carry(*m_secure, m_plain); });
    connect(&m_plain, &QIODevice::bytesWritten, this, [this] { carry(*m_secure, m_plain); });
    connect(&m_plain, &QIODevice::readyRead, this, [this] { carry(m_plain, *m_secure); });
    connect(m_secure, &QSslSocket::encryptedBytesWritten, this, [this] { carry(m_plain, *m_secure); });
    connect(m_secure, &QAbstractSocket::disconnected, this, &TlsPump::secureEnded);
    connect(&m_plain, &QLocalSocket::disconnected, this, &TlsPump::plainEnded);
    // What came with the last handshake's bytes is already waiting.
    carry(*m_secure, m_plain);
    if (m_plain.state() != QLocalSocket::ConnectedState)
        plainEnded();
}

void TlsPump::carry(QIODevice &from, QIODevice &to)
{
    const qint64 room = kMaxKept - to.bytesToWrite();
    const qint64 size = std::min(from.bytesAvailable(), room);
    if (size > 0)
        to.write(from.read(size));
}

void TlsPump::secureEnded()
{
    // The browser is gone: what it sent before still reaches the front, which sees the
    // close once that is written.
    if (m_plain.state() == QLocalSocket::ConnectedState) {
        m_plain.write(m_secure->readAll());
        m_plain.disconnectFromServer();
    }
    closing();
}

void TlsPump::plainEnded()
{
    // The front has answered, or its participant left: the rest of it, then TLS's close.
    if (m_secure->state() == QAbstractSocket::ConnectedState) {
        m_secure->write(m_plain.readAll());
        m_secure->disconnectFromHost();
    }
    closing();
}

void TlsPump::closing()
{
    if (m_secure->state() == QAbstractSocket::UnconnectedState && m_plain.state() == QLocalSocket::UnconnectedState) {
        deleteLater();
        return;
    }
    if (m_closeDeadline == 0)
        m_closeDeadline = startTimer(kCloseTime);
}

void TlsPump::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_closeDeadline) {
        QObject::timerEvent(event);
        return;
    }
    // A side that will not take what is left of the other is not waited for.
    killTimer(m_closeDeadline);
    m_secure->abort();
    m_plain.abort();
    deleteLater();
}
