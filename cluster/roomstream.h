#pragma once

#include "cluster/clusteraddress.h"
#include "cluster/redislink.h"
#include "cluster/streamentry.h"
#include "net/bytequeue.h"
#include "net/room.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

// A room shared by the relays of a cluster through one Redis stream. The room hands over
// what its members send; this appends it to the stream, batched, and publishes back into
// the room only what it reads from the stream, in the stream's order, its own included.
// So every peer of every relay sees one order.
//
// Every entry carries this relay's tag and a number, so that an entry appended again
// after a lost reply is delivered once. Appends go through a script that adds an entry
// only right behind the one before it, so that no pipelined append passes one that
// Redis refused (out of memory, read-only, loading, busy): a refused entry and those
// behind it go again, in order, after a pause. While Redis is away or refuses, the
// room's input is held here, up to kHeldBound; beyond it the room holds its members back
// (TCP then slows their peers), and what was held is appended, in order, once Redis
// takes it again.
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
// a relay that is a little behind still finds its place.
// A relay that starts loads the picture and reads on from its entry.
//
// Everything read from Redis is untrusted (see streamentry.h): entries that are not a
// relay's are skipped, a picture that does not parse is ignored and written again.
class RoomStream : public QObject, public RoomSequencer
{
    Q_OBJECT
public:
    // The room's picture so far: records whose replay draws it.
    using PictureSource = std::function<QByteArray()>;

    static constexpr std::size_t kHeldBound = std::size_t(16) << 20;
    // One stream entry at most: a read asks for as many as the room's flow control lets
    // it publish now (FlowControl::readPace()).
    static constexpr std::size_t kEntryBytes = StreamEntry::kRecordsCap;
    static constexpr int kAppendsInFlight = 8;
    static constexpr std::chrono::milliseconds kReadBlock{1000};
    static constexpr std::size_t kSnapshotBytes = std::size_t(1) << 20;
    static constexpr std::chrono::milliseconds kFirstRetry{100};
    static constexpr std::chrono::milliseconds kLastRetry{5000};

    // Totals since the relay started, for whoever watches it.
    struct Counters
    {
        // Error replies from Redis, each followed by a pause and a retry.
        quint64 errorReplies = 0;
        // Entries and pictures read from Redis that were not a relay's, and skipped.
        quint64 skippedEntries = 0;
        // Times this relay found its place in the stream trimmed away.
        quint64 placesLost = 0;
    };

    RoomStream(Room &room, const ClusterAddress &address, PictureSource picture, QObject *parent = nullptr);
    ~RoomStream() override;

    // Connects and loads the room's picture into the room: ready() once live records
    // follow, failed() if Redis cannot be reached.
    void start();
    bool isLive() const { return m_state == State::Live; }
    // Bytes of the room's input that wait for Redis.
    std::size_t heldBytes() const;
    const Counters &counters() const { return m_counters; }

    void submit(const char *data, std::size_t size) override;
    std::size_t capacity() const override;

signals:
    void ready();
    void failed(const QString &message);
    // Losing Redis and getting it back, refusals, lost places and skipped entries, said
    // once each.
    void notice(const QString &message);

private:
    enum class State { Idle, Connecting, Syncing, Live, Waiting };
    struct Entry
    {
        quint64 sequence;
        QByteArray records;
    };
    // An entry read and held until the read is known to continue from the last one.
    struct Read
    {
        StreamEntry entry;
        StreamEntry::Fault fault;
    };

    void connectLinks();
    void linkConnected();
    void linkLost(const QString &reason);
    bool replyFailed(const redisReply &reply);
    void loadPicture();
    void checkPlace(bool reconnected);
    void placeChecked(const redisReply &reply, bool reconnected);
    void catchUp(std::optional<StreamId> trimmedTo);
    void roomLost();
    void queueOwnPicture();
    void goLive();
    void readNext();
    void readEntries(const redisReply &reply);
    void publishRead();
    void skip(StreamEntry::Fault fault, const QString &what);
    bool fresh(const QByteArray &tag, quint64 sequence);
    void takeNewTag();
    void appendHeld();
    void append(const Entry &entry, quint64 after);
    void appended(const redisReply &reply, quint64 round);
    void refused(const QString &what);
    void restartAppends();
    void writeSnapshot();

    Room &m_room;
    ClusterAddress m_address;
    PictureSource m_picture;
    // Reading blocks its link: appends and pictures go on another.
    RedisLink m_reader;
    RedisLink m_writer;
    State m_state = State::Idle;
    bool m_started = false;
    bool m_away = false;
    QTimer m_retry;
    std::chrono::milliseconds m_backoff = kFirstRetry;
    QTimer m_readPause;
    Counters m_counters;
    std::set<StreamEntry::Fault> m_skipsSaid;

    // What this relay appends: its tag, the next entry's number, bytes not yet in an
    // entry, and entries sent whose append Redis has not confirmed. Replies to appends of
    // an earlier round (before a refusal or a lost link) no longer count.
    QByteArray m_tag;
    quint64 m_nextSequence = 1;
    ByteQueue m_held;
    std::deque<Entry> m_unconfirmed;
    std::size_t m_unconfirmedBytes = 0;
    int m_inFlight = 0;
    quint64 m_round = 0;
    bool m_refusing = false;
    QTimer m_appendPause;
    std::chrono::milliseconds m_appendBackoff = kFirstRetry;

    // What it has read: the last entry, the last number of every relay's entries, and
    // its own records since it last wrote the picture.
    StreamId m_lastId;
    std::vector<Read> m_read;
    bool m_oversized = false;
    std::map<QByteArray, quint64> m_seen;
    std::size_t m_ownSinceSnapshot = 0;
    std::size_t m_pictureBytes = 0;
    bool m_snapshotDue = false;
    bool m_ownPictureQueued = false;
};
