#pragma once

#include "web/webrooms.h"

#include <QByteArray>
#include <QByteArrayView>

class QObject;
class WebConnection;
struct WebCounters;

// The one way the web port's routes end a request: an answer ends its reading (the
// front's hold on the connection's signals and its head's deadline) before it goes out
// whole (httpanswer), and every refusal is counted by its status for /metrics. Keeps
// two references, nothing per request.
class WebReplies
{
public:
    // front is the object whose hold on a connection an answer ends; front and counters
    // must outlive the replies.
    WebReplies(QObject &front, WebCounters &counters) : m_front(front), m_counters(counters) {}

    // Nothing more is read from socket: its answer is on its way, now or later.
    void settle(WebConnection *socket);
    // moreHeaders are whole header lines, each ending in CRLF.
    void respond(WebConnection *socket, int status, const QByteArray &type, const QByteArray &body,
                 const QByteArray &moreHeaders = QByteArray());
    // A refusal whose body is the status's reason phrase.
    void refuse(WebConnection *socket, int status, const QByteArray &moreHeaders = QByteArray());
    // A refusal whose body is the line that says why.
    void refuseBecause(WebConnection *socket, int status, QByteArrayView reason);
    // A room that is not served: its reason, when it has one, is the body, for the page to show.
    void refuseRoom(WebConnection *socket, const WebRooms::Refusal &refusal);

private:
    QObject &m_front;
    WebCounters &m_counters;
};
