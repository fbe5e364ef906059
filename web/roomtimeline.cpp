#include "web/roomtimeline.h"

#include "net/drawpoint.h"
#include "pad/filmtimeline.h"

#include <QtEndian>

#include <cmath>
#include <optional>

namespace {

// The room's records and marks, the oldest compacted into their picture when there are
// more than the timeline keeps the times of.
struct Kept
{
    QByteArray records;
    std::vector<RoomContents::TimeMark> marks;
};

Kept keepLast(const RoomContents &contents)
{
    const qsizetype count = contents.records.size() / qsizetype(kRecordSize);
    const qsizetype cut = count - RoomTimeline::kMaxTimedRecords;
    if (cut <= 0)
        return {contents.records, contents.times};
    PadHistory history;
    history.append(contents.records.constData(), std::size_t(cut) * kRecordSize);
    Kept kept{history.replay(), {}};
    const qsizetype picture = kept.records.size() / qsizetype(kRecordSize);
    kept.records += contents.records.mid(cut * qsizetype(kRecordSize));
    // The picture shows when the record it was cut at came.
    for (const RoomContents::TimeMark &mark : contents.times) {
        if (mark.firstRecord <= cut) {
            kept.marks.assign(1, {0, mark.msecs});
            continue;
        }
        kept.marks.push_back({mark.firstRecord - cut + picture, mark.msecs});
    }
    return kept;
}

void appendU32(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToLittleEndian<quint32>(value, bytes);
    out.append(bytes, 4);
}

} // namespace

QByteArray RoomTimeline::encode(const RoomContents &contents)
{
    const Kept kept = keepLast(contents);
    const qsizetype count = kept.records.size() / qsizetype(kRecordSize);
    const FilmTimeline timeline(kept.marks, count, std::nullopt);
    const std::vector<FilmTimeline::Step> &steps = timeline.steps();
    QByteArray out;
    out.reserve(kHeaderSize + kStepSize * qsizetype(steps.size()) + kept.records.size());
    appendU32(out, quint32(count));
    appendU32(out, quint32(steps.size()));
    char speed[8];
    qToLittleEndian<double>(timeline.speed(), speed);
    out.append(speed, 8);
    for (const FilmTimeline::Step &step : steps) {
        appendU32(out, quint32(step.endRecord));
        // The film's steps are at its default speed; the page plays them at any.
        appendU32(out, quint32(std::llround(step.filmMs * timeline.speed())));
    }
    out += kept.records;
    return out;
}

QByteArray RoomTimeline::ofRoomFile(const QString &path)
{
    return encode(RoomContents::read(path));
}
