#include "cluster/roomstream.h"

#include "cluster/clusterlink.h"
#include "cluster/streamscripts.h"

#include <QPointer>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

namespace {

// The snapshot's fields: the last entry it covers, its records, and the last entry
// number of every relay up to there, so that a relay starting from it drops what is
// appended again behind it.
const QByteArray kIdField = QByteArrayLiteral("id");
const QByteArray kPictureField = QByteArrayLiteral("records");
const QByteArray kSeenField = QByteArrayLiteral("seen");

} // namespace

using namespace streamscripts;

RoomStream::RoomStream(ClusterLink &link, const QByteArray &name)
    : m_link(link)
    , m_name(name)
    , m_streamKey(link.address().keys(name).stream)
    , m_snapshotKey(link.address().keys(name).snapshot)
    , m_appends(
          link, link.address().keys(name), [this](bool freed) { confirmed(freed); },
          [this](const QString &message) { say(message); })
{
    m_readPause.setSingleShot(true);
    connect(&m_readPause, &QTimer::timeout, &m_link, &ClusterLink::wantRead);
}

RoomStream::~RoomStream()
{
    if (m_room)
        m_room->setSequencer(nullptr);
}

// Attached again after a detach, the room may be another one, loaded from its file or
// new: it gets the picture as a room attached for the first time does. What is still
// to append goes on under the same tag and numbers, so that nothing is lost or doubled.
void RoomStream::attachRoom(Room &room, PictureSource picture)
{
    m_room = &room;
    m_picture = std::move(picture);
    m_room->setSequencer(this);
    ++m_epoch;
    m_loaded = false;
    m_lastId = StreamId{};
    m_read.clear();
    m_oversized = false;
    m_seen.clear();
    m_ownSinceSnapshot = 0;
    m_pictureBytes = 0;
    m_snapshotDue = false;
    m_ownPictureQueued = false;
    m_readPause.stop();
    if (m_link.isUp())
        sync();
}

void RoomStream::detachRoom()
{
    m_room->setSequencer(nullptr);
    m_room = nullptr;
    m_picture = nullptr;
    ++m_epoch;
    m_read.clear();
    m_readPause.stop();
    if (m_link.isUp()) {
        m_state = State::Live;
        m_appends.setOpen(true);
    }
}

void RoomStream::linkUp()
{
    if (m_room) {
        sync();
        return;
    }
    m_state = State::Live;
    m_appends.setOpen(true);
}

void RoomStream::linkDown()
{
    ++m_epoch;
    m_state = State::Idle;
    m_read.clear();
    m_readPause.stop();
    // Whatever was sent and not confirmed goes again; an entry that did arrive is dropped
    // by its number wherever it is read twice.
    m_appends.setOpen(false);
    m_appends.restart();
}

// Replies to a stream that is gone are dropped; handlers look at the epoch themselves.
void RoomStream::send(const std::vector<QByteArray> &arguments, std::function<void(const redisReply &)> handler)
{
    m_link.writer().send(arguments, [self = QPointer<RoomStream>(this), handler = std::move(handler)](
                                        const redisReply &reply) {
        if (self)
            handler(reply);
    });
}

void RoomStream::say(const QString &message)
{
    const bool named = m_name != ClusterAddress::kDefaultRoom;
    m_link.say(named ? QStringLiteral("room %1: %2").arg(QString::fromUtf8(m_name), message) : message);
}

void RoomStream::sync()
{
    m_state = State::Syncing;
    m_appends.setOpen(false);
    if (m_loaded)
        checkPlace();
    else
        catchUp(std::nullopt);
}

// After a new connection: does Redis still hold this relay's place?
void RoomStream::checkPlace()
{
    send({"EVAL", kCheckPlaces, "1", m_streamKey, m_lastId.text(), "1"}, [this, epoch = m_epoch](
                                                                            const redisReply &reply) {
        if (epoch != m_epoch || m_link.replyFailed(reply))
            return;
        placeChecked(PlaceCheck::readAll(reply, 1).front(), true);
    });
}

