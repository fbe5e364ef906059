#include "clustermetrics.h"

namespace {

QByteArray counter(const char *name, const char *help, quint64 value)
{
    return QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + " counter\n" + name + ' '
           + QByteArray::number(value) + '\n';
}

} // namespace

QByteArray clusterMetricsText(const RoomStream::Counters &counters)
{
    return counter("sketchpad_redis_error_replies_total", "Error replies from Redis, each waited out and retried.",
                   counters.errorReplies)
           + counter("sketchpad_redis_skipped_entries_total",
                     "Stream entries and pictures in Redis that were not a relay's, skipped.", counters.skippedEntries)
           + counter("sketchpad_redis_places_lost_total",
                     "Times the relay fell behind the stream's trim and sent its peers the room's picture again.",
                     counters.placesLost);
}
