/*
 * Answers requests for a room's page, picture, film and timeline. The last three go through enter,
 * which either yields a view or has already sent the refusal, so on nullptr the handler has
 * nothing left to send. The default room's sources come from m_default, a named room's from its
 * view, and a missing source is a 404. Film and timeline share serveMade, whose answer comes in a
 * callback, possibly after the connection has gone.
 */
#include "web/roomroutes.h"

#include "net/room.h"
#include "web/filmroute.h"
#include "web/httpanswer.h"
#include "web/webconnection.h"
#include "web/webpage.h"
#include "web/webreplies.h"

#include <QPointer>

namespace {

// The page may talk to its own host only, and loads nothing from anywhere.
const QByteArray kPagePolicy = QByteArrayLiteral(
    "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data:; connect-src 'self'\r\n");

} // namespace

// The struct is copied but its members are references: what the owner sets later is seen at the
// next request, and the fields referred to must outlive the routes.
RoomRoutes::RoomRoutes(WebRooms &rooms, WebReplies &replies, DefaultRoom defaultRoom)
    : m_rooms(rooms)
    , m_replies(replies)
    , m_default(defaultRoom)
    , m_page(loadWebPage())
{
}

WebRooms::View *RoomRoutes::enter(const Router::Exchange &exchange)
{
    WebRooms::Refusal refusal;
    WebRooms::View *view = m_rooms.enter(exchange.room, &refusal);
    if (!view)
        m_replies.refuseRoom(exchange.connection, refusal);
    return view;
}

void RoomRoutes::servePage(const Router::Exchange &exchange)
{
    // The page makes no room: its WebSocket does.
    WebRooms::Refusal refusal;
    // Only a 404 withholds the page; with any other refusal it is served all the same, and the
    // requests that enter the room meet that refusal themselves.
    if (!m_rooms.admits(exchange.room, &refusal) && refusal.status == 404) {
        m_replies.refuse(exchange.connection, 404);
        return;
    }
    m_replies.respond(exchange.connection, 200, "text/html; charset=utf-8", m_page, kPagePolicy);
}

void RoomRoutes::redirectToRoom(const Router::Exchange &exchange)
{
    // A room called abc gives "Location: /r/abc", a path without a host, which the client resolves
    // against the address it asked.
    m_replies.respond(exchange.connection, 301, "text/plain; charset=utf-8", httpanswer::reasonPhrase(301) + '\n',
                      "Location: /r/" + exchange.room + "\r\n");
}

void RoomRoutes::servePicture(const Router::Exchange &exchange)
{
    WebRooms::View *view = enter(exchange);
    if (!view)
        return;
    const std::function<QByteArray()> &replay = m_rooms.isDefault(*view) ? m_default.replay : view->replay;
    // Calling an unset std::function would throw, so a room without a replay is answered before
    // the cache is asked.
    if (!replay) {
        m_replies.refuse(exchange.connection, 404);
        return;
    }
    // bytesIn grows with the records published, so it serves as the cache's position. The cache is
    // the view's own: two rooms at the same count do not share a PNG.
    m_replies.respond(exchange.connection, 200, "image/png", view->pictures.png(view->room.counters().bytesIn, replay));
}

void RoomRoutes::serveFilm(const Router::Exchange &exchange)
{
    if (WebRooms::View *view = enter(exchange))
        serveMade(exchange, m_rooms.isDefault(*view) ? m_default.film : view->film.get(), "image/gif");
}

void RoomRoutes::serveTimeline(const Router::Exchange &exchange)
{
    if (WebRooms::View *view = enter(exchange))
        serveMade(exchange, m_rooms.isDefault(*view) ? m_default.timeline : view->timeline.get(),
                  "application/octet-stream");
}

void RoomRoutes::serveMade(const Router::Exchange &exchange, FilmRoute *maker, const QByteArray &type)
{
    WebConnection *socket = exchange.connection;
    if (!maker) {
        m_replies.refuse(socket, 404);
        return;
    }
    // The answer may come later, from the maker's thread: nothing more is read meanwhile.
    m_replies.settle(socket);
    // The connection is the front's, deleted before the front's replies: while it lives, they do.
    maker->request([replies = &m_replies, type, waiting = QPointer<WebConnection>(socket)](
                       int status, const QByteArray &made) {
        // The QPointer turns null once the connection is deleted, which may happen while the maker
        // works; the result is then dropped.
        if (!waiting)
            return;
        // With any status but 200 the made bytes are ignored and a refusal goes out; 503 alone
        // also tells the client to try again in a second.
        if (status == 200)
            replies->respond(waiting, 200, type, made);
        else
            replies->refuse(waiting, status, status == 503 ? "Retry-After: 1\r\n" : QByteArray());
    });
}
