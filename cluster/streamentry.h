#pragma once

#include <QByteArray>

#include <compare>
#include <cstddef>
#include <map>
#include <optional>
#include <vector>

struct redisReply;

// What the relays read from Redis, taken as untrusted input: anyone who reaches the
// server can write the room's keys. Each reader checks the shape of a reply, the form of
// every id, tag and number, and a size cap on every field, and turns what passes into
// plain values that no longer point into the reply; what does not pass is refused with
// the reason, so that the relay skips it and says so.

// A stream entry's id: milliseconds and a number within them, both 64-bit.
struct StreamId
{
    quint64 time = 0;
    quint64 sequence = 0;

    static std::optional<StreamId> parse(const QByteArray &text);
    QByteArray text() const;
    auto operator<=>(const StreamId &) const = default;
};

// One entry of the room's stream: the appending relay's tag, the entry's number in that
// relay's series, and whole records.
struct StreamEntry
{
    // A relay's own entries are at most this large; anything larger is not a relay's.
    static constexpr std::size_t kRecordsCap = std::size_t(64) << 10;
    // A tag is a relay's random 64-bit number in hexadecimal.
    static constexpr qsizetype kTagCap = 16;

    enum class Fault { None, Shape, Id, Tag, Sequence, Records, TooLarge };

    StreamId id;
    QByteArray tag;
    quint64 sequence = 0;
    QByteArray records;

    // One element of an XREAD/XRANGE reply: [id, [field, value, ...]]. The id is read
    // even when the rest is refused, so that the reader can step over the entry; Id
    // says there is none to step over.
    static Fault read(const redisReply &reply, StreamEntry &entry);
    static const char *describe(Fault fault);
};

// The reply to one XREAD over several rooms' streams, each read on from the id given
// for it: every stream's entries as StreamEntry::read takes them, in the order read.
// A nil reply (nothing new within the block) or one of another shape reads nothing.
struct StreamRead
{
    struct Item
    {
        StreamEntry entry;
        StreamEntry::Fault fault = StreamEntry::Fault::None;
    };

    std::map<QByteArray, std::vector<Item>> streams;

    // Broken: a stream not asked for, or twice, or an entry whose id does not follow
    // the one before it (or the id read from). Nothing of such a reply can be trusted.
    enum class Outcome { Read, Broken };
    static Outcome read(const redisReply &reply, const std::map<QByteArray, StreamId> &from, StreamRead &read);
};

// What the place check (streamscripts::kCheckPlaces) said of one stream: the read goes
// on from its last entry; entries after it may have been trimmed (the stream starts at
// trimmedTo, when that is known); or Redis no longer holds what was read.
struct PlaceCheck
{
    enum class Outcome { Continues, Trimmed, Lost };

    Outcome outcome = Outcome::Trimmed;
    std::optional<StreamId> trimmedTo;

    // One element of the check's reply. Anything but the check's own answers counts as
    // a place that may be gone, the safe side.
    static PlaceCheck read(const redisReply &reply);
    // The reply for count streams: one check each; all unknown unless it has count.
    static std::vector<PlaceCheck> readAll(const redisReply &reply, std::size_t count);
};

// The room's picture in Redis: the last entry it covers, its records, and the last
// number of every relay's entries up to there.
struct Snapshot
{
    // A relay's picture is the pad's compacted picture, at most 576 KB.
    static constexpr std::size_t kRecordsCap = std::size_t(1) << 20;
    // Every relay that ever appended to the room, one short line each.
    static constexpr std::size_t kSeenCap = std::size_t(1) << 20;

    StreamId id;
    QByteArray records;
    std::map<QByteArray, quint64> seen;

    // The reply to HMGET of id, records and seen: no picture written, one that parses
    // (filled in), or one that does not.
    enum class Outcome { Absent, Valid, Invalid };
    static Outcome read(const redisReply &reply, Snapshot &snapshot);
    static QByteArray seenText(const std::map<QByteArray, quint64> &seen);
};

// A tag of the form a relay gives itself.
bool isRelayTag(const QByteArray &tag);
// A decimal number from 1 to 2^64 - 1, without sign, spaces or leading zeros.
std::optional<quint64> parseEntryNumber(const QByteArray &text);
