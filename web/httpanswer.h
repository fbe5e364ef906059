#pragma once

#include <QByteArray>

class QTcpSocket;

// The one way the web port answers a request: a whole answer with its length, never
// kept alive, then a lingering close. The answer goes out, the write side shuts, and
// what the client still sends is read and dropped until it closes or kLingerMs pass,
// so that the answer is not lost to a reset of a connection closed with unread bytes.
namespace httpanswer {

// How long an answered client may go on sending before it is dropped.
constexpr int kLingerMs = 2000;

QByteArray reasonPhrase(int status);

// Writes the answer to socket, which closes itself after it; moreHeaders are whole
// header lines, each ending in CRLF.
void send(QTcpSocket *socket, int status, const QByteArray &type, const QByteArray &body,
          const QByteArray &moreHeaders = QByteArray());

} // namespace httpanswer
