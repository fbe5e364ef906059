#pragma once

#include <QByteArray>
#include <QList>

#include <functional>

class HttpRequest;
class WebConnection;

// Where the web port sends a request: each route (a method, a path pattern and the
// handler that answers it) is declared once, in one table (WebFront's constructor),
// and everything that reads a path looks it up here. A path no route has is 404; a
// path some route has, asked with another method, is 405 with the methods it has in
// Allow. A pattern is a path of literal segments, of which one may be {room}: a room's
// name (net/roomname.h), handed to the handler. Costs a walk over
// the table's segments per request; the table is a handful of routes.
class Router
{
public:
    // Who a route serves: the participants, counted against the participants' limit,
    // or the operator, who keeps a reserve of connections beyond it.
    enum class Access { Participant, Operator };

    // One request on its way to its handler.
    struct Exchange
    {
        WebConnection *connection;
        const HttpRequest &request;
        // The {room} segment of the path, empty where the pattern has none.
        QByteArray room;
    };
    using Handler = std::function<void(const Exchange &exchange)>;

    struct Route
    {
        QByteArray method;
        QByteArray pattern;
        Access access;
        Handler handler;
    };

    // What a request leads to: a route, or a refusal and, for 405, the Allow header's value.
    struct Match
    {
        const Route *route = nullptr;
        QByteArray room;
        int status = 0;
        QByteArray allow;
    };

    // Throws std::invalid_argument for a pattern that is not a path of segments, or
    // whose method and pattern another route already has: a table mistake, found at start.
    void add(Route route);
    Match match(const QByteArray &method, const QByteArray &path) const;

private:
    static bool matches(const QList<QByteArray> &pattern, const QList<QByteArray> &path, QByteArray *room);

    QList<Route> m_routes;
    QList<QList<QByteArray>> m_patterns;
};
