#pragma once

#include <QObject>
#include <QSslSocket>
#include <QTcpSocket>

#include <chrono>

// One TLS connection carried on past its handshake: the browser's QSslSocket on one
// side, the TLS front's end of a socket pair on the other, whose other end the HTTP
// front serves as if the browser had connected in plain. Bytes go across both ways as
// they come, each way bounded: each socket reads at most about kMaxKept ahead
// (setReadBufferSize; the TLS socket a record more, and as much again still
// encrypted), and a side is given more only while less than half of kMaxKept waits to
// be sent on it, encrypted bytes counted, so a side that stops reading stops the other
// from being read, and TCP slows its sender: some 4 x kMaxKept kept per direction at
// most, whatever either side does. A side that ends hands the other what it had read,
// then closes the other once that is sent: the HTTP front's close reaches the browser
// after its last answer, with TLS's own close; the browser's reaches the front after
// its last frame. Both closed, or kCloseTime after one of them without the other
// following, the pump is gone (deleteLater).
//
// What it costs, beside the handshake's CPU: two more descriptors (the pair) and one
// copy each way, in and out of the pair, on the event loop's thread.
class TlsPump : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 kMaxKept = 64 * 1024;
    static constexpr std::chrono::milliseconds kCloseTime{10000};

    // secure: encrypted, connected; plain: this side's end of the pair, taken over.
    TlsPump(QSslSocket *secure, int plain, QObject *parent);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void toFront();
    void toBrowser();
    static void carry(QIODevice &from, QIODevice &to, qint64 unsent);
    void secureEnded();
    void plainEnded();
    void closing();

    QSslSocket *m_secure;
    // Qt's TCP socket on a socket-pair end: unlike QLocalSocket, it keeps what it has
    // read after the front's close, for the browser to get.
    QTcpSocket m_plain;
    int m_closeDeadline = 0;
};
