#include "roomstream.h"

#include "drawpoint.h"

#include <QRandomGenerator>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <compare>
#include <memory>
#include <optional>
#include <utility>

namespace {

// An entry's fields: the appending relay's tag, the entry's number, the records.
const QByteArray kTagField = QByteArrayLiteral("r");
const QByteArray kSequenceField = QByteArrayLiteral("s");
const QByteArray kRecordsField = QByteArrayLiteral("d");
// The snapshot's fields: the last entry it covers, its records, and the last entry
// number of every relay up to there, so that a relay starting from it drops what is
// appended again behind it.
const QByteArray kIdField = QByteArrayLiteral("id");
const QByteArray kPictureField = QByteArrayLiteral("records");
const QByteArray kSeenField = QByteArrayLiteral("seen");
const QByteArray kNoEntry = QByteArrayLiteral("0-0");

// Writes a picture only over an older one, and trims the stream up to the picture it
// replaces: relays a little behind the new one still find their place in the stream.
const QByteArray kWriteSnapshot = QByteArrayLiteral(R"lua(
local current = redis.call('HGET', KEYS[1], 'id')
if current then
    local cms, cseq = string.match(current, '^(%d+)-(%d+)$')
    local nms, nseq = string.match(ARGV[1], '^(%d+)-(%d+)$')
    cms, cseq, nms, nseq = tonumber(cms), tonumber(cseq), tonumber(nms), tonumber(nseq)
    if cms > nms or (cms == nms and cseq >= nseq) then
        return 0
    end
    redis.call('XTRIM', KEYS[2], 'MINID', current)
end
redis.call('HSET', KEYS[1], 'id', ARGV[1], 'records', ARGV[2], 'seen', ARGV[3])
return 1
)lua");

// Bytes already taken from the front of the held records before they move up.
constexpr qsizetype kHeldCompact = qsizetype(1) << 20;

struct StreamId
{
    quint64 time = 0;
    quint64 sequence = 0;
    auto operator<=>(const StreamId &) const = default;
};

StreamId parseId(const QByteArray &text)
{
    const qsizetype dash = text.indexOf('-');
    return {text.left(dash).toULongLong(), text.mid(dash + 1).toULongLong()};
}

QByteArray bytesOf(const redisReply &reply)
{
    return reply.type == REDIS_REPLY_STRING ? QByteArray(reply.str, qsizetype(reply.len)) : QByteArray();
}

} // namespace

