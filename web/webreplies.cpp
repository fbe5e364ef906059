/*
 * Ends requests in layers: a refusal counts its status and picks a body, respond() settles the
 * connection and then sends, and settle() also serves alone when the answer comes later.
 * refuseRoom() leaves the counting to the refusal it calls, so that one refusal counts once.
 */
#include "web/webreplies.h"

#include "web/httpanswer.h"
#include "web/metricstext.h"
#include "web/webconnection.h"

void WebReplies::settle(WebConnection *socket)
{
    // Drops every connection from the socket's signals to the front, so that later input no longer
    // reaches it that way.
    socket->disconnect(&m_front);
    socket->setStage(WebConnection::Stage::Answer);
    socket->stopHeadDeadline();
}

void WebReplies::respond(WebConnection *socket, int status, const QByteArray &type, const QByteArray &body,
                         const QByteArray &moreHeaders)
{
    settle(socket);
    httpanswer::send(socket, status, type, body, moreHeaders);
}

void WebReplies::refuse(WebConnection *socket, int status, const QByteArray &moreHeaders)
{
    ++m_counters.refusals[status];
    respond(socket, status, "text/plain; charset=utf-8", httpanswer::reasonPhrase(status) + '\n', moreHeaders);
}

void WebReplies::refuseBecause(WebConnection *socket, int status, QByteArrayView reason)
{
    ++m_counters.refusals[status];
    respond(socket, status, "text/plain; charset=utf-8", reason.toByteArray() + '\n');
}

void WebReplies::refuseRoom(WebConnection *socket, const WebRooms::Refusal &refusal)
{
    if (refusal.reason.isEmpty()) {
        refuse(socket, refusal.status);
        return;
    }
    refuseBecause(socket, refusal.status, refusal.reason.toUtf8());
}
