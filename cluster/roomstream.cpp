#include "cluster/roomstream.h"

#include "cluster/streamscripts.h"
#include "net/drawpoint.h"

#include <QRandomGenerator>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace {

// An entry's fields (see streamentry.cpp) and the snapshot's: the last entry it covers,
// its records, and the last entry number of every relay up to there, so that a relay
// starting from it drops what is appended again behind it.
const QByteArray kTagField = QByteArrayLiteral("r");
const QByteArray kSequenceField = QByteArrayLiteral("s");
const QByteArray kRecordsField = QByteArrayLiteral("d");
const QByteArray kIdField = QByteArrayLiteral("id");
const QByteArray kPictureField = QByteArrayLiteral("records");
const QByteArray kSeenField = QByteArrayLiteral("seen");

QByteArray newTag()
{
    return QByteArray::number(QRandomGenerator::system()->generate64(), 16);
}

QString errorText(const redisReply &reply)
{
    return QString::fromUtf8(reply.str, qsizetype(reply.len));
}

} // namespace

using namespace streamscripts;

RoomStream::RoomStream(Room &room, const ClusterAddress &address, PictureSource picture, QObject *parent)
    : QObject(parent)
    , m_room(room)
    , m_address(address)
    , m_picture(std::move(picture))
    , m_reader(address)
    , m_writer(address)
    , m_tag(newTag())
{
    for (RedisLink *link : {&m_reader, &m_writer}) {
        connect(link, &RedisLink::connected, this, &RoomStream::linkConnected);
        connect(link, &RedisLink::lost, this, &RoomStream::linkLost);
    }
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &RoomStream::connectLinks);
    m_readPause.setSingleShot(true);
    connect(&m_readPause, &QTimer::timeout, this, &RoomStream::readNext);
    m_appendPause.setSingleShot(true);
    connect(&m_appendPause, &QTimer::timeout, this, &RoomStream::appendHeld);
    m_room.setSequencer(this);
}

RoomStream::~RoomStream()
{
    m_room.setSequencer(nullptr);
}

void RoomStream::start()
{
    connectLinks();
}

void RoomStream::connectLinks()
{
    m_state = State::Connecting;
    m_reader.open();
    m_writer.open();
}

void RoomStream::linkConnected()
{
    if (m_state != State::Connecting || !m_reader.isConnected() || !m_writer.isConnected())
        return;
    m_state = State::Syncing;
    if (m_started)
        checkPlace(true);
    else
        loadPicture();
}

void RoomStream::linkLost(const QString &reason)
{
    // The other link's word, or a late one from a round already given up.
    if (m_state == State::Idle || m_state == State::Waiting)
        return;
    m_reader.close();
    m_writer.close();
    m_readPause.stop();
    m_read.clear();
    // Whatever was sent and not confirmed goes again; an entry that did arrive is dropped
    // by its number wherever it is read twice.
    restartAppends();
    if (!m_started) {
        m_state = State::Idle;
        emit failed(QStringLiteral("cannot reach Redis at %1: %2").arg(m_address.url(), reason));
        return;
    }
    if (!m_away) {
        m_away = true;
        emit notice(QStringLiteral("lost Redis at %1 (%2); holding the room's records and retrying")
                        .arg(m_address.server(), reason));
    }
    m_state = State::Waiting;
    m_retry.start(m_backoff);
    m_backoff = std::min(m_backoff * 2, kLastRetry);
}

// A read that Redis refuses (loading, busy, ...): the links start again after a pause.
bool RoomStream::replyFailed(const redisReply &reply)
{
    if (reply.type != REDIS_REPLY_ERROR)
        return false;
    ++m_counters.errorReplies;
    linkLost(QStringLiteral("Redis said: %1").arg(errorText(reply)));
    return true;
}

void RoomStream::loadPicture()
{
    catchUp(std::nullopt);
}

void RoomStream::checkPlace(bool reconnected)
{
    m_reader.send({"EVAL", kCheckPlace, "1", m_address.streamKey(), m_lastId.text(), reconnected ? "1" : "0"},
                  [this, reconnected](const redisReply &reply) { placeChecked(reply, reconnected); });
}

