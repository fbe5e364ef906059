#pragma once

#include "web/accesskeys.h"
#include "web/router.h"

#include <QByteArrayView>

#include <functional>
#include <optional>
#include <utility>

class WebReplies;
struct WebCounters;

// Who may do what at the web port, by the key in a request's query (AccessKeys): /role
// tells the page its role before it joins, POST /clear lets a moderator start a room
// afresh, and roleOf gives any route the role its request's key gives. A wrong,
// malformed or oversized key is refused with 403 and the line that says why
// (refusedBadKey); a clear with a key below the moderator's too (refusedNotModerator).
// A clear says everything in its target: one with a body is refused, 413 for a length,
// 400 for a length that is no number or a Transfer-Encoding. Costs what AccessKeys
// costs per key checked.
class AccessRoutes
{
public:
    // replies, counters and clearRoom must outlive the routes; clearRoom is read at each
    // clear, as the front's owner set it, and unset answers 404.
    AccessRoutes(WebReplies &replies, WebCounters &counters, const std::function<bool(QByteArrayView room)> &clearRoom)
        : m_replies(replies)
        , m_counters(counters)
        , m_clearRoom(clearRoom)
    {
    }

    // Without keys everyone has the default role, draw.
    void setKeys(AccessKeys keys) { m_keys = std::move(keys); }

    // The role the exchange's key gives in its room; refused with 403 and its reason when
    // the key gives none.
    std::optional<AccessKeys::Role> roleOf(const Router::Exchange &exchange);

    void serveRole(const Router::Exchange &exchange);
    void serveClear(const Router::Exchange &exchange);

private:
    WebReplies &m_replies;
    WebCounters &m_counters;
    const std::function<bool(QByteArrayView room)> &m_clearRoom;
    AccessKeys m_keys;
};
