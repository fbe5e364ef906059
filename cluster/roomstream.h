#pragma once

#include "cluster/streamappender.h"
#include "cluster/streamentry.h"
#include "net/room.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

class ClusterLink;
struct redisReply;

// One room shared by the relays of a cluster through its Redis stream, on this relay's
// ClusterLink, which makes one while the room is attached (and while it still appends
// after). The room hands over what its members send; this appends it to the stream,
// batched, and publishes back into the room only what the link reads from the stream,
// in the stream's order, its own included. So every peer of every relay in the room
// sees one order.
//
// What the room's members hand over goes into the stream through its StreamAppender,
// in order and once, held while Redis is away (see streamappender.h); a room detached
// goes on appending what it held, without its room.
//
// Every read is checked against what was trimmed from the stream since this relay's last
// entry: a relay that fell behind the trim (stopped, or held back by a slow member)
// never skips; it sends its peers the room's picture again and reads on after it.
// If Redis lost entries it had taken, every relay appends its own picture again, so
// that all of them end with the same one; so does a relay that reconnects to find its
// place gone, since from outside a trim and a loss look alike.
//
// The stream stays bounded: after kSnapshotBytes of its own records, or as many as its
// last picture had if that is more, a relay writes the room's picture with the last
// entry it covers, and the stream is trimmed up to the picture before that one, so that
// a relay that is a little behind still finds its place. A room attached loads the
// picture and reads on from its entry.
//
// Everything read from Redis is untrusted (see streamentry.h): entries that are not a
// relay's are skipped, a picture that does not parse is ignored and written again.
class RoomStream : public QObject, public RoomSequencer
{
    Q_OBJECT
public:
    // The room's picture so far: records whose replay draws it.
    using PictureSource = std::function<QByteArray()>;

    static constexpr std::size_t kHeldBound = StreamAppender::kHeldBound;
    // One stream entry at most: a read asks for as many as the room's flow control lets
    // it publish now (FlowControl::readPace()).
    static constexpr std::size_t kEntryBytes = StreamAppender::kEntryBytes;
    static constexpr std::size_t kSnapshotBytes = std::size_t(1) << 20;

    RoomStream(ClusterLink &link, const QByteArray &name);
    ~RoomStream() override;

    // Attached, its picture in, and read.
    bool isLive() const { return m_room && m_state == State::Live; }
    // Bytes of the room's input that wait for Redis.
    std::size_t heldBytes() const { return m_appends.heldBytes(); }

    void submit(const char *data, std::size_t size) override;
    std::size_t capacity() const override { return m_appends.capacity(); }

signals:
    // The room's picture from Redis is in, and live records follow.
    void ready();

private:
    friend class ClusterLink;
    enum class State { Idle, Syncing, Live };
    // What the link tells it.
    void attachRoom(Room &room, PictureSource picture);
    void detachRoom();
    bool finished() const { return !m_room && heldBytes() == 0; }
    void linkUp();
    void linkDown();
    // Entries to read now: 0 leaves the room out of the next read.
    std::size_t readCount();
    void entriesRead(std::vector<StreamRead::Item> items) { m_read = std::move(items); }
    void placeChecked(const PlaceCheck &check, bool reconnected);

    void send(const std::vector<QByteArray> &arguments, std::function<void(const redisReply &)> handler);
    void say(const QString &message);
    void sync();
    void checkPlace();
    void catchUp(std::optional<StreamId> trimmedTo);
    void pictureRead(const redisReply &reply, std::optional<StreamId> trimmedTo, std::optional<StreamId> streamEnd);
    void roomLost();
    void queueOwnPicture();
    void goLive();
    void publishRead();
    void skip(StreamEntry::Fault fault, const QString &what);
    bool fresh(const QByteArray &tag, quint64 sequence);
    void confirmed(bool freed);
    void writeSnapshot();

    ClusterLink &m_link;
    QByteArray m_name;
    QByteArray m_streamKey;
    QByteArray m_snapshotKey;
    // The room while attached; null while a detached room finishes its appends.
    Room *m_room = nullptr;
    PictureSource m_picture;
    State m_state = State::Idle;
    // Changes whenever what was asked of Redis no longer applies (attach, detach, a lost
    // link): replies and reads of an older epoch are dropped.
    quint64 m_epoch = 0;
    // The picture is in since the room was attached: a new link checks the place.
    bool m_loaded = false;
    QTimer m_readPause;
    std::set<StreamEntry::Fault> m_skipsSaid;

    // What its room's members hand over, on its way into the stream.
    StreamAppender m_appends;

    // What it has read: the last entry, the last number of every relay's entries, and
    // its own records since it last wrote the picture.
    StreamId m_lastId;
    std::vector<StreamRead::Item> m_read;
    bool m_oversized = false;
    std::map<QByteArray, quint64> m_seen;
    std::size_t m_ownSinceSnapshot = 0;
    std::size_t m_pictureBytes = 0;
    bool m_snapshotDue = false;
    bool m_ownPictureQueued = false;
};
