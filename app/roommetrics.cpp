/*
 * Writes the room figures of a registry to a MetricsWriter. It takes a snapshot, moves the rooms
 * with the most participants to the front, and folds the remainder into one summed entry. The
 * metric families then walk that same shortened list, so they agree on which rooms they name.
 */
#include "app/roommetrics.h"

#include "app/roomregistry.h"
#include "net/drawpoint.h"
#include "net/metricswriter.h"

#include <algorithm>

namespace {

const QByteArray kOthers = QByteArrayLiteral("(others)");

QByteArray roomLabel(const QByteArray &name)
{
    return "room=\"" + name + '"';
}

} // namespace

void writeRoomMetrics(MetricsWriter &out, const RoomRegistry &rooms)
{
    // liveRooms() counts the named rooms; the default room is kept apart from them, hence the one
    // added.
    out.gauge("sketchpad_rooms_live", "Rooms in memory, the default room included.", quint64(rooms.liveRooms()) + 1);
    out.family("sketchpad_room_refusals_total", "counter", "Participants refused a room, by reason.");
    out.sample("sketchpad_room_refusals_total", rooms.refusals().full, "reason=\"max_rooms\"");
    out.sample("sketchpad_room_refusals_total", rooms.refusals().unreadable, "reason=\"room_file\"");

    std::vector<RoomRegistry::Figures> figures = rooms.figures();
    const bool more = std::ssize(figures) > kBusiestRooms;
    // The smaller of the two sizes keeps the iterator inside the vector: with 5 rooms it is the
    // end, and nothing is left to sum.
    const auto busiest = figures.begin() + std::min<std::ptrdiff_t>(kBusiestRooms, std::ssize(figures));
    std::partial_sort(figures.begin(), busiest, figures.end(), [](const auto &a, const auto &b) {
        // Equal crowds are ordered by name, so that rooms tied at the cut do not swap places from
        // one scrape to the next.
        return a.members != b.members ? a.members > b.members : a.name < b.name;
    });
    RoomRegistry::Figures others{kOthers, 0, {}};
    for (auto it = busiest; it != figures.end(); ++it) {
        others.members += it->members;
        others.counters.bytesIn += it->counters.bytesIn;
        others.counters.bytesOut += it->counters.bytesOut;
        others.counters.cutOffs += it->counters.cutOffs;
        others.counters.forgedClears += it->counters.forgedClears;
        others.counters.bytesDroppedViewer += it->counters.bytesDroppedViewer;
        others.counters.bytesDroppedOutsideDrawFrom += it->counters.bytesDroppedOutsideDrawFrom;
    }
    figures.erase(busiest, figures.end());
    // Added after the erase, so that it comes last and is never ranked. With 25 rooms, 20 keep
    // their names and 5 are summed, 21 entries in all; with 20 there is no summed entry.
    if (more)
        figures.push_back(others);

    // One loop for each family, not one for each room: the text format wants a family's samples
    // together under its heading.
    out.family("sketchpad_room_participants", "gauge", "Participants in the busiest rooms, the rest summed.");
    for (const auto &room : figures)
        out.sample("sketchpad_room_participants", room.members, roomLabel(room.name));
    out.family("sketchpad_room_records_in_total", "counter", "Records published in the busiest rooms.");
    // The counters hold bytes; dividing by the record size gives records.
    for (const auto &room : figures)
        out.sample("sketchpad_room_records_in_total", room.counters.bytesIn / kRecordSize, roomLabel(room.name));
    out.family("sketchpad_room_records_out_total", "counter",
               "Records taken by participants of the busiest rooms, each one's copy counted.");
    for (const auto &room : figures)
        out.sample("sketchpad_room_records_out_total", room.counters.bytesOut / kRecordSize, roomLabel(room.name));
    out.family("sketchpad_room_cutoffs_total", "counter", "Participants of the busiest rooms cut off for not reading.");
    for (const auto &room : figures)
        out.sample("sketchpad_room_cutoffs_total", room.counters.cutOffs, roomLabel(room.name));
    // Each room's own --draw-from shows here: its drops land in the room it rules.
    out.family("sketchpad_room_dropped_records_total", "counter",
               "Records participants of the busiest rooms sent that their room dropped, by reason.");
    for (const auto &room : figures) {
        const QByteArray label = roomLabel(room.name);
        // Forged clears are counted one by one already, so they are not divided as the byte
        // counters below are.
        out.sample("sketchpad_room_dropped_records_total", room.counters.forgedClears,
                   label + ",reason=\"forged_clear\"");
        out.sample("sketchpad_room_dropped_records_total", room.counters.bytesDroppedViewer / kRecordSize,
                   label + ",reason=\"viewer\"");
        out.sample("sketchpad_room_dropped_records_total", room.counters.bytesDroppedOutsideDrawFrom / kRecordSize,
                   label + ",reason=\"denied_address\"");
    }
}
