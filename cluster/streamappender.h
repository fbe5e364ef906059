#pragma once

#include "cluster/clusteraddress.h"
#include "net/bytequeue.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>

class ClusterLink;
struct redisReply;

// What one room's stream appends, in the room's order and once each. Records gather
// here and go in entries of at most kEntryBytes, up to kAppendsInFlight pipelined on
// the link's writing connection. Every entry carries a tag and a number, so that an
// entry appended again after a lost reply is delivered once; and it goes through a
// script that adds it only right behind the one before it, so that no pipelined append
// passes one that Redis refused: a refused entry and those behind it go again, in
// order, after a pause that doubles up to ClusterLink::kLastRetry. Appends go only while
// open: while the room syncs, what it holds waits, so that its own picture can go first.
//
// While Redis is away or refuses, up to kHeldBound is held; beyond it capacity() is 0,
// and the room holds its members back until an entry is confirmed.
class StreamAppender : public QObject
{
    Q_OBJECT
public:
    static constexpr std::size_t kEntryBytes = std::size_t(64) << 10;
    static constexpr int kAppendsInFlight = 8;
    static constexpr std::size_t kHeldBound = std::size_t(16) << 20;

    // confirmed: Redis took an entry; freed tells whether there is capacity again after
    // none. say: a notice.
    StreamAppender(ClusterLink &link, const RoomKeys &keys, std::function<void(bool freed)> confirmed,
                   std::function<void(const QString &)> say);

    void setOpen(bool open);
    void hold(const char *data, std::size_t size);
    // Before everything held: the room's own picture.
    void holdFirst(const QByteArray &records);
    // Whatever was sent and not confirmed goes again: the link was lost, or the tag was
    // taken.
    void restart();
    // Someone else wrote an entry with this tag and a number not reached yet: every
    // relay now drops this tag's entries up to that number. Appends go on under a new
    // tag, and what is not confirmed goes again under it.
    void takeNewTag();
    const QByteArray &tag() const { return m_tag; }
    quint64 nextSequence() const { return m_nextSequence; }
    // Bytes not yet confirmed by Redis.
    std::size_t heldBytes() const { return m_held.size() + m_unconfirmedBytes; }
    // What the room may hand over now.
    std::size_t capacity() const;
    // Redis refused a write of this room: said once until it takes one again.
    void refused(const QString &what);

private:
    struct Entry
    {
        quint64 sequence;
        QByteArray records;
    };

    void appendHeld();
    void append(const Entry &entry, quint64 after);
    void appended(const redisReply &reply, quint64 round);

    ClusterLink &m_link;
    RoomKeys m_keys;
    std::function<void(bool)> m_confirmed;
    std::function<void(const QString &)> m_say;
    bool m_open = false;
    QByteArray m_tag;
    quint64 m_nextSequence = 1;
    ByteQueue m_held;
    // Entries sent whose append Redis has not confirmed. Replies to appends of an
    // earlier round (before a refusal or a lost link) no longer count.
    std::deque<Entry> m_unconfirmed;
    std::size_t m_unconfirmedBytes = 0;
    int m_inFlight = 0;
    quint64 m_round = 0;
    bool m_refusing = false;
    QTimer m_pause;
    std::chrono::milliseconds m_backoff;
};
