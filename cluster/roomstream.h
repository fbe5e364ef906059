#pragma once

#include "clusteraddress.h"
#include "redislink.h"
#include "room.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <map>

// A room shared by the relays of a cluster through one Redis stream. The room hands over
// what its members send; this appends it to the stream, batched, and publishes back into
// the room only what it reads from the stream, in the stream's order, its own included.
// So every peer of every relay sees one order.
//
// Every entry carries this relay's tag and a sequence number, so that an entry appended
// again after a lost reply is delivered once. While Redis is away the room's input is
// held here, up to kHeldBound; beyond it the room holds its members back (TCP then slows
// their peers), and what was held is appended, in order, once Redis is back.
//
// The stream stays bounded: after kSnapshotBytes of its own records, or as many as its
// last picture had if that is more, a relay writes the room's picture with the last
// entry it covers, and the stream is trimmed up to the picture before that one, so that
// a relay that is a little behind still finds its place.
// A relay that starts loads the picture and reads on from its entry.
class RoomStream : public QObject, public RoomSequencer
{
    Q_OBJECT
public:
    // The room's picture so far: records whose replay draws it.
    using PictureSource = std::function<QByteArray()>;

    static constexpr std::size_t kHeldBound = std::size_t(16) << 20;
    // One stream entry at most; a reply of kReadCount of them stays within what the room
    // lets a member fall behind before it holds its senders.
    static constexpr std::size_t kEntryBytes = std::size_t(64) << 10;
    static constexpr int kReadCount = 16;
    // While the room throttles, one read of this many entries per Room::kLightWindow.
    static constexpr int kThrottledReadCount = 4;
    static constexpr int kAppendsInFlight = 8;
    static constexpr std::chrono::milliseconds kReadBlock{1000};
    static constexpr std::size_t kSnapshotBytes = std::size_t(1) << 20;
    static constexpr std::chrono::milliseconds kFirstRetry{100};
    static constexpr std::chrono::milliseconds kLastRetry{5000};

    RoomStream(Room &room, const ClusterAddress &address, PictureSource picture, QObject *parent = nullptr);
    ~RoomStream() override;

    // Connects and loads the room's picture into the room: ready() once live records
    // follow, failed() if Redis cannot be reached.
    void start();
    bool isLive() const { return m_state == State::Live; }
    // Bytes of the room's input that wait for Redis.
    std::size_t heldBytes() const;

    void submit(const char *data, std::size_t size) override;
    std::size_t capacity() const override;

signals:
    void ready();
    void failed(const QString &message);
    // Losing Redis and getting it back, said once each.
    void notice(const QString &message);

private:
    enum class State { Idle, Connecting, Syncing, Live, Waiting };
    struct Entry
    {
        quint64 sequence;
        QByteArray records;
    };

    void connectLinks();
    void linkConnected();
    void linkLost(const QString &reason);
    void loadPicture();
    void checkPlace();
    void takePicture(const redisReply &reply);
    void goLive();
    void readNext();
    void readEntries(const redisReply &reply);
    bool fresh(const QByteArray &tag, quint64 sequence);
    void appendHeld();
    void append(const Entry &entry);
    void writeSnapshot();
    QByteArray seenText() const;
    void takeSeen(const QByteArray &text);
    bool replyFailed(const redisReply &reply);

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

    // What this relay appends: its tag, the next entry's number, bytes not yet in an
    // entry, and entries sent whose append Redis has not confirmed.
    QByteArray m_tag;
    quint64 m_nextSequence = 1;
    QByteArray m_held;
    qsizetype m_heldHead = 0;
    std::deque<Entry> m_unconfirmed;
    std::size_t m_unconfirmedBytes = 0;
    int m_inFlight = 0;

    // What it has read: the last entry, the last number of every relay's entries, and
    // its own records since it last wrote the picture.
    QByteArray m_lastId = QByteArrayLiteral("0-0");
    std::map<QByteArray, quint64> m_seen;
    std::size_t m_ownSinceSnapshot = 0;
    std::size_t m_pictureBytes = 0;
    bool m_snapshotDue = false;
};
