#include "cluster/clusterlink.h"

#include "cluster/roomstream.h"
#include "cluster/streamscripts.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

ClusterLink::ClusterLink(const ClusterAddress &address, QObject *parent)
    : QObject(parent)
    , m_address(address)
    , m_reader(address)
    , m_writer(address)
{
    for (RedisLink *link : {&m_reader, &m_writer}) {
        connect(link, &RedisLink::connected, this, &ClusterLink::linkConnected);
        connect(link, &RedisLink::lost, this, &ClusterLink::lose);
    }
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &ClusterLink::connectLinks);
}

ClusterLink::~ClusterLink()
{
    // The rooms' streams first: they hand their rooms back.
    m_streams.clear();
}

void ClusterLink::start()
{
    connectLinks();
}

RoomStream &ClusterLink::attach(const QByteArray &name, Room &room, std::function<QByteArray()> picture)
{
    if (!roomname::isValid(name))
        throw std::invalid_argument("not a room name: " + name.toStdString());
    std::unique_ptr<RoomStream> &stream = m_streams[name];
    if (!stream)
        stream = std::make_unique<RoomStream>(*this, name);
    else if (stream->m_room)
        throw std::logic_error("room attached twice: " + name.toStdString());
    stream->attachRoom(room, std::move(picture));
    return *stream;
}

void ClusterLink::detach(const QByteArray &name)
{
    const auto found = m_streams.find(name);
    if (found == m_streams.end() || !found->second->m_room)
        return;
    // Left out of the next read; the read in flight is not ended for it.
    found->second->detachRoom();
    if (found->second->finished())
        dropFinished();
}

RoomStream *ClusterLink::stream(const QByteArray &name) const
{
    const auto found = m_streams.find(name);
    return found != m_streams.end() && found->second->m_room ? found->second.get() : nullptr;
}

std::size_t ClusterLink::heldBytes() const
{
    std::size_t held = 0;
    for (const auto &[name, stream] : m_streams)
        held += stream->heldBytes();
    return held;
}

void ClusterLink::connectLinks()
{
    m_state = State::Connecting;
    m_readerId.reset();
    m_reader.open();
    m_writer.open();
}

void ClusterLink::linkConnected()
{
    if (m_state != State::Connecting || !m_reader.isConnected() || !m_writer.isConnected())
        return;
    m_state = State::Up;
    m_reader.send({"CLIENT", "ID"}, [this](const redisReply &reply) { readerIdentified(reply); });
    bool attached = false;
    for (const auto &[name, stream] : m_streams) {
        attached = attached || stream->m_room;
        stream->linkUp();
    }
    if (!attached)
        synced();
}

// A Redis whose ACL keeps CLIENT from the relay's user leaves reads to end by their block.
void ClusterLink::readerIdentified(const redisReply &reply)
{
    if (reply.type == REDIS_REPLY_INTEGER)
        m_readerId = reply.integer;
}

void ClusterLink::lose(const QString &reason)
{
    // The other connection's word, or a late one from a round already given up.
    if (m_state == State::Idle || m_state == State::Waiting)
        return;
    m_reader.close();
    m_writer.close();
    m_readInFlight = false;
    m_reading.clear();
    m_read = {};
    for (const auto &[name, stream] : m_streams)
        stream->linkDown();
    if (!m_synced) {
        m_state = State::Idle;
        emit failed(QStringLiteral("cannot reach Redis at %1: %2").arg(m_address.url(), reason));
        return;
    }
    if (!m_away) {
        m_away = true;
        say(QStringLiteral("lost Redis at %1 (%2); holding the room's records and retrying")
                .arg(m_address.server(), reason));
    }
    m_state = State::Waiting;
    m_retry.start(m_backoff);
    m_backoff = std::min(m_backoff * 2, kLastRetry);
}

// A command that Redis refuses (loading, busy, ...): the links start again after a pause.
bool ClusterLink::replyFailed(const redisReply &reply)
{
    if (reply.type != REDIS_REPLY_ERROR)
        return false;
    ++m_counters.errorReplies;
    lose(QStringLiteral("Redis said: %1").arg(QString::fromUtf8(reply.str, qsizetype(reply.len))));
    return true;
}

void ClusterLink::synced()
{
    m_synced = true;
    m_backoff = kFirstRetry;
    if (m_away) {
        m_away = false;
        say(QStringLiteral("Redis at %1 is back; appending %2 held bytes").arg(m_address.server()).arg(heldBytes()));
    }
}

