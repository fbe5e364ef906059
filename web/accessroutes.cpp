/*
 * Answers the role and clear requests, both by way of roleOf(), which turns the request's key into
 * a role. When roleOf() returns nothing it has already sent the refusal, so a caller must simply
 * return. Each path sends one reply.
 */
#include "web/accessroutes.h"

#include "web/httprequest.h"
#include "web/metricstext.h"
#include "web/webreplies.h"

std::optional<AccessKeys::Role> AccessRoutes::roleOf(const Router::Exchange &exchange)
{
    const AccessKeys::Verdict verdict = m_keys.roleFor(exchange.room, exchange.request.query());
    if (!verdict.role) {
        ++m_counters.refusedBadKey;
        m_replies.refuseBecause(exchange.connection, 403, verdict.reason);
    }
    return verdict.role;
}

void AccessRoutes::serveRole(const Router::Exchange &exchange)
{
    // What the page shows before it joins: its role, or why its link is refused.
    if (const std::optional<AccessKeys::Role> role = roleOf(exchange))
        m_replies.respond(exchange.connection, 200, "text/plain; charset=utf-8",
                          AccessKeys::roleName(*role).toByteArray() + '\n');
}

void AccessRoutes::serveClear(const Router::Exchange &exchange)
{
    WebConnection *socket = exchange.connection;
    const HttpRequest &request = exchange.request;
    // A clear says everything in its target: a body is a client that means something else.
    if (!request.header("Transfer-Encoding").isEmpty()) {
        // Checked before the key, so a clear with a body is refused whatever its key and counts as
        // no bad key.
        m_replies.refuse(socket, 400);
        return;
    }
    const QByteArray length = request.header("Content-Length");
    if (!length.isEmpty() && length != "0") {
        bool number = false;
        (void)length.toULongLong(&number);
        // "12" parses and gives 413; "abc", or a number too large for 64 bits, gives 400.
        m_replies.refuse(socket, number ? 413 : 400);
        return;
    }
    const std::optional<AccessKeys::Role> role = roleOf(exchange);
    if (!role)
        return;
    if (*role != AccessKeys::Role::Moderate) {
        ++m_counters.refusedNotModerator;
        m_replies.refuseBecause(socket, 403, "only the moderator's link clears the room");
        return;
    }
    // The default room gets its name here, so that its clears are counted under one entry.
    const QByteArray room = exchange.room.isEmpty() ? AccessKeys::kDefaultRoom.toByteArray() : exchange.room;
    if (!m_clearRoom || !m_clearRoom(room)) {
        m_replies.refuse(socket, 404);
        return;
    }
    // Counted only once the callback has reported success.
    ++m_counters.clears[room];
    m_replies.respond(socket, 200, "text/plain; charset=utf-8", "cleared\n");
}
