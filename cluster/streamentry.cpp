/*
 * Turns raw hiredis replies into checked values: stream entries, whole reads, place checks and the
 * room's snapshot. The readers test a reply's type and element count before they look inside it,
 * and report bad input by a fault, an outcome or an empty optional. Numbers, ids and tags go
 * through the same small parsers wherever they occur, so an entry and a snapshot accept the same
 * spellings. Snapshot::seenText() writes the text that Snapshot::read() parses.
 */
#include "cluster/streamentry.h"

#include "net/drawpoint.h"

#include <QList>

#include <hiredis/hiredis.h>

#include <limits>

namespace {

// An entry's fields: the appending relay's tag, the entry's number, the records.
const QByteArray kTagField = QByteArrayLiteral("r");
const QByteArray kSequenceField = QByteArrayLiteral("s");
const QByteArray kRecordsField = QByteArrayLiteral("d");
// Redis's own ids and the relays' numbers are 64-bit: at most 20 digits.
constexpr qsizetype kNumberDigits = 20;
// An entry has three fields; a few more are tolerated, not thousands.
constexpr std::size_t kFieldCap = 16;

bool isString(const redisReply &reply)
{
    return reply.type == REDIS_REPLY_STRING;
}

// Copies by length, so zero bytes in the records survive and the result outlives the reply.
QByteArray bytesOf(const redisReply &reply)
{
    return QByteArray(reply.str, qsizetype(reply.len));
}

// Takes the one plain decimal spelling of a number: "0" and "70" pass, while "", "07", "+7" and "7
// " do not.
std::optional<quint64> parseNumber(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > kNumberDigits || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    quint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const quint64 digit = quint64(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap unnoticed. With value
        // 1844674407370955161, a digit 5 gives exactly 2^64-1 and passes; a digit 6 is refused.
        if (value > (std::numeric_limits<quint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

// Splits at the first dash and needs a number on both sides: "5-3" parses, while "5-" and "5-3-1"
// fail in parseNumber().
std::optional<StreamId> StreamId::parse(const QByteArray &text)
{
    const qsizetype dash = text.indexOf('-');
    if (dash < 0)
        return std::nullopt;
    const std::optional<quint64> time = parseNumber(text.left(dash));
    const std::optional<quint64> sequence = parseNumber(text.mid(dash + 1));
    if (!time || !sequence)
        return std::nullopt;
    return StreamId{*time, *sequence};
}

QByteArray StreamId::text() const
{
    return QByteArray::number(time) + '-' + QByteArray::number(sequence);
}

// The hex digits leave out space and newline, which separate tags from numbers and lines in
// Snapshot::seenText().
bool isRelayTag(const QByteArray &tag)
{
    if (tag.isEmpty() || tag.size() > StreamEntry::kTagCap)
        return false;
    for (const char c : tag) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Zero is refused because RoomStream::fresh() starts every tag at 0 and drops numbers not above
// the last.
std::optional<quint64> parseEntryNumber(const QByteArray &text)
{
    const std::optional<quint64> number = parseNumber(text);
    if (!number || *number == 0)
        return std::nullopt;
    return number;
}

// Fills entry as far as the checks get. The id comes first, so with any fault but Fault::Id it is
// set, and the reader can still move past the bad entry.
StreamEntry::Fault StreamEntry::read(const redisReply &reply, StreamEntry &entry)
{
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 2 || !isString(*reply.element[0]))
        return Fault::Id;
    const std::optional<StreamId> id = StreamId::parse(bytesOf(*reply.element[0]));
    if (!id)
        return Fault::Id;
    entry.id = *id;
    const redisReply &fields = *reply.element[1];
    if (fields.type != REDIS_REPLY_ARRAY || fields.elements % 2 != 0 || fields.elements > 2 * kFieldCap)
        return Fault::Shape;
    const redisReply *tag = nullptr;
    const redisReply *sequence = nullptr;
    const redisReply *records = nullptr;
    for (std::size_t f = 0; f < fields.elements; f += 2) {
        const redisReply &name = *fields.element[f];
        const redisReply &value = *fields.element[f + 1];
        if (!isString(name) || !isString(value))
            return Fault::Shape;
        const QByteArray key = bytesOf(name);
        // Points at the variable for this field name, or is null for an unknown name, which is
        // passed over. A slot already filled means the field came twice, and the entry is refused
        // rather than one value picked.
        const redisReply **slot = key == kTagField ? &tag
                                  : key == kSequenceField ? &sequence
                                  : key == kRecordsField  ? &records
                                                          : nullptr;
        if (slot && *slot)
            return Fault::Shape;
        if (slot)
            *slot = &value;
    }
    if (!tag || !sequence || !records)
        return Fault::Shape;
    entry.tag = bytesOf(*tag);
    if (!isRelayTag(entry.tag))
        return Fault::Tag;
    const std::optional<quint64> number = parseEntryNumber(bytesOf(*sequence));
    if (!number)
        return Fault::Sequence;
    entry.sequence = *number;
    // Looked at before the copy, so oversized records are never duplicated in memory, and before
    // the whole-record test, so they count as TooLarge whatever their remainder.
    if (records->len > kRecordsCap)
        return Fault::TooLarge;
    if (records->len == 0 || records->len % kRecordSize != 0)
        return Fault::Records;
    entry.records = bytesOf(*records);
    return Fault::None;
}

const char *StreamEntry::describe(Fault fault)
{
    switch (fault) {
    case Fault::None:
        return "fine";
    case Fault::Shape:
        return "not an entry of tag, number and records";
    case Fault::Id:
        return "an id that is not a stream id";
    case Fault::Tag:
        return "a tag that is not a relay's";
    case Fault::Sequence:
        return "a number that is not from 1 to 2^64-1";
    case Fault::Records:
        return "records that are not whole 8-byte records";
    case Fault::TooLarge:
        return "more than 64 KiB of records";
    }
    return "unknown";
}

// from maps each stream asked for to the last entry read there. A reply that is not an array, such
// as nil when nothing is new, gives Read with no streams. On Broken, read may already hold items
// taken before the fault was met.
StreamRead::Outcome StreamRead::read(const redisReply &reply, const std::map<QByteArray, StreamId> &from,
                                     StreamRead &read)
{
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements > from.size())
        return Outcome::Read;
    for (std::size_t s = 0; s < reply.elements; ++s) {
        const redisReply &stream = *reply.element[s];
        if (stream.type != REDIS_REPLY_ARRAY || stream.elements != 2 || !isString(*stream.element[0])
            || stream.element[1]->type != REDIS_REPLY_ARRAY)
            continue;
        const QByteArray key = bytesOf(*stream.element[0]);
        const auto start = from.find(key);
        // A stream that was not asked for, or one named twice, breaks the whole read; a malformed
        // element above is only passed over.
        if (start == from.end() || read.streams.count(key))
            return Outcome::Broken;
        std::vector<Item> &items = read.streams[key];
        const redisReply &entries = *stream.element[1];
        StreamId previous = start->second;
        for (std::size_t i = 0; i < entries.elements; ++i) {
            Item item;
            item.fault = StreamEntry::read(*entries.element[i], item.entry);
            // Ids must rise strictly from the start: after 5-0, the ids 5-1 and 5-2 pass, but a
            // second 5-1 is Broken. Entries with other faults are kept, so that
            // RoomStream::publishRead() can count them and move its place past them.
            if (item.fault == StreamEntry::Fault::Id || !(item.entry.id > previous))
                return Outcome::Broken;
            previous = item.entry.id;
            items.push_back(std::move(item));
        }
    }
    return Outcome::Read;
}

// An array's second element is the id trimmed up to. If it does not parse, trimmedTo stays empty
// and RoomStream::placeChecked() catches up from its own last entry instead.
PlaceCheck PlaceCheck::read(const redisReply &reply)
{
    PlaceCheck check;
    if (reply.type == REDIS_REPLY_INTEGER && reply.integer == 0)
        check.outcome = Outcome::Continues;
    else if (reply.type == REDIS_REPLY_INTEGER && reply.integer == 2)
        check.outcome = Outcome::Lost;
    else if (reply.type == REDIS_REPLY_ARRAY && reply.elements == 2 && isString(*reply.element[1]))
        check.trimmedTo = StreamId::parse(bytesOf(*reply.element[1]));
    return check;
}

// The result has count elements even when the reply has the wrong shape, so a caller that asked
// for one may take front().
std::vector<PlaceCheck> PlaceCheck::readAll(const redisReply &reply, std::size_t count)
{
    std::vector<PlaceCheck> checks(count);
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements != count)
        return checks;
    for (std::size_t i = 0; i < count; ++i)
        checks[i] = read(*reply.element[i]);
    return checks;
}

// Expects the order of the HMGET in RoomStream::catchUp(): id, records, seen. All three nil means
// no snapshot was written; only some nil is Invalid.
Snapshot::Outcome Snapshot::read(const redisReply &reply, Snapshot &snapshot)
{
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 3)
        return Outcome::Invalid;
    const redisReply &id = *reply.element[0];
    const redisReply &records = *reply.element[1];
    const redisReply &seen = *reply.element[2];
    if (id.type == REDIS_REPLY_NIL && records.type == REDIS_REPLY_NIL && seen.type == REDIS_REPLY_NIL)
        return Outcome::Absent;
    if (!isString(id) || !isString(records) || !isString(seen))
        return Outcome::Invalid;
    const std::optional<StreamId> parsed = StreamId::parse(bytesOf(id));
    // Unlike an entry's, a snapshot's records may be empty; the caller checks before publishing
    // them.
    if (!parsed || records.len > kRecordsCap || records.len % kRecordSize != 0 || seen.len > kSeenCap)
        return Outcome::Invalid;
    std::map<QByteArray, quint64> lasts;
    const QByteArray text = bytesOf(seen);
    // The text ends in a newline, so the last piece is empty and skipped; an empty text likewise
    // gives no tags.
    for (const QByteArray &line : text.split('\n')) {
        if (line.isEmpty())
            continue;
        const qsizetype space = line.indexOf(' ');
        const QByteArray tag = line.left(space);
        const std::optional<quint64> last = parseEntryNumber(line.mid(space + 1));
        if (space < 0 || !isRelayTag(tag) || !last || lasts.count(tag))
            return Outcome::Invalid;
        lasts[tag] = *last;
    }
    // Assigned only once everything has parsed, so an Invalid or Absent result leaves the caller's
    // snapshot as it was.
    snapshot.id = *parsed;
    snapshot.records = bytesOf(records);
    snapshot.seen = std::move(lasts);
    return Outcome::Valid;
}

// One line for each tag, in the map's order: tag a1 at 7 and b2 at 3 give "a1 7" and "b2 3", each
// ended by a newline.
QByteArray Snapshot::seenText(const std::map<QByteArray, quint64> &seen)
{
    QByteArray text;
    for (const auto &[tag, sequence] : seen)
        text += tag + ' ' + QByteArray::number(sequence) + '\n';
    return text;
}
