// Relays that share a room through a real redis-server that the test starts: every relay
// is in this process (its own server socket, room and stream), its peers are raw
// loopback sockets, and everything runs on this thread's event loop.

#include "tests/cluster/clusterfixture.h"
#include "tests/cluster/drawings.h"

#include <QtTest>

#include <map>
#include <memory>

using namespace loopback;
using namespace clusterfixture;

// How long a relay that holds what it may is watched for taking more.
constexpr int kSettleMs = 500;

class TestRoomStream : public QObject, protected RoomPerCase
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void oneOrderAtEveryPeer_data();
    void oneOrderAtEveryPeer();
    void relayStartingLateGetsThePicture_data();
    void relayStartingLateGetsThePicture();
    void clearTakesTheSharedOrder();
    void redisLostWhilePeersDraw_data();
    void redisLostWhilePeersDraw();
    void redisBackWithoutTheRoomGetsThePictureBack();
};

void TestRoomStream::initTestCase()
{
    QVERIFY2(startRedis(), RedisServer::kCannotStart);
}

void TestRoomStream::init()
{
    // Every case a room of its own on the one server.
    nextRoom();
}

void TestRoomStream::oneOrderAtEveryPeer_data()
{
    QTest::addColumn<int>("rounds");
    QTest::addColumn<int>("perRound");
    QTest::newRow("one record from every peer") << 1 << 1;
    QTest::newRow("drags: a few records at a time, interleaved") << 50 << 3;
    // Far more than one stream entry per relay at once.
    QTest::newRow("floods from every peer at once") << 2 << 20000;
}

void TestRoomStream::oneOrderAtEveryPeer()
{
    QFETCH(int, rounds);
    QFETCH(int, perRound);
    std::vector<std::unique_ptr<Relay>> relays;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int r = 0; r < 3; ++r) {
        relays.push_back(std::make_unique<Relay>(address()));
        QVERIFY(relays.back()->start());
        for (int p = 0; p < 2; ++p) {
            peers.push_back(std::make_unique<Peer>());
            QVERIFY(peers.back()->connectTo(relays.back()->port()));
        }
        QVERIFY(joined(*relays.back(), 2));
    }
    std::vector<Peer *> everyone;
    std::map<int, int> sent;
    for (auto &peer : peers)
        everyone.push_back(peer.get());
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < int(peers.size()); ++k) {
            QVERIFY(peers[std::size_t(k)]->sendAll(drawing(k, round * perRound, perRound)));
            sent[k] += perRound;
        }
        pumpFor(1);
    }
    QVERIFY(drainUntil(everyone, totalBytes(sent)));
    for (Peer *peer : everyone) {
        QVERIFY(holdsEveryRecordOnce(peer->received(), sent));
        QCOMPARE(peer->received(), everyone.front()->received());
    }
}

void TestRoomStream::relayStartingLateGetsThePicture_data()
{
    QTest::addColumn<bool>("restart");
    QTest::addColumn<int>("records");
    // Past two pictures from the first relay (the second waits for as many bytes as the
    // first picture had), so that the stream has been trimmed behind one; within what a
    // peer may have waiting, since the whole picture reaches the late peer at once.
    const int pastSnapshots = int(3 * RoomStream::kSnapshotBytes / kRecordSize) + 1000;
    QTest::newRow("new relay, picture from the stream") << false << 500;
    QTest::newRow("new relay, picture from a snapshot") << false << pastSnapshots;
    QTest::newRow("relay killed and restarted, picture from the stream") << true << 500;
    QTest::newRow("relay killed and restarted, picture from a snapshot") << true << pastSnapshots;
}

