/*
 * Checks routes as they are declared, then finds the one that answers a request. Patterns are
 * split into segments once, in add(), and match() splits the request's path the same way before
 * walking the routes in the order they were added. Add every route before using a match: it points
 * into the table, and a later add() may move the entries.
 */
#include "web/router.h"

#include "net/roomname.h"

#include <algorithm>
#include <stdexcept>

namespace {

const QByteArray kRoomSegment = QByteArrayLiteral("{room}");

QList<QByteArray> segmentsOf(const QByteArray &path)
{
    // /a/b gives a and b, while /a/ gives a and an empty segment, so a trailing slash makes a
    // different path.
    return path.mid(1).split('/');
}

} // namespace

void Router::add(Route route)
{
    const QList<QByteArray> pattern = segmentsOf(route.pattern);
    if (!route.pattern.startsWith('/') || route.method.isEmpty() || pattern.count(kRoomSegment) > 1)
        throw std::invalid_argument("a route's pattern is not a path: " + route.pattern.toStdString());
    for (qsizetype i = 0; i < m_routes.size(); ++i) {
        if (m_routes[i].method == route.method && m_patterns[i] == pattern)
            throw std::invalid_argument("a route is declared twice: " + route.pattern.toStdString());
    }
    m_routes.append(std::move(route));
    m_patterns.append(pattern);
}

Router::Match Router::match(const QByteArray &method, const QByteArray &path) const
{
    const QList<QByteArray> segments = segmentsOf(path);
    Match found;
    for (qsizetype i = 0; i < m_routes.size(); ++i) {
        // Fresh for each route, as matches() may fill it and then fail on a later segment.
        QByteArray room;
        if (!matches(m_patterns[i], segments, &room))
            continue;
        if (m_routes[i].method == method)
            return Match{&m_routes[i], room, 0, QByteArray()};
        found.status = 405;
        if (!found.allow.isEmpty())
            found.allow += ", ";
        found.allow += m_routes[i].method;
    }
    if (found.status == 0)
        found.status = 404;
    return found;
}

bool Router::matches(const QList<QByteArray> &pattern, const QList<QByteArray> &path, QByteArray *room)
{
    if (pattern.size() != path.size())
        return false;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == kRoomSegment) {
            if (!roomname::isValid(path[i]))
                return false;
            *room = path[i];
        } else if (pattern[i] != path[i]) {
            return false;
        }
    }
    return true;
}