void RoomStream::placeChecked(const PlaceCheck &check, bool reconnected)
{
    if (check.outcome == PlaceCheck::Outcome::Continues) {
        if (reconnected)
            goLive();
        else
            publishRead();
        return;
    }
    m_read.clear();
    m_state = State::Syncing;
    m_appends.setOpen(false);
    if (check.outcome == PlaceCheck::Outcome::Lost) {
        roomLost();
        return;
    }
    ++m_link.count().placesLost;
    // Away from Redis, this relay cannot tell a trim from entries Redis lost: what only
    // it read goes back into the room with its picture.
    if (reconnected)
        queueOwnPicture();
    catchUp(check.trimmedTo ? check.trimmedTo : m_lastId);
}

// The room's picture from Redis: on attach (nothing trimmed to), or for a relay whose
// place in the stream is gone (trimmed up to trimmedTo).
void RoomStream::catchUp(std::optional<StreamId> trimmedTo)
{
    auto streamEnd = std::make_shared<std::optional<StreamId>>();
    send({"EVAL", kStreamEnd, "1", m_streamKey}, [this, streamEnd, epoch = m_epoch](const redisReply &reply) {
        if (epoch == m_epoch && !m_link.replyFailed(reply) && reply.type == REDIS_REPLY_STRING)
            *streamEnd = StreamId::parse(QByteArray(reply.str, qsizetype(reply.len)));
    });
    send({"HMGET", m_snapshotKey, kIdField, kPictureField, kSeenField},
         [this, trimmedTo, streamEnd, epoch = m_epoch](const redisReply &reply) {
             if (epoch == m_epoch && m_state == State::Syncing)
                 pictureRead(reply, trimmedTo, *streamEnd);
         });
}

void RoomStream::pictureRead(const redisReply &reply, std::optional<StreamId> trimmedTo,
                             std::optional<StreamId> streamEnd)
{
    Snapshot snapshot;
    Snapshot::Outcome outcome = Snapshot::Outcome::Invalid;
    if (reply.type == REDIS_REPLY_ERROR)
        ++m_link.count().errorReplies;
    else
        outcome = Snapshot::read(reply, snapshot);
    if (outcome == Snapshot::Outcome::Valid && (!streamEnd || *streamEnd < snapshot.id))
        outcome = Snapshot::Outcome::Invalid;
    if (outcome == Snapshot::Outcome::Invalid) {
        ++m_link.count().skippedEntries;
        m_snapshotDue = true;
        say(QStringLiteral("the room's picture in Redis is not a relay's; ignored, and written again"));
    }
    const bool covers = outcome == Snapshot::Outcome::Valid && snapshot.id > m_lastId
                        && (!trimmedTo || snapshot.id >= *trimmedTo);
    if (trimmedTo && !covers) {
        // Trimmed, and no picture behind the trim: not the relays' doing.
        roomLost();
        return;
    }
    if (trimmedTo)
        say(QStringLiteral("this relay fell behind what Redis still holds of the room; its peers get "
                           "the room's picture again%1")
                .arg(m_ownPictureQueued ? QStringLiteral(", and this relay's picture goes back into it")
                                        : QString()));
    if (covers) {
        if (!snapshot.records.isEmpty())
            m_room->publish(snapshot.records.constData(), std::size_t(snapshot.records.size()));
        m_lastId = snapshot.id;
        for (const auto &[tag, last] : snapshot.seen)
            m_seen[tag] = std::max(m_seen[tag], last);
    }
    goLive();
}

// Redis no longer holds entries it took (restarted without its data, or the room's keys
// went): what each relay read of them is only in the relays' pictures. Each appends its
// own picture again, so that every relay's peers end with all of them, and reads the
// stream as it is now from its start; entries it had read already are dropped by their
// numbers.
void RoomStream::roomLost()
{
    say(QStringLiteral("Redis no longer holds the room; this relay's picture goes back into it"));
    queueOwnPicture();
    m_lastId = StreamId{};
    m_snapshotDue = true;
    goLive();
}

void RoomStream::queueOwnPicture()
{
    if (std::exchange(m_ownPictureQueued, true))
        return;
    m_appends.holdFirst(m_picture());
}