void TestRoomStream::relayStartingLateGetsThePicture()
{
    QFETCH(bool, restart);
    QFETCH(int, records);
    Relay first(address());
    auto second = std::make_unique<Relay>(address());
    QVERIFY(first.start());
    QVERIFY(second->start());
    Peer atFirst, atSecond;
    QVERIFY(atFirst.connectTo(first.port()));
    QVERIFY(atSecond.connectTo(second->port()));
    QVERIFY(joined(first, 1) && joined(*second, 1));

    // Both draw; halfway the second relay goes, taking only its own peer's link.
    const int half = records / 2;
    QVERIFY(atFirst.sendAll(drawing(0, 0, half)));
    QVERIFY(atSecond.sendAll(drawing(1, 0, 500)));
    std::map<int, int> sent{{0, half}, {1, 500}};
    QVERIFY(drainUntil({&atFirst, &atSecond}, totalBytes(sent)));
    if (restart) {
        second.reset();
        QVERIFY(pumpUntil([&] {
            atSecond.drain();
            return atSecond.atEnd();
        }));
    }
    QVERIFY(atFirst.sendAll(drawing(0, half, records - half)));
    sent[0] = records;
    QVERIFY(drainUntil({&atFirst}, totalBytes(sent)));
    if (records * kRecordSize > 3 * RoomStream::kSnapshotBytes) {
        // The picture is written after the records it covers went out.
        QVERIFY2(pumpUntil([&] {
                     const RedisServer::Reply info = redis.command({"XINFO", "STREAM", keys().stream});
                     std::map<QByteArray, long long> fields;
                     for (std::size_t i = 0; info && i + 1 < info->elements; i += 2)
                         fields[QByteArray(info->element[i]->str)] = info->element[i + 1]->integer;
                     return fields["length"] < fields["entries-added"];
                 }),
                 "the stream was never trimmed");
    }

    // The relay that starts now has a peer before it loads the picture.
    Relay late(address());
    Peer atLate;
    QVERIFY(atLate.connectTo(late.port()));
    QVERIFY(joined(late, 1));
    QVERIFY(late.start());
    QVERIFY(drainUntilPicture(atLate, atFirst.received()));

    // And live records follow the picture, in the same order everywhere.
    const QByteArray live = drawing(2, 0, 10);
    QVERIFY(atLate.sendAll(live));
    sent[2] = 10;
    QVERIFY(drainUntil({&atFirst}, totalBytes(sent)));
    QVERIFY(pumpUntil([&] {
        atLate.drain();
        return atLate.received().endsWith(live);
    }));
    QVERIFY(holdsEveryRecordOnce(atFirst.received(), sent));
    QVERIFY(atFirst.received().endsWith(live));
    QCOMPARE(pictureOf(atLate.received()), pictureOf(atFirst.received()));
}

// One relay's clear goes round the stream like any record: every relay's peers get it
// at the same place in the one order, every relay's memory starts afresh from it, and
// a relay that starts later ends on the cleared picture. A peer's own clear record goes
// nowhere.
void TestRoomStream::clearTakesTheSharedOrder()
{
    Cluster cluster;
    QVERIFY(cluster.start(address(), 2));
    Peer &atFirst = *cluster.peers[0];
    Peer &atSecond = *cluster.peers[1];
    const RecordBytes clear = encodeRecord(kClearPoint);
    const QByteArray clearRecord(clear.data(), qsizetype(clear.size()));

    const QByteArray before = drawing(0, 0, 200);
    QVERIFY(atFirst.sendAll(before));
    QVERIFY(drainUntil(cluster.everyone(), before.size()));
    QVERIFY(atSecond.sendAll(clearRecord + drawing(1, 0, 1)));
    cluster.relays[0]->server.room().clear();
    const QByteArray after = drawing(1, 1, 100);
    QVERIFY(atSecond.sendAll(after));
    const qsizetype total = before.size() + 2 * qsizetype(kRecordSize) + after.size();
    QVERIFY(drainUntil(cluster.everyone(), total));
    QCOMPARE(atSecond.received(), atFirst.received());
    QCOMPARE(atFirst.received().size(), total);
    QCOMPARE(atFirst.received().count(clearRecord), 1);
    QCOMPARE(cluster.relays[1]->server.room().counters().forgedClears, quint64(1));
    const QByteArray afterClear = atFirst.received().mid(atFirst.received().indexOf(clearRecord));
    for (const auto &relay : cluster.relays)
        QCOMPARE(relay->memory.replay(), pictureOf(afterClear));
    QVERIFY(pictureOf(afterClear).startsWith(clearRecord));

    Relay late(address());
    QVERIFY(late.start());
    Peer atLate;
    QVERIFY(atLate.connectTo(late.port()));
    // What it replays of the stream may hold the records before the clear; it ends
    // on the cleared picture all the same.
    QVERIFY(drainUntilPicture(atLate, afterClear));
    QCOMPARE(late.memory.replay(), pictureOf(afterClear));
}

void TestRoomStream::redisLostWhilePeersDraw_data()
{
    QTest::addColumn<int>("records");
    QTest::newRow("a few records held") << 2000;
    // More than a relay holds: the room holds its senders back instead.
    QTest::newRow("beyond what a relay holds") << int(RoomStream::kHeldBound / kRecordSize) + 200000;
}