void RoomStream::placeChecked(const redisReply &reply, bool reconnected)
{
    if (replyFailed(reply) || (m_state != State::Syncing && m_state != State::Live))
        return;
    std::optional<StreamId> trimmedTo;
    if (reply.type == REDIS_REPLY_ARRAY && reply.elements == 2 && reply.element[1]->type == REDIS_REPLY_STRING)
        trimmedTo = StreamId::parse(QByteArray(reply.element[1]->str, qsizetype(reply.element[1]->len)));
    if (reply.type == REDIS_REPLY_INTEGER && reply.integer == 0) {
        if (reconnected)
            goLive();
        else
            publishRead();
        return;
    }
    m_read.clear();
    m_state = State::Syncing;
    if (reply.type == REDIS_REPLY_INTEGER && reply.integer == 2) {
        roomLost();
        return;
    }
    ++m_counters.placesLost;
    // Away from Redis, this relay cannot tell a trim from entries Redis lost: what only
    // it read goes back into the room with its picture.
    if (reconnected)
        queueOwnPicture();
    catchUp(trimmedTo ? trimmedTo : m_lastId);
}

// The room's picture from Redis: on start (nothing trimmed to), or for a relay whose
// place in the stream is gone (trimmed up to trimmedTo).
void RoomStream::catchUp(std::optional<StreamId> trimmedTo)
{
    auto streamEnd = std::make_shared<std::optional<StreamId>>();
    m_writer.send({"EVAL", kStreamEnd, "1", m_address.streamKey()}, [this, streamEnd](const redisReply &reply) {
        if (!replyFailed(reply) && reply.type == REDIS_REPLY_STRING)
            *streamEnd = StreamId::parse(QByteArray(reply.str, qsizetype(reply.len)));
    });
    m_writer.send({"HMGET", m_address.snapshotKey(), kIdField, kPictureField, kSeenField}, [this, trimmedTo, streamEnd](
                                                                                                const redisReply &reply) {
        if (m_state != State::Syncing)
            return;
        Snapshot snapshot;
        Snapshot::Outcome outcome = Snapshot::Outcome::Invalid;
        if (reply.type == REDIS_REPLY_ERROR)
            ++m_counters.errorReplies;
        else
            outcome = Snapshot::read(reply, snapshot);
        if (outcome == Snapshot::Outcome::Valid && (!*streamEnd || **streamEnd < snapshot.id))
            outcome = Snapshot::Outcome::Invalid;
        if (outcome == Snapshot::Outcome::Invalid) {
            ++m_counters.skippedEntries;
            m_snapshotDue = true;
            emit notice(QStringLiteral("the room's picture in Redis is not a relay's; ignored, and written again"));
        }
        const bool covers = outcome == Snapshot::Outcome::Valid && snapshot.id > m_lastId
                            && (!trimmedTo || snapshot.id >= *trimmedTo);
        if (trimmedTo && !covers) {
            // Trimmed, and no picture behind the trim: not the relays' doing.
            roomLost();
            return;
        }
        if (trimmedTo)
            emit notice(QStringLiteral("this relay fell behind what Redis still holds of the room; its peers get "
                                       "the room's picture again%1")
                            .arg(m_ownPictureQueued ? QStringLiteral(", and this relay's picture goes back into it")
                                                    : QString()));
        if (covers) {
            if (!snapshot.records.isEmpty())
                m_room.publish(snapshot.records.constData(), std::size_t(snapshot.records.size()));
            m_lastId = snapshot.id;
            for (const auto &[tag, last] : snapshot.seen)
                m_seen[tag] = std::max(m_seen[tag], last);
        }
        goLive();
    });
}

// Redis no longer holds entries it took (restarted without its data, or the room's keys
// went): what each relay read of them is only in the relays' pictures. Each appends its
// own picture again, so that every relay's peers end with all of them, and reads the
// stream as it is now from its start; entries it had read already are dropped by their
// numbers.
void RoomStream::roomLost()
{
    emit notice(QStringLiteral("Redis no longer holds the room; this relay's picture goes back into it"));
    queueOwnPicture();
    m_lastId = StreamId{};
    m_snapshotDue = true;
    goLive();
}

void RoomStream::queueOwnPicture()
{
    if (std::exchange(m_ownPictureQueued, true))
        return;
    const QByteArray picture = m_picture();
    m_held.prepend(picture.constData(), std::size_t(picture.size()));
}

void RoomStream::goLive()
{
    m_state = State::Live;
    m_ownPictureQueued = false;
    m_backoff = kFirstRetry;
    if (!m_started) {
        m_started = true;
        emit ready();
    }
    if (m_away) {
        m_away = false;
        emit notice(QStringLiteral("Redis at %1 is back; appending %2 held bytes")
                        .arg(m_address.server())
                        .arg(heldBytes()));
    }
    readNext();
    appendHeld();
}

