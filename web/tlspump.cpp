#include "web/tlspump.h"

#include <QTimerEvent>

#include <algorithm>

#include <unistd.h>

TlsPump::TlsPump(QSslSocket *secure, int plain, QObject *parent)
    : QObject(parent)
    , m_secure(secure)
{
    m_secure->setParent(this);
    m_secure->setReadBufferSize(kMaxKept);
    m_plain.setReadBufferSize(kMaxKept);
    if (!m_plain.setSocketDescriptor(plain))
        ::close(plain);
    connect(m_secure, &QIODevice::readyRead, this, &TlsPump::toFront);
    connect(&m_plain, &QIODevice::bytesWritten, this, &TlsPump::toFront);
    connect(&m_plain, &QIODevice::readyRead, this, &TlsPump::toBrowser);
    connect(m_secure, &QSslSocket::encryptedBytesWritten, this, &TlsPump::toBrowser);
    connect(m_secure, &QAbstractSocket::disconnected, this, &TlsPump::secureEnded);
    connect(&m_plain, &QAbstractSocket::disconnected, this, &TlsPump::plainEnded);
    // What came with the last handshake's bytes is already waiting.
    toFront();
    if (m_plain.state() != QAbstractSocket::ConnectedState)
        plainEnded();
}

void TlsPump::toFront()
{
    carry(*m_secure, m_plain, m_plain.bytesToWrite());
}

void TlsPump::toBrowser()
{
    // A TLS socket encrypts what it is given at once: what waits for the network is
    // mostly its encrypted bytes.
    carry(m_plain, *m_secure, m_secure->bytesToWrite() + m_secure->encryptedBytesToWrite());
}

void TlsPump::carry(QIODevice &from, QIODevice &to, qint64 unsent)
{
    // Topped up only once half is sent: a Qt socket writes one block a wake-up, and
    // blocks of a few bytes would cost a wake-up each.
    if (unsent > kMaxKept / 2 || !from.isOpen() || !to.isOpen())
        return;
    const qint64 room = kMaxKept - unsent;
    // Asked for all the room, not for what it holds: a socket that has stopped reading
    // at its bound reads on only when asked for more than it holds.
    const QByteArray bytes = from.read(room);
    if (!bytes.isEmpty())
        to.write(bytes);
}

void TlsPump::secureEnded()
{
    // The browser is gone: what it sent before still reaches the front, which sees the
    // close once that is written.
    if (m_plain.state() == QAbstractSocket::ConnectedState) {
        m_plain.write(m_secure->readAll());
        m_plain.disconnectFromHost();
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
    if (m_secure->state() == QAbstractSocket::UnconnectedState && m_plain.state() == QAbstractSocket::UnconnectedState) {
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