void TestRoomStream::redisLostWhilePeersDraw()
{
    QFETCH(int, records);
    std::vector<std::unique_ptr<Relay>> relays;
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<Peer *> everyone;
    for (int r = 0; r < 3; ++r) {
        relays.push_back(std::make_unique<Relay>(address()));
        QVERIFY(relays.back()->start());
        peers.push_back(std::make_unique<Peer>());
        QVERIFY(peers.back()->connectTo(relays.back()->port()));
        everyone.push_back(peers.back().get());
        QVERIFY(joined(*relays.back(), 1));
    }
    std::map<int, int> sent;
    for (int k = 0; k < 3; ++k) {
        QVERIFY(peers[std::size_t(k)]->sendAll(drawing(k, 0, 100)));
        sent[k] = 100;
    }
    QVERIFY(drainUntil(everyone, totalBytes(sent)));
    const qsizetype before = everyone.front()->received().size();

    redis.stop();
    QVERIFY(pumpUntil([&] {
        for (auto &relay : relays) {
            if (relay->notices.isEmpty())
                return false;
        }
        return true;
    }));
    // Peers 1 and 2 draw a little; peer 0 draws records, as much as its relay takes.
    QVERIFY(peers[1]->sendAll(drawing(1, 100, 50)));
    QVERIFY(peers[2]->sendAll(drawing(2, 100, 50)));
    sent[1] += 50;
    sent[2] += 50;
    const QByteArray flood = drawing(0, 100, records);
    sent[0] += records;
    qsizetype taken = 0;
    std::size_t mostHeld = 0;
    const auto sendSome = [&] {
        const ssize_t n = peers[0]->sendSome(flood.constData() + taken, std::size_t(flood.size() - taken));
        if (n > 0)
            taken += n;
        mostHeld = std::max(mostHeld, relays[0]->stream().heldBytes());
    };
    // The relay takes what it may hold: the whole of a small drawing, a read short of its
    // bound of a flood. However long that takes on a loaded machine, it holds no more
    // while the room keeps pumping a while after.
    const bool beyondBound = records * kRecordSize > RoomStream::kHeldBound;
    const auto pump = [&] {
        sendSome();
        for (Peer *peer : everyone)
            peer->drain();
    };
    QVERIFY(pumpUntil([&] {
        pump();
        return beyondBound ? mostHeld >= RoomStream::kHeldBound - kReadBudget
                           : taken == flood.size() && relays[0]->stream().heldBytes() == std::size_t(flood.size());
    }, kDeliveryTimeoutMs));
    QVERIFY(!pumpUntil([&] {
        pump();
        return mostHeld > RoomStream::kHeldBound;
    }, kSettleMs));
    // Nothing reaches anyone while the order cannot be kept.
    for (Peer *peer : everyone)
        QCOMPARE(peer->received().size(), before);

    QVERIFY(redis.restart());
    QVERIFY(pumpUntil([&] {
        sendSome();
        bool all = true;
        for (Peer *peer : everyone) {
            peer->drain();
            all = all && peer->received().size() >= totalBytes(sent);
        }
        return all;
    }, kDeliveryTimeoutMs));
    for (Peer *peer : everyone) {
        QVERIFY(holdsEveryRecordOnce(peer->received(), sent));
        QCOMPARE(peer->received(), everyone.front()->received());
    }
    // Said once each, however often a relay tried meanwhile.
    for (auto &relay : relays) {
        QCOMPARE(relay->notices.size(), 2);
        QVERIFY2(relay->notices[0].startsWith(QStringLiteral("lost Redis at 127.0.0.1:%1").arg(redis.port())),
                 qPrintable(relay->notices[0]));
        QVERIFY2(relay->notices[1].startsWith(QStringLiteral("Redis at 127.0.0.1:%1 is back").arg(redis.port())),
                 qPrintable(relay->notices[1]));
    }
}

void TestRoomStream::redisBackWithoutTheRoomGetsThePictureBack()
{
    Relay first(address());
    Relay second(address());
    QVERIFY(first.start() && second.start());
    Peer atFirst, atSecond;
    QVERIFY(atFirst.connectTo(first.port()));
    QVERIFY(atSecond.connectTo(second.port()));
    QVERIFY(joined(first, 1) && joined(second, 1));
    QVERIFY(atFirst.sendAll(padDots(0, 300)));
    QVERIFY(drainUntil({&atFirst, &atSecond}, 300 * qsizetype(kRecordSize)));

    redis.stop();
    QVERIFY(pumpUntil([&] { return !first.notices.isEmpty() && !second.notices.isEmpty(); }));
    QVERIFY(atSecond.sendAll(padDots(300, 200)));
    QVERIFY(redis.restartEmpty());
    // Both relays put their pictures back: the peers see some dots again, and end with
    // the same picture, every dot in it.
    const QByteArray all = dotsOf(padDots(0, 500));
    QVERIFY(pumpUntil([&] {
        atFirst.drain();
        atSecond.drain();
        return dotsOf(atFirst.received()) == all && dotsOf(atSecond.received()) == all;
    }, kDeliveryTimeoutMs));
    QVERIFY2(first.notices.join('\n').contains(QStringLiteral("Redis no longer holds the room")),
             qPrintable(first.notices.join('\n')));

    // One that starts now gets all of it.
    Relay late(address());
    Peer atLate;
    QVERIFY(atLate.connectTo(late.port()));
    QVERIFY(joined(late, 1));
    QVERIFY(late.start());
    QVERIFY(pumpUntil([&] {
        atLate.drain();
        return dotsOf(atLate.received()) == all;
    }, kDeliveryTimeoutMs));
}

QTEST_GUILESS_MAIN(TestRoomStream)
#include "tst_roomstream.moc"