void RoomStream::goLive()
{
    m_state = State::Live;
    m_ownPictureQueued = false;
    m_link.synced();
    m_link.wantRead();
    m_appends.setOpen(true);
    if (!std::exchange(m_loaded, true))
        emit ready();
}

std::size_t RoomStream::readCount()
{
    if (!m_room || m_state != State::Live || m_readPause.isActive())
        return 0;
    const FlowControl::ReadPace pace = m_room->flow().readPace();
    const std::size_t entries = pace.bytes / kEntryBytes;
    // The room's members are too far behind: what is read now would cut them off.
    if (entries == 0) {
        m_readPause.start(std::chrono::duration_cast<std::chrono::milliseconds>(pace.wait));
        return 0;
    }
    // Redis sends an entry whole, however large: after one beyond the cap, one entry a
    // read, so that a run of them is not taken many at a time.
    return m_oversized ? 1 : entries;
}

void RoomStream::publishRead()
{
    // Every member gets the whole read with one write, but for a picture written on the
    // way, which must hold exactly the records up to its entry.
    // Delivering may cut the room's last member here, and the room be detached: then the
    // rest of the read is not its concern.
    Room &room = *m_room;
    std::optional<Room::Batch> batch;
    batch.emplace(room);
    m_oversized = false;
    for (StreamRead::Item &read : m_read) {
        const StreamEntry &entry = read.entry;
        m_oversized = m_oversized || read.fault == StreamEntry::Fault::TooLarge;
        if (read.fault != StreamEntry::Fault::None) {
            skip(read.fault, QString::fromLatin1(entry.id.text()));
            continue;
        }
        if (entry.tag == m_appends.tag() && entry.sequence >= m_appends.nextSequence())
            m_appends.takeNewTag();
        if (!fresh(entry.tag, entry.sequence))
            continue;
        room.publish(entry.records.constData(), std::size_t(entry.records.size()));
        if (entry.tag != m_appends.tag() && !m_snapshotDue)
            continue;
        if (entry.tag == m_appends.tag())
            m_ownSinceSnapshot += std::size_t(entry.records.size());
        m_lastId = entry.id;
        // Never more bytes of pictures written than of records appended.
        if (m_snapshotDue || m_ownSinceSnapshot >= std::max(kSnapshotBytes, m_pictureBytes)) {
            batch.reset();
            if (!m_room)
                return;
            writeSnapshot();
            batch.emplace(room);
        }
    }
    if (!m_read.empty())
        m_lastId = m_read.back().entry.id;
    m_read.clear();
    batch.reset();
    if (!m_room)
        return;
    // Left out of reads until the members have caught up enough.
    const FlowControl::Clock::duration wait = m_room->flow().readPace().wait;
    if (wait != FlowControl::Clock::duration::zero())
        m_readPause.start(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
}

void RoomStream::skip(StreamEntry::Fault fault, const QString &what)
{
    ++m_link.count().skippedEntries;
    if (m_skipsSaid.insert(fault).second)
        say(QStringLiteral("skipped stream entry %1: %2 (more such are only counted)")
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

void RoomStream::writeSnapshot()
{
    if (m_lastId == StreamId{})
        return;
    m_snapshotDue = false;
    m_ownSinceSnapshot = 0;
    const QByteArray picture = m_picture();
    m_pictureBytes = std::size_t(picture.size());
    send({"EVAL", kWriteSnapshot, "2", m_snapshotKey, m_streamKey, m_lastId.text(), picture,
          Snapshot::seenText(m_seen)},
         [this](const redisReply &reply) {
             // The next picture is due after as many records again; the room goes on
             // meanwhile.
             if (reply.type == REDIS_REPLY_ERROR)
                 m_appends.refused(QStringLiteral("the room's picture (%1)")
                                       .arg(QString::fromUtf8(reply.str, qsizetype(reply.len))));
         });
}

void RoomStream::submit(const char *data, std::size_t size)
{
    m_appends.hold(data, size);
}

void RoomStream::confirmed(bool freed)
{
    if (m_room && freed)
        m_room->resumeInput();
    if (finished())
        m_link.dropFinished();
}
