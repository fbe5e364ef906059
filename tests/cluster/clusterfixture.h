#pragma once

// Relays of a cluster inside the test's own process: each with its own server socket,
// room and stream, its peers raw loopback sockets, all on this thread's event loop; and
// the one redis-server of a suite, with a room of its own for every case.

#include "cluster/clusteraddress.h"
#include "cluster/clusterlink.h"
#include "cluster/roomstream.h"
#include "net/serversocket.h"
#include "store/roommemory.h"
#include "tests/cluster/drawings.h"
#include "tests/support/loopback.h"
#include "tests/support/redisserver.h"

#include <QStringList>

#include <memory>
#include <vector>

namespace clusterfixture {

using namespace loopback;

inline constexpr int kDeliveryTimeoutMs = 30000;

// A suite's redis-server, started once, and on it a room for the case at hand: cases
// share the server's start-up, never a room. A test class derives from it, starts the
// server in initTestCase() and takes the next room in init().
class RoomPerCase
{
protected:
    bool startRedis() { return redis.start(); }
    void nextRoom() { m_room = QStringLiteral("room-%1").arg(++m_rooms); }
    // As the user with only a relay's rights, so that every case shows they are enough.
    ClusterAddress address() const { return *ClusterAddress::parse(redis.relayUrl(m_room)); }
    // The keys of the case's default room.
    RoomKeys keys() const { return address().keys(ClusterAddress::kDefaultRoom); }

    RedisServer redis;

private:
    QString m_room;
    int m_rooms = 0;
};

struct Relay
{
    TServerSocket server;
    RoomMemory memory;
    ClusterLink link;
    QStringList notices;

    explicit Relay(const ClusterAddress &address)
        : link(address)
    {
        server.room().setHistory(&memory);
        server.setListenAddress(INADDR_LOOPBACK);
        server.setPort(0);
        server.setActive(true);
        QObject::connect(&link, &ClusterLink::notice, [this](const QString &line) { notices << line; });
    }
    // As sketchpad-relay joins a cluster: its default room, attached before it connects.
    bool start()
    {
        RoomStream &joined =
            link.attach(ClusterAddress::kDefaultRoom, server.room(), [this] { return memory.replay(); });
        link.start();
        return pumpUntil([&joined] { return joined.isLive(); });
    }
    RoomStream &stream() const { return *link.stream(ClusterAddress::kDefaultRoom); }
    quint16 port() const { return server.localPort(); }
};

// Runs the event loop, reading every peer, until each has bytes.
inline bool drainUntil(std::vector<Peer *> peers, qsizetype bytes, int timeoutMs = kDeliveryTimeoutMs)
{
    return pumpUntil([&] {
        bool all = true;
        for (Peer *peer : peers) {
            peer->drain();
            all = all && peer->received().size() >= bytes;
        }
        return all;
    }, timeoutMs);
}

// Reads peer until what it holds draws the same picture as expected.
inline bool drainUntilPicture(Peer &peer, const QByteArray &expected, int timeoutMs = kDeliveryTimeoutMs)
{
    const QByteArray picture = pictureOf(expected);
    return pumpUntil([&] {
        peer.drain();
        return pictureOf(peer.received()) == picture;
    }, timeoutMs);
}

inline bool joined(Relay &relay, int connections)
{
    return pumpUntil([&] { return relay.server.ActiveConnections() == connections; });
}

// Relays of one room, each with one peer in its room.
struct Cluster
{
    std::vector<std::unique_ptr<Relay>> relays;
    std::vector<std::unique_ptr<Peer>> peers;

    bool start(const ClusterAddress &address, int count)
    {
        for (int r = 0; r < count; ++r) {
            relays.push_back(std::make_unique<Relay>(address));
            peers.push_back(std::make_unique<Peer>());
            if (!relays.back()->start() || !peers.back()->connectTo(relays.back()->port())
                || !joined(*relays.back(), 1))
                return false;
        }
        return true;
    }
    std::vector<Peer *> everyone() const
    {
        std::vector<Peer *> all;
        for (const auto &peer : peers)
            all.push_back(peer.get());
        return all;
    }
    QString notices() const
    {
        QStringList all;
        for (const auto &relay : relays)
            all += relay->notices;
        return all.join('\n');
    }
};

} // namespace clusterfixture
