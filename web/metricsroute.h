#pragma once

#include "web/router.h"

#include <QList>

#include <functional>

class MetricsWriter;
class Room;
class WebConnection;
class WebReplies;
struct WebCounters;

// /metrics, the operator's route: the room's figures, the web port's own (WebCounters)
// with its open HTTP connections counted by where they are, and whatever the relay adds
// after them. Costs a walk over the open connections per scrape.
class MetricsRoute
{
public:
    // What the figures are read from, at each scrape: the front's room, counters and
    // fields, as its owner set them; unset fields count no TCP peers and add nothing.
    struct Sources
    {
        const Room &room;
        const WebCounters &counters;
        const std::function<int()> &tcpParticipants;
        const std::function<void(MetricsWriter &out)> &moreMetrics;
    };

    // replies and the sources must outlive the route.
    MetricsRoute(WebReplies &replies, Sources sources) : m_replies(replies), m_sources(sources) {}

    // open: the front's HTTP connections, the asking one among them and not counted;
    // webParticipants: its WebSockets.
    void serve(const Router::Exchange &exchange, const QList<WebConnection *> &open, int webParticipants);

private:
    WebReplies &m_replies;
    const Sources m_sources;
};
