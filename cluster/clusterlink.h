#pragma once

#include "cluster/clusteraddress.h"
#include "cluster/redislink.h"
#include "cluster/streamentry.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class Room;
class RoomStream;

// A relay's link to its cluster: the rooms it shares through one Redis, each through a
// stream of its own (RoomStream, that room's sequencer), over two connections for all of
// them. One reads: a single XREAD BLOCK over the streams of every room attached here,
// followed on the same connection by one check that the read went on from each room's
// place. The other carries everything else: appends, pictures, syncs.
//
// A room is read only while it is attached, that is while it has participants on this
// relay: a room nobody here is in costs this relay no Redis traffic, and a relay with no
// room attached sends nothing at all. A room detached goes on appending what its members
// handed over until Redis has taken it, in order, then costs nothing more.
//
// When a room that the read in flight leaves out wants reading (attached, back from a
// sync, or done waiting for its members to catch up), the blocked read is ended at once
// with CLIENT UNBLOCK of the reading connection (its CLIENT ID asked when it connects)
// and issued again over the new set; a Redis that refuses those to the relay's user
// makes the room wait for the read in flight to end, kReadBlock at most. So a read
// costs one XREAD and one EVAL whatever the number of rooms, a change of the set at
// most one CLIENT UNBLOCK more, and a room detached no unblocking: it is left out of
// the next read.
//
// When Redis goes away, both connections start again after a pause that doubles up to
// kLastRetry; every room then checks its place and goes on (see roomstream.h).
class ClusterLink : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kReadBlock{1000};
    static constexpr std::chrono::milliseconds kFirstRetry{100};
    static constexpr std::chrono::milliseconds kLastRetry{5000};

    // Totals since the relay started, over every room, for whoever watches it.
    struct Counters
    {
        // Error replies from Redis, each followed by a pause and a retry.
        quint64 errorReplies = 0;
        // Entries and pictures read from Redis that were not a relay's, and skipped.
        quint64 skippedEntries = 0;
        // Times this relay found a room's place in its stream trimmed away.
        quint64 placesLost = 0;
    };

    explicit ClusterLink(const ClusterAddress &address, QObject *parent = nullptr);
    ~ClusterLink() override;

    // Connects. failed() if Redis cannot be reached before the first room is live (or,
    // with no room attached, before the link is).
    void start();
    // The room gained its first participant here: from now on its stream is read and
    // its members' records are appended to it. The room's picture from Redis comes first
    // (RoomStream::ready()). room and picture must stay until detach(name). name is a
    // room name (roomname::isValid), not attached already.
    RoomStream &attach(const QByteArray &name, Room &room, std::function<QByteArray()> picture);
    // The room lost its last participant here; it may be dropped right after, but not
    // within one of its own calls (a delivery that cut the last member may detach).
    void detach(const QByteArray &name);
    // The attached room's stream, or null.
    RoomStream *stream(const QByteArray &name) const;
    // Rooms attached, and those still appending after being detached.
    std::size_t roomCount() const { return m_streams.size(); }
    bool isUp() const { return m_state == State::Up; }
    // Bytes of all rooms' input that wait for Redis.
    std::size_t heldBytes() const;
    const Counters &counters() const { return m_counters; }
    const ClusterAddress &address() const { return m_address; }

signals:
    void failed(const QString &message);
    // Losing Redis and getting it back, refusals, lost places and skipped entries, said
    // once each.
    void notice(const QString &message);

private:
    friend class RoomStream;
    friend class StreamAppender;
    enum class State { Idle, Connecting, Up, Waiting };
    // A room in the read in flight, and where its read goes on from.
    struct Reading
    {
        QByteArray name;
        QByteArray key;
        quint64 epoch;
        StreamId from;
    };

    void connectLinks();
    void linkConnected();
    void readerIdentified(const redisReply &reply);
    void read();
    void entriesRead(const redisReply &reply);
    void placesChecked(const redisReply &reply);
    void unblockRead();
    void dropFinished();
    // For the rooms' streams.
    void lose(const QString &reason);
    bool replyFailed(const redisReply &reply);
    void wantRead();
    void synced();
    void say(const QString &message) { emit notice(message); }
    RedisLink &writer() { return m_writer; }
    Counters &count() { return m_counters; }

    ClusterAddress m_address;
    RedisLink m_reader;
    RedisLink m_writer;
    State m_state = State::Idle;
    // Up once and synced: from then on losing Redis is waited out, not a failure.
    bool m_synced = false;
    bool m_away = false;
    QTimer m_retry;
    std::chrono::milliseconds m_backoff = kFirstRetry;
    Counters m_counters;
    std::map<QByteArray, std::unique_ptr<RoomStream>> m_streams;

    std::vector<Reading> m_reading;
    bool m_readInFlight = false;
    // Handing a read to its rooms: the next read goes out after the last of them.
    bool m_dispatching = false;
    bool m_unblockSent = false;
    std::optional<long long> m_readerId;
    bool m_waitSaid = false;
    StreamRead m_read;
    bool m_dropQueued = false;
};
