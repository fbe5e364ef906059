#pragma once

#include <QTcpSocket>

// A TCP socket whose input can be held back from whoever reads it. QWebSocket reads
// its socket for as long as it reports bytes available and offers no pause of its own;
// while held, this socket reports none, so QWebSocket stops, the socket's read buffer
// fills up to its limit, Qt stops reading the descriptor and TCP slows the sender.
class HeldSocket : public QTcpSocket
{
    Q_OBJECT
public:
    using QTcpSocket::QTcpSocket;

    void hold() { m_held = true; }
    // Reading goes on; what waited in the buffer is announced once more in a later pass
    // of the event loop, since nothing else would announce it.
    void release();
    bool held() const { return m_held; }

    qint64 bytesAvailable() const override;

private:
    bool m_held = false;
};