void ClusterLink::wantRead()
{
    if (m_state != State::Up || m_dispatching)
        return;
    if (m_readInFlight)
        unblockRead();
    else
        read();
}

// Every room that may be read now, from its place, as many entries as the slowest of
// them may take; then, right behind on the same connection, the check that nothing
// after any room's place was trimmed by the time the read ended.
void ClusterLink::read()
{
    if (m_state != State::Up || m_readInFlight || m_dispatching)
        return;
    m_reading.clear();
    std::vector<QByteArray> keys;
    std::size_t count = std::numeric_limits<std::size_t>::max();
    for (const auto &[name, stream] : m_streams) {
        const std::size_t entries = stream->readCount();
        if (entries == 0)
            continue;
        count = std::min(count, entries);
        m_reading.push_back({name, stream->m_streamKey, stream->m_epoch, stream->m_lastId});
        keys.push_back(stream->m_streamKey);
    }
    if (m_reading.empty())
        return;
    m_readInFlight = true;
    m_unblockSent = false;
    std::vector<QByteArray> xread{"XREAD", "COUNT", QByteArray::number(count), "BLOCK",
                                  QByteArray::number(kReadBlock.count()), "STREAMS"};
    std::vector<QByteArray> check{"EVAL", streamscripts::kCheckPlaces, QByteArray::number(m_reading.size())};
    xread.insert(xread.end(), keys.begin(), keys.end());
    check.insert(check.end(), keys.begin(), keys.end());
    for (const Reading &reading : m_reading) {
        xread.push_back(reading.from.text());
        check.push_back(reading.from.text());
        check.push_back("0");
    }
    m_reader.send(xread, [this](const redisReply &reply) { entriesRead(reply); });
    m_reader.send(check, [this](const redisReply &reply) { placesChecked(reply); });
}

void ClusterLink::entriesRead(const redisReply &reply)
{
    if (replyFailed(reply))
        return;
    std::map<QByteArray, StreamId> from;
    for (const Reading &reading : m_reading)
        from[reading.key] = reading.from;
    m_read = {};
    if (StreamRead::read(reply, from, m_read) == StreamRead::Outcome::Broken) {
        m_read = {};
        lose(QStringLiteral("Redis sent entries out of the stream's order"));
    }
}

// Each room read goes on with what it read, unless it was detached, attached again or
// synced meanwhile; then the next read goes out. A room may be detached by what its
// publishing sets off, so each is found again by its name.
void ClusterLink::placesChecked(const redisReply &reply)
{
    if (replyFailed(reply))
        return;
    const std::vector<Reading> reading = std::exchange(m_reading, {});
    StreamRead entries = std::exchange(m_read, {});
    const std::vector<PlaceCheck> checks = PlaceCheck::readAll(reply, reading.size());
    m_readInFlight = false;
    m_dispatching = true;
    for (std::size_t i = 0; i < reading.size() && m_state == State::Up; ++i) {
        const auto found = m_streams.find(reading[i].name);
        if (found == m_streams.end())
            continue;
        RoomStream &stream = *found->second;
        if (stream.m_epoch != reading[i].epoch || !stream.isLive() || stream.m_lastId != reading[i].from)
            continue;
        stream.entriesRead(std::move(entries.streams[reading[i].key]));
        stream.placeChecked(checks[i], false);
    }
    m_dispatching = false;
    read();
}

// The blocked read ends at once, as if its block were over, and goes out again over the
// rooms to read now. Once a read: the read that follows takes every room ready by then.
void ClusterLink::unblockRead()
{
    if (m_unblockSent)
        return;
    if (!m_readerId) {
        if (!std::exchange(m_waitSaid, true))
            say(QStringLiteral("Redis at %1 does not let this relay's user say CLIENT ID and CLIENT UNBLOCK; a room "
                               "joined here waits up to %2 ms for its first read")
                    .arg(m_address.server())
                    .arg(kReadBlock.count()));
        return;
    }
    m_unblockSent = true;
    m_writer.send({"CLIENT", "UNBLOCK", QByteArray::number(*m_readerId)}, [this](const redisReply &reply) {
        if (reply.type == REDIS_REPLY_ERROR) {
            m_readerId.reset();
            unblockRead();
        }
    });
}

// Later, never within a room's own call: a room that is done appending after its detach.
void ClusterLink::dropFinished()
{
    if (std::exchange(m_dropQueued, true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_dropQueued = false;
            std::erase_if(m_streams, [](const auto &entry) { return entry.second->finished(); });
        },
        Qt::QueuedConnection);
}
