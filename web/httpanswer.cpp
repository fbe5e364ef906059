/*
 * Writes an answer in one go and leaves the close to the event loop. send queues head and body,
 * then hangs handlers on the socket: one drops whatever still arrives, one shuts the write side
 * once the queue is empty, and a timer aborts the socket if it still lives after kLingerMs. The
 * call returns before any of that is over, so the socket has to live on after it.
 */
#include "web/httpanswer.h"

#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

namespace httpanswer {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 421: return "Misdirected Request";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    }
    return "Error";
}

void send(QTcpSocket *socket, int status, const QByteArray &type, const QByteArray &body,
          const QByteArray &moreHeaders)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    head += "Content-Type: " + type + "\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    // The last CRLF is the empty line that ends the head; a line in moreHeaders without its own
    // CRLF would swallow it.
    head += "Cache-Control: no-store\r\nConnection: close\r\n" + moreHeaders + "\r\n";
    socket->write(head);
    socket->write(body);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->skip(socket->bytesAvailable()); });
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
        // bytesWritten can come several times for one answer; shutting before the queue is empty
        // would cut the body short.
        if (socket->bytesToWrite() == 0)
            ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
    });
    // A timer of the socket's own, gone with it: a pending single shot would outlive it.
    auto *linger = new QTimer(socket);
    linger->setSingleShot(true);
    QObject::connect(linger, &QTimer::timeout, socket, &QTcpSocket::abort);
    linger->start(kLingerMs);
    // Bytes buffered before the handler above was connected may raise no further readyRead, so
    // they are dropped here.
    socket->skip(socket->bytesAvailable());
}

} // namespace httpanswer
