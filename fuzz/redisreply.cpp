// Fuzz target: what a relay reads from Redis. The input is the bytes of Redis replies
// (RESP); hiredis's reader turns them into replies, and each is read as an XREAD reply
// of stream entries, alone and as the read of several rooms' streams, as the answers
// of a place check, and as a snapshot (HMGET of id, records, seen). Whatever is taken
// in must keep the caps and forms the relay relies on: whole records within the entry
// and picture caps, relay tags, numbers from 1, ids that print back as they parse.

#include "cluster/streamentry.h"
#include "fuzz/check.h"
#include "net/drawpoint.h"

#include <hiredis/hiredis.h>

#include <cstdint>
#include <map>
#include <vector>

namespace {

// A reply nests entries in [[stream, [entry...]]]; deeper is not the relay's concern.
constexpr int kDepth = 3;
// hiredis allocates an aggregate's elements when it reads the count, before they arrive.
// Redis declares only what it sends, so counts of more digits than this, which would
// only measure the allocator, are left out.
constexpr std::size_t kCountDigits = 4;

bool declaresHugeCount(const std::uint8_t *data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != '*' && data[i] != '%' && data[i] != '~' && data[i] != '>')
            continue;
        std::size_t digits = 0;
        while (i + 1 + digits < size && data[i + 1 + digits] >= '0' && data[i + 1 + digits] <= '9')
            ++digits;
        if (digits > kCountDigits)
            return true;
    }
    return false;
}

void checkId(const StreamId &id)
{
    const std::optional<StreamId> again = StreamId::parse(id.text());
    FUZZ_CHECK(again && *again == id, "a stream id does not print back as it parsed");
}

void readEntries(const redisReply &reply, int depth)
{
    StreamEntry entry;
    const StreamEntry::Fault fault = StreamEntry::read(reply, entry);
    if (fault != StreamEntry::Fault::Id)
        checkId(entry.id);
    if (fault == StreamEntry::Fault::None) {
        FUZZ_CHECK(!entry.records.isEmpty() && std::size_t(entry.records.size()) <= StreamEntry::kRecordsCap,
                   "an entry taken in is empty or beyond its cap");
        FUZZ_CHECK(entry.records.size() % qsizetype(kRecordSize) == 0, "an entry taken in holds part of a record");
        FUZZ_CHECK(isRelayTag(entry.tag), "an entry taken in has a tag that is not a relay's");
        FUZZ_CHECK(entry.sequence >= 1, "an entry taken in has number 0");
    }
    if (depth < kDepth && reply.type == REDIS_REPLY_ARRAY) {
        for (std::size_t i = 0; i < reply.elements; ++i)
            readEntries(*reply.element[i], depth + 1);
    }
}

// The streams a read asks for: what the fuzzer writes as a stream's name is one of
// them when it names one of these, so both a read that is taken and one that names a
// stream not asked for are reached.
const std::map<QByteArray, StreamId> kAskedFor{{"a", StreamId{}}, {"b", StreamId{5, 0}}, {"s", StreamId{1, 1}}};

void readStreams(const redisReply &reply)
{
    StreamRead read;
    if (StreamRead::read(reply, kAskedFor, read) != StreamRead::Outcome::Read)
        return;
    for (const auto &[key, items] : read.streams) {
        FUZZ_CHECK(kAskedFor.count(key), "a read holds a stream not asked for");
        StreamId previous = kAskedFor.at(key);
        for (const StreamRead::Item &item : items) {
            FUZZ_CHECK(item.entry.id > previous, "a read's entries are out of the stream's order");
            previous = item.entry.id;
            checkId(item.entry.id);
            if (item.fault == StreamEntry::Fault::None)
                FUZZ_CHECK(!item.entry.records.isEmpty()
                               && std::size_t(item.entry.records.size()) <= StreamEntry::kRecordsCap
                               && item.entry.records.size() % qsizetype(kRecordSize) == 0,
                           "an entry read is empty, beyond its cap or holds part of a record");
        }
    }
}

void readPlaces(const redisReply &reply)
{
    for (std::size_t count : {std::size_t(1), std::size_t(3), reply.type == REDIS_REPLY_ARRAY ? reply.elements : 0}) {
        const std::vector<PlaceCheck> checks = PlaceCheck::readAll(reply, count);
        FUZZ_CHECK(checks.size() == count, "a place check answers for another number of streams");
        for (const PlaceCheck &check : checks) {
            FUZZ_CHECK(!check.trimmedTo || check.outcome == PlaceCheck::Outcome::Trimmed,
                       "a place check names a trim it did not find");
            if (check.trimmedTo)
                checkId(*check.trimmedTo);
        }
    }
}

void readSnapshot(const redisReply &reply)
{
    Snapshot snapshot;
    if (Snapshot::read(reply, snapshot) != Snapshot::Outcome::Valid)
        return;
    checkId(snapshot.id);
    FUZZ_CHECK(std::size_t(snapshot.records.size()) <= Snapshot::kRecordsCap
                   && snapshot.records.size() % qsizetype(kRecordSize) == 0,
               "a picture taken in is beyond its cap or holds part of a record");
    for (const auto &[tag, last] : snapshot.seen)
        FUZZ_CHECK(isRelayTag(tag) && last >= 1, "a picture taken in names a relay wrongly");
    const QByteArray seen = Snapshot::seenText(snapshot.seen);
    FUZZ_CHECK(std::size_t(seen.size()) <= Snapshot::kSeenCap || snapshot.seen.empty(),
               "a picture's relays print beyond their cap");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (declaresHugeCount(data, size))
        return 0;
    redisReader *reader = redisReaderCreate();
    FUZZ_CHECK(reader, "redisReaderCreate");
    redisReaderFeed(reader, reinterpret_cast<const char *>(data), size);
    for (;;) {
        void *reply = nullptr;
        if (redisReaderGetReply(reader, &reply) != REDIS_OK || !reply)
            break;
        const auto &read = *static_cast<const redisReply *>(reply);
        readEntries(read, 0);
        readStreams(read);
        readPlaces(read);
        readSnapshot(read);
        freeReplyObject(reply);
    }
    redisReaderFree(reader);
    return 0;
}