RoomStream::RoomStream(Room &room, const ClusterAddress &address, PictureSource picture, QObject *parent)
    : QObject(parent)
    , m_room(room)
    , m_address(address)
    , m_picture(std::move(picture))
    , m_reader(address.host, address.port)
    , m_writer(address.host, address.port)
    , m_tag(QByteArray::number(QRandomGenerator::system()->generate64(), 16))
{
    for (RedisLink *link : {&m_reader, &m_writer}) {
        connect(link, &RedisLink::connected, this, &RoomStream::linkConnected);
        connect(link, &RedisLink::lost, this, &RoomStream::linkLost);
    }
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &RoomStream::connectLinks);
    m_readPause.setSingleShot(true);
    connect(&m_readPause, &QTimer::timeout, this, &RoomStream::readNext);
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
        checkPlace();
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
    // Whatever was sent and not confirmed goes again; an entry that did arrive is dropped
    // by its number wherever it is read twice.
    m_inFlight = 0;
    if (!m_started) {
        m_state = State::Idle;
        emit failed(QStringLiteral("cannot reach Redis at %1: %2").arg(m_address.server(), reason));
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

bool RoomStream::replyFailed(const redisReply &reply)
{
    if (reply.type != REDIS_REPLY_ERROR)
        return false;
    linkLost(QStringLiteral("Redis said: %1").arg(QString::fromUtf8(reply.str, qsizetype(reply.len))));
    return true;
}

void RoomStream::loadPicture()
{
    m_writer.send({"HMGET", m_address.snapshotKey(), kIdField, kPictureField, kSeenField},
                  [this](const redisReply &reply) { takePicture(reply); });
}

void RoomStream::checkPlace()
{
    if (m_lastId == kNoEntry) {
        goLive();
        return;
    }
    // Is the last entry read still there? If so, everything after it is too.
    auto found = std::make_shared<bool>(false);
    m_writer.send({"XRANGE", m_address.streamKey(), m_lastId, m_lastId}, [this, found](const redisReply &reply) {
        if (!replyFailed(reply))
            *found = reply.type == REDIS_REPLY_ARRAY && reply.elements > 0;
    });
    m_writer.send({"HMGET", m_address.snapshotKey(), kIdField, kPictureField, kSeenField},
                  [this, found](const redisReply &reply) {
                      if (m_state != State::Syncing || replyFailed(reply))
                          return;
                      if (*found) {
                          goLive();
                          return;
                      }
                      const bool newer = reply.type == REDIS_REPLY_ARRAY && reply.elements == 3
                                         && parseId(bytesOf(*reply.element[0])) > parseId(m_lastId);
                      if (newer) {
                          emit notice(QStringLiteral("the room went on past what Redis still holds for this "
                                                     "relay; its peers get the room's picture again"));
                          takePicture(reply);
                          return;
                      }
                      // Redis lost the room (restarted without its data): this relay's
                      // picture goes back, and the stream goes on after it.
                      emit notice(QStringLiteral("Redis no longer holds the room; writing this relay's picture back"));
                      m_snapshotDue = true;
                      goLive();
                  });
}

void RoomStream::takePicture(const redisReply &reply)
{
    if (replyFailed(reply) || m_state != State::Syncing)
        return;
    if (reply.type == REDIS_REPLY_ARRAY && reply.elements == 3 && reply.element[0]->type == REDIS_REPLY_STRING) {
        const QByteArray picture = bytesOf(*reply.element[1]);
        if (!picture.isEmpty() && picture.size() % qsizetype(kRecordSize) == 0)
            m_room.publish(picture.constData(), std::size_t(picture.size()));
        m_lastId = bytesOf(*reply.element[0]);
        takeSeen(bytesOf(*reply.element[2]));
    }
    goLive();
}

void RoomStream::goLive()
{
    m_state = State::Live;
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
    if (m_snapshotDue)
        writeSnapshot();
}

void RoomStream::readNext()
{
    if (m_state != State::Live)
        return;
    // The room's members are too far behind: what is read now would cut them off.
    if (m_room.flow() == Room::Flow::Held) {
        m_readPause.start(std::chrono::duration_cast<std::chrono::milliseconds>(Room::kLightWindow));
        return;
    }
    const int count = m_room.flow() == Room::Flow::Throttled ? kThrottledReadCount : kReadCount;
    m_reader.send({"XREAD", "COUNT", QByteArray::number(count), "BLOCK", QByteArray::number(kReadBlock.count()),
                   "STREAMS", m_address.streamKey(), m_lastId},
                  [this](const redisReply &reply) { readEntries(reply); });
}

void RoomStream::readEntries(const redisReply &reply)
{
    if (replyFailed(reply) || m_state != State::Live)
        return;
    if (reply.type == REDIS_REPLY_ARRAY && reply.elements == 1 && reply.element[0]->elements == 2) {
        const redisReply &entries = *reply.element[0]->element[1];
        // Every member gets the whole reply with one write, but for a picture written
        // on the way, which must hold exactly the records up to its entry.
        std::optional<Room::Batch> batch;
        batch.emplace(m_room);
        for (std::size_t i = 0; i < entries.elements; ++i) {
            const redisReply &entry = *entries.element[i];
            if (entry.elements != 2)
                continue;
            const redisReply &fields = *entry.element[1];
            QByteArray tag;
            quint64 sequence = 0;
            const char *records = nullptr;
            std::size_t size = 0;
            for (std::size_t f = 0; f + 1 < fields.elements; f += 2) {
                const QByteArray name = bytesOf(*fields.element[f]);
                const redisReply &value = *fields.element[f + 1];
                if (name == kTagField)
                    tag = bytesOf(value);
                else if (name == kSequenceField)
                    sequence = bytesOf(value).toULongLong();
                else if (name == kRecordsField && value.type == REDIS_REPLY_STRING) {
                    records = value.str;
                    size = value.len;
                }
            }
            m_lastId = bytesOf(*entry.element[0]);
            if (!records || size == 0 || size % kRecordSize != 0 || !fresh(tag, sequence))
                continue;
            m_room.publish(records, size);
            if (tag != m_tag)
                continue;
            m_ownSinceSnapshot += size;
            // Never more bytes of pictures written than of records appended.
            if (m_ownSinceSnapshot >= std::max(kSnapshotBytes, m_pictureBytes)) {
                batch.reset();
                writeSnapshot();
                batch.emplace(m_room);
            }
        }
    }
    if (m_room.flow() == Room::Flow::Free)
        readNext();
    else
        m_readPause.start(std::chrono::duration_cast<std::chrono::milliseconds>(Room::kLightWindow));
}

bool RoomStream::fresh(const QByteArray &tag, quint64 sequence)
{
    quint64 &last = m_seen[tag];
    if (sequence <= last)
        return false;
    last = sequence;
    return true;
}

void RoomStream::writeSnapshot()
{
    if (m_lastId == kNoEntry)
        return;
    m_snapshotDue = false;
    m_ownSinceSnapshot = 0;
    const QByteArray picture = m_picture();
    m_pictureBytes = std::size_t(picture.size());
    m_writer.send({"EVAL", kWriteSnapshot, "2", m_address.snapshotKey(), m_address.streamKey(), m_lastId, picture,
                   seenText()},
                  [this](const redisReply &reply) { replyFailed(reply); });
}

QByteArray RoomStream::seenText() const
{
    QByteArray text;
    for (const auto &[tag, sequence] : m_seen)
        text += tag + ' ' + QByteArray::number(sequence) + '\n';
    return text;
}

void RoomStream::takeSeen(const QByteArray &text)
{
    for (const QByteArray &line : text.split('\n')) {
        const qsizetype space = line.indexOf(' ');
        if (space <= 0)
            continue;
        quint64 &last = m_seen[line.left(space)];
        last = std::max(last, line.mid(space + 1).toULongLong());
    }
}

std::size_t RoomStream::heldBytes() const
{
    return std::size_t(m_held.size() - m_heldHead) + m_unconfirmedBytes;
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
    m_held.append(data, qsizetype(size));
    appendHeld();
}

void RoomStream::appendHeld()
{
    if (m_state != State::Live)
        return;
    while (m_inFlight < kAppendsInFlight) {
        if (std::size_t(m_inFlight) == m_unconfirmed.size()) {
            const qsizetype waiting = m_held.size() - m_heldHead;
            if (waiting == 0)
                return;
            const qsizetype size = std::min(waiting, qsizetype(kEntryBytes));
            m_unconfirmed.push_back({m_nextSequence++, m_held.mid(m_heldHead, size)});
            m_unconfirmedBytes += std::size_t(size);
            m_heldHead += size;
            if (m_heldHead == m_held.size()) {
                m_held.clear();
                m_heldHead = 0;
            } else if (m_heldHead >= kHeldCompact && m_heldHead * 2 >= m_held.size()) {
                m_held.remove(0, m_heldHead);
                m_heldHead = 0;
            }
        }
        append(m_unconfirmed[std::size_t(m_inFlight)]);
        ++m_inFlight;
    }
}

void RoomStream::append(const Entry &entry)
{
    m_writer.send({"XADD", m_address.streamKey(), "*", kTagField, m_tag, kSequenceField,
                   QByteArray::number(entry.sequence), kRecordsField, entry.records},
                  [this](const redisReply &reply) {
                      if (replyFailed(reply) || m_unconfirmed.empty())
                          return;
                      const bool wasFull = capacity() == 0;
                      m_unconfirmedBytes -= std::size_t(m_unconfirmed.front().records.size());
                      m_unconfirmed.pop_front();
                      --m_inFlight;
                      if (wasFull && capacity() > 0)
                          m_room.resumeInput();
                      appendHeld();
                  });
}
