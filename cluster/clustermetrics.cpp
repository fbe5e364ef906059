/*
 * Passes three running totals about Redis to the metrics writer as counters, in a fixed order; it
 * only reads them and keeps no state, so a call reports them as they stand.
 */
#include "cluster/clustermetrics.h"

void writeClusterMetrics(MetricsWriter &out, const ClusterLink::Counters &counters)
{
    out.counter("sketchpad_redis_error_replies_total", "Error replies from Redis, each waited out and retried.",
                counters.errorReplies);
    out.counter("sketchpad_redis_skipped_entries_total",
                "Stream entries and pictures in Redis that were not a relay's, skipped.", counters.skippedEntries);
    out.counter("sketchpad_redis_places_lost_total",
                "Times the relay fell behind the stream's trim and sent its peers the room's picture again.",
                counters.placesLost);
}