void RoomStream::readNext()
{
    if (m_state != State::Live)
        return;
    const FlowControl::ReadPace pace = m_room.flow().readPace();
    const std::size_t entries = pace.bytes / kEntryBytes;
    // The room's members are too far behind: what is read now would cut them off.
    if (entries == 0) {
        m_readPause.start(std::chrono::duration_cast<std::chrono::milliseconds>(pace.wait));
        return;
    }
    // Redis sends an entry whole, however large: after one beyond the cap, one entry a
    // read, so that a run of them is not taken many at a time.
    const std::size_t count = m_oversized ? 1 : entries;
    m_reader.send({"XREAD", "COUNT", QByteArray::number(count), "BLOCK", QByteArray::number(kReadBlock.count()),
                   "STREAMS", m_address.streamKey(), m_lastId.text()},
                  [this](const redisReply &reply) { readEntries(reply); });
    // Right behind the read on the same link: if nothing after the last entry was
    // trimmed by now, nothing was before the read either.
    checkPlace(false);
}

void RoomStream::readEntries(const redisReply &reply)
{
    if (replyFailed(reply) || m_state != State::Live)
        return;
    m_read.clear();
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 1 || reply.element[0]->type != REDIS_REPLY_ARRAY
        || reply.element[0]->elements != 2 || reply.element[0]->element[1]->type != REDIS_REPLY_ARRAY)
        return;
    const redisReply &entries = *reply.element[0]->element[1];
    StreamId previous = m_lastId;
    for (std::size_t i = 0; i < entries.elements; ++i) {
        Read read{{}, StreamEntry::Fault::None};
        read.fault = StreamEntry::read(*entries.element[i], read.entry);
        if (read.fault == StreamEntry::Fault::Id || !(read.entry.id > previous)) {
            m_read.clear();
            linkLost(QStringLiteral("Redis sent entries out of the stream's order"));
            return;
        }
        previous = read.entry.id;
        m_read.push_back(std::move(read));
    }
}

