/*
 * Turns the room's and the web port's counters into metric families, in a fixed order and by plain
 * reads: nothing is reset or changed here. A figure with a single value goes out through counter;
 * one split by label is announced with family and followed at once by its samples, which repeat
 * the family's name. The text format wants a family's samples together, so a new reason belongs
 * beside its siblings.
 */
#include "web/metricstext.h"

#include "net/drawpoint.h"

void writeMetrics(MetricsWriter &out, const Room::Counters &room, int tcpParticipants, int webParticipants,
                  const WebCounters &web)
{
    out.family("sketchpad_participants", "gauge", "Participants in the room, by kind.");
    out.sample("sketchpad_participants", quint64(tcpParticipants), "kind=\"tcp\"");
    out.sample("sketchpad_participants", quint64(webParticipants), "kind=\"web\"");
    // The room counts bytes, and records are derived by division: with 8-byte records, 800 bytes
    // read as 100 records.
    out.counter("sketchpad_records_in_total", "Records published in the room.", room.bytesIn / kRecordSize);
    // One record taken by three participants adds three here and one to the records in.
    out.counter("sketchpad_records_out_total",
                "Records taken by participants as they were published, each one's copy counted.",
                room.bytesOut / kRecordSize);
    out.counter("sketchpad_bytes_in_total", "Record bytes published in the room.", room.bytesIn);
    out.counter("sketchpad_bytes_out_total", "Record bytes taken by participants as they were published.",
                room.bytesOut);
    // Kept apart from the figures above: a join that replays 500 records adds them here and leaves
    // the records out as they were.
    out.counter("sketchpad_records_replayed_total",
                "Records of the room's picture sent to participants as they joined, each one's copy counted.",
                room.bytesReplayed / kRecordSize);
    out.counter("sketchpad_bytes_replayed_total", "Record bytes of the room's picture sent to joining participants.",
                room.bytesReplayed);
    // One family from two sources: the first reason is the room's own count, the other four are
    // the web port's.
    out.family("sketchpad_cutoffs_total", "counter", "Participants cut off, by reason.");
    out.sample("sketchpad_cutoffs_total", room.cutOffs, "reason=\"behind\"");
    out.sample("sketchpad_cutoffs_total", web.textCutOffs, "reason=\"text_message\"");
    out.sample("sketchpad_cutoffs_total", web.bigMessageCutOffs, "reason=\"message_too_big\"");
    out.sample("sketchpad_cutoffs_total", web.protocolCutOffs, "reason=\"protocol_error\"");
    out.sample("sketchpad_cutoffs_total", web.noPongCutOffs, "reason=\"no_pong\"");
    out.counter("sketchpad_flow_control_pauses_total", "Times the room held its senders back.", room.holds);
    out.family("sketchpad_dropped_records_total", "counter", "Records participants sent that the room dropped, by reason.");
    // forgedClears is already a number of records; the two figures below are bytes and need the
    // division.
    out.sample("sketchpad_dropped_records_total", room.forgedClears, "reason=\"forged_clear\"");
    out.sample("sketchpad_dropped_records_total", room.bytesDroppedViewer / kRecordSize, "reason=\"viewer\"");
    out.sample("sketchpad_dropped_records_total", room.bytesDroppedOutsideDrawFrom / kRecordSize,
               "reason=\"denied_address\"");
    out.family("sketchpad_web_refusals_total", "counter", "Web requests refused, by HTTP status.");
    // One sample per status in the map, in rising order: 404 counted three times and 503 once give
    // two lines, and an empty map leaves the family without samples.
    for (auto it = web.refusals.cbegin(); it != web.refusals.cend(); ++it)
        out.sample("sketchpad_web_refusals_total", it.value(), "status=\"" + QByteArray::number(it.key()) + '"');
    out.family("sketchpad_web_connections", "gauge", "HTTP connections open on the web port, by stage.");
    // Both stage counts are the caller's to fill in: MetricsRoute does it on its own copy just
    // before this call.
    out.sample("sketchpad_web_connections", quint64(web.readingHead), "stage=\"reading_head\"");
    out.sample("sketchpad_web_connections", quint64(web.answering), "stage=\"answered\"");
    out.family("sketchpad_web_admission_refusals_total", "counter",
               "Participants' web requests refused over the connection limits, by limit.");
    out.sample("sketchpad_web_admission_refusals_total", web.refusedPerAddress, "reason=\"per_address\"");
    // "total" names the limit on all participants together, not the sum of this sample and the one
    // above.
    out.sample("sketchpad_web_admission_refusals_total", web.refusedTotal, "reason=\"total\"");
    out.counter("sketchpad_web_operator_refusals_total",
                "Web connections refused at once: over the limits, with the operator's reserve full too.",
                web.refusedOperatorReserve);
    out.family("sketchpad_access_refusals_total", "counter",
               "Requests and connections refused for who they are, by reason.");
    out.sample("sketchpad_access_refusals_total", web.refusedBadKey, "reason=\"bad_key\"");
    out.sample("sketchpad_access_refusals_total", web.refusedNotModerator, "reason=\"not_moderator\"");
    // Two labels in one string; the other two reasons carry no port.
    out.sample("sketchpad_access_refusals_total", web.refusedDenied, "reason=\"denied_address\",port=\"web\"");
    out.family("sketchpad_clears_total", "counter", "Rooms cleared by a moderator, by room.");
    // QMap iterates in key order, so the rooms come out sorted by name at each scrape.
    for (auto it = web.clears.cbegin(); it != web.clears.cend(); ++it)
        out.sample("sketchpad_clears_total", it.value(), "room=\"" + it.key() + '"');
    out.counter("sketchpad_web_accept_pauses_total", "Times the web port paused accepting, out of descriptors.",
                web.acceptPauses);
}
