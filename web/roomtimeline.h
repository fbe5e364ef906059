#pragma once

#include "store/padhistory.h"
#include "store/roomcontents.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// /timeline: what the page needs to play its room back, built off the room file. The
// room's records, and when each shows in the replay by the film's own timing rule
// (FilmTimeline: pauses longer than a second shortened to one, at the film's default
// speed unless the viewer picks another). Little-endian:
//
//   0   4    records   u32 R
//   4   4    steps     u32 N
//   8   8    speed     f64, the default speed: times faster than drawn, at least 1,
//                      so that the whole replay takes at most 20 s
//  16   8N   steps     each u32 end, u32 ms: the records before end have all shown by
//                      ms of the room's time (at 1x, pauses shortened) from the first
//                      step; both rise
//  16+8N 8R  records   the room's records as on the wire, in the room's order
//
// The answer is bounded whatever the file holds: only the last kMaxTimedRecords keep
// their times; those before them are compacted into the picture they draw (at most
// PadHistory::kPositions records), shown at once at the replay's start, as a room
// file's compaction does. Costs time linear in the file, on the caller's thread.
class RoomTimeline
{
public:
    // Records that keep their own times: 1 MiB of them.
    static constexpr qsizetype kMaxTimedRecords = qsizetype(1) << 17;
    static constexpr qsizetype kHeaderSize = 16;
    static constexpr qsizetype kStepSize = 8;
    // The largest answer: a step per timed record, the compacted picture's step, and
    // the records.
    static constexpr qsizetype kMaxSize =
        kHeaderSize + kStepSize * (kMaxTimedRecords + 1) + 8 * (kMaxTimedRecords + qsizetype(PadHistory::kPositions));

    static QByteArray encode(const RoomContents &contents);
    // The timeline of the room kept in path. Throws RoomFileError when it cannot be read.
    static QByteArray ofRoomFile(const QString &path);
};