void RoomStream::publishRead()
{
    // Every member gets the whole read with one write, but for a picture written on the
    // way, which must hold exactly the records up to its entry.
    std::optional<Room::Batch> batch;
    batch.emplace(m_room);
    m_oversized = false;
    for (Read &read : m_read) {
        const StreamEntry &entry = read.entry;
        m_oversized = m_oversized || read.fault == StreamEntry::Fault::TooLarge;
        if (read.fault != StreamEntry::Fault::None) {
            skip(read.fault, QString::fromLatin1(entry.id.text()));
            continue;
        }
        if (entry.tag == m_tag && entry.sequence >= m_nextSequence)
            takeNewTag();
        if (!fresh(entry.tag, entry.sequence))
            continue;
        m_room.publish(entry.records.constData(), std::size_t(entry.records.size()));
        if (entry.tag != m_tag && !m_snapshotDue)
            continue;
        if (entry.tag == m_tag)
            m_ownSinceSnapshot += std::size_t(entry.records.size());
        m_lastId = entry.id;
        // Never more bytes of pictures written than of records appended.
        if (m_snapshotDue || m_ownSinceSnapshot >= std::max(kSnapshotBytes, m_pictureBytes)) {
            batch.reset();
            writeSnapshot();
            batch.emplace(m_room);
        }
    }
    if (!m_read.empty())
        m_lastId = m_read.back().entry.id;
    m_read.clear();
    batch.reset();
    const FlowControl::Clock::duration wait = m_room.flow().readPace().wait;
    if (wait == FlowControl::Clock::duration::zero())
        readNext();
    else
        m_readPause.start(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
}

void RoomStream::skip(StreamEntry::Fault fault, const QString &what)
{
    ++m_counters.skippedEntries;
    if (m_skipsSaid.insert(fault).second)
        emit notice(QStringLiteral("skipped stream entry %1: %2 (more such are only counted)")
                        .arg(what, QString::fromLatin1(StreamEntry::describe(fault))));
}

bool RoomStream::fresh(const QByteArray &tag, quint64 sequence)
{
    quint64 &last = m_seen[tag];
    if (sequence <= last)
        return false;
    last = sequence;
    return true;
}

// Someone else wrote an entry with this relay's tag and a number it has not reached:
// every relay now drops this relay's entries up to that number. It goes on under a new
// tag, and what it has not yet seen confirmed goes again under it.
void RoomStream::takeNewTag()
{
    emit notice(QStringLiteral("an entry in the stream carries this relay's tag; going on with a new one"));
    ++m_counters.skippedEntries;
    m_tag = newTag();
    m_nextSequence = 1;
    for (Entry &entry : m_unconfirmed)
        entry.sequence = m_nextSequence++;
    restartAppends();
    appendHeld();
}

void RoomStream::writeSnapshot()
{
    if (m_lastId == StreamId{})
        return;
    m_snapshotDue = false;
    m_ownSinceSnapshot = 0;
    const QByteArray picture = m_picture();
    m_pictureBytes = std::size_t(picture.size());
    m_writer.send({"EVAL", kWriteSnapshot, "2", m_address.snapshotKey(), m_address.streamKey(), m_lastId.text(),
                   picture, Snapshot::seenText(m_seen)},
                  [this](const redisReply &reply) {
                      // The next picture is due after as many records again; the room
                      // goes on meanwhile.
                      if (reply.type == REDIS_REPLY_ERROR)
                          refused(QStringLiteral("the room's picture (%1)").arg(errorText(reply)));
                  });
}

std::size_t RoomStream::heldBytes() const
{
    return m_held.size() + m_unconfirmedBytes;
}

std::size_t RoomStream::capacity() const
{
    const std::size_t held = heldBytes();
    const std::size_t free = held < kHeldBound ? kHeldBound - held : 0;
    // A sliver would let the room read less than a record at a time.
    return free < kReadBudget ? 0 : free;
}

void RoomStream::submit(const char *data, std::size_t size)
{
    // Out at once while fewer than kAppendsInFlight wait for Redis; under load the
    // records gather meanwhile and go in fuller entries.
    m_held.append(data, size);
    appendHeld();
}

void RoomStream::appendHeld()
{
    if (m_state != State::Live || m_appendPause.isActive())
        return;
    while (m_inFlight < kAppendsInFlight) {
        if (std::size_t(m_inFlight) == m_unconfirmed.size()) {
            if (m_held.empty())
                return;
            const std::size_t size = std::min(m_held.size(), std::size_t(kEntryBytes));
            m_unconfirmed.push_back({m_nextSequence++, QByteArray(m_held.data(), qsizetype(size))});
            m_unconfirmedBytes += size;
            m_held.consume(size);
        }
        const Entry &entry = m_unconfirmed[std::size_t(m_inFlight)];
        // The first in flight follows entries already in; the others follow the one
        // before them, or do not go in.
        append(entry, m_inFlight == 0 ? 0 : entry.sequence - 1);
        ++m_inFlight;
    }
}

void RoomStream::append(const Entry &entry, quint64 after)
{
    m_writer.send({"EVAL", kAppend, "2", m_address.streamKey(), m_address.appendedKey(), m_tag,
                   QByteArray::number(entry.sequence), entry.records, QByteArray::number(after)},
                  [this, round = m_round](const redisReply &reply) { appended(reply, round); });
}

void RoomStream::appended(const redisReply &reply, quint64 round)
{
    if (round != m_round || m_unconfirmed.empty())
        return;
    if (reply.type == REDIS_REPLY_ERROR) {
        refused(QStringLiteral("the room's records (%1)").arg(errorText(reply)));
        restartAppends();
        m_appendPause.start(m_appendBackoff);
        m_appendBackoff = std::min(m_appendBackoff * 2, kLastRetry);
        return;
    }
    if (reply.type != REDIS_REPLY_INTEGER || reply.integer != 1) {
        // The entry before it is not in: they go again from the first unconfirmed.
        restartAppends();
        appendHeld();
        return;
    }
    if (m_refusing) {
        m_refusing = false;
        emit notice(QStringLiteral("Redis at %1 takes the room's records again").arg(m_address.server()));
    }
    m_appendBackoff = kFirstRetry;
    const bool wasFull = capacity() == 0;
    m_unconfirmedBytes -= std::size_t(m_unconfirmed.front().records.size());
    m_unconfirmed.pop_front();
    --m_inFlight;
    if (wasFull && capacity() > 0)
        m_room.resumeInput();
    appendHeld();
}

void RoomStream::refused(const QString &what)
{
    ++m_counters.errorReplies;
    if (m_refusing)
        return;
    m_refusing = true;
    emit notice(QStringLiteral("Redis at %1 refused %2; holding the room's records and retrying")
                    .arg(m_address.server(), what));
}

void RoomStream::restartAppends()
{
    ++m_round;
    m_inFlight = 0;
}
