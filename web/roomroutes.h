#pragma once

#include "web/router.h"
#include "web/webrooms.h"

#include <QByteArray>

#include <functional>

class FilmRoute;
class WebReplies;

// The routes that show a room, the default one at / and each named one at /r/NAME: its
// page, its picture (/room.png), its film (/film.gif), the records its page replays
// (/timeline), and /r/NAME/ sent on to /r/NAME. Each finds its room through WebRooms;
// the page makes no room (its WebSocket does), the others make a named room when they
// draw it. The film and the timeline are made off the event loop (FilmRoute), and
// nothing more is read from the connection while they are. Costs a room lookup per
// request and the page's text, loaded once.
class RoomRoutes
{
public:
    // Where the default room's picture, film and timeline come from: the front's own
    // fields, read at each request, as its owner set them; unset, that answer is 404.
    struct DefaultRoom
    {
        const std::function<QByteArray()> &replay;
        FilmRoute *const &film;
        FilmRoute *const &timeline;
    };

    // rooms and replies must outlive the routes. Throws std::runtime_error when the page
    // is missing from the program.
    RoomRoutes(WebRooms &rooms, WebReplies &replies, DefaultRoom defaultRoom);

    void servePage(const Router::Exchange &exchange);
    void redirectToRoom(const Router::Exchange &exchange);
    void servePicture(const Router::Exchange &exchange);
    void serveFilm(const Router::Exchange &exchange);
    void serveTimeline(const Router::Exchange &exchange);

    // The room the request names, made if need be; nullptr once it has been refused.
    WebRooms::View *enter(const Router::Exchange &exchange);

private:
    // Answers with what maker makes off the event loop, of the given type.
    void serveMade(const Router::Exchange &exchange, FilmRoute *maker, const QByteArray &type);

    WebRooms &m_rooms;
    WebReplies &m_replies;
    const DefaultRoom m_default;
    const QByteArray m_page;
};
