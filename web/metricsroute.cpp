/*
 * Answers a scrape by joining the stored counters with a fresh count of the open connections and
 * writing both through one MetricsWriter.
 */
#include "web/metricsroute.h"

#include "web/metricstext.h"
#include "web/webconnection.h"
#include "web/webreplies.h"

void MetricsRoute::serve(const Router::Exchange &exchange, const QList<WebConnection *> &open, int webParticipants)
{
    // A copy: the stage counts added below hold for this scrape only and must not pile up in the
    // front's counters.
    WebCounters counters = m_sources.counters;
    for (const WebConnection *connection : open) {
        if (connection == exchange.connection)
            continue;
        ++(connection->stage() == WebConnection::Stage::Head ? counters.readingHead : counters.answering);
    }
    MetricsWriter out;
    writeMetrics(out, m_sources.room.counters(), m_sources.tcpParticipants ? m_sources.tcpParticipants() : 0,
                 webParticipants, counters);
    if (m_sources.moreMetrics)
        m_sources.moreMetrics(out);
    m_replies.respond(exchange.connection, 200, "text/plain; version=0.0.4; charset=utf-8", out.text());
}
