// A cluster's room through faults: relays that fall behind the stream's trim, Redis
// refusing or not answering for a while, and entries or pictures in Redis that no relay
// wrote. Every relay is in this process, with a real redis-server the test starts.

#include "tests/cluster/clusterfixture.h"
#include "tests/cluster/drawings.h"

#include <QtTest>

#include <sys/socket.h>
#include <thread>

using namespace loopback;
using namespace clusterfixture;

namespace {

// A reader this slow keeps up in the room's eyes, yet holds its relay back.
constexpr qint64 kSlowBytesPerMs = 300;
constexpr int kFaultMs = 1500;

} // namespace

class TestStreamFaults : public QObject, protected RoomPerCase
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void relayBehindTheTrimNeverSkips();
    void redisRefusesForAWhile_data();
    void redisRefusesForAWhile();
    void foreignEntryIsSkipped_data();
    void foreignEntryIsSkipped();
    void pictureInRedisNotARelays_data();
    void pictureInRedisNotARelays();

private:
    QByteArray lastTag() const;
};

void TestStreamFaults::initTestCase()
{
    QVERIFY2(startRedis(), RedisServer::kCannotStart);
}

void TestStreamFaults::init()
{
    nextRoom();
}

QByteArray TestStreamFaults::lastTag() const
{
    const RedisServer::Reply last = redis.command({"XREVRANGE", keys().stream, "+", "-", "COUNT", "1"});
    if (!last || last->elements != 1)
        return {};
    const redisReply &fields = *last->element[0]->element[1];
    for (std::size_t f = 0; f + 1 < fields.elements; f += 2) {
        if (QByteArray(fields.element[f]->str) == "r")
            return QByteArray(fields.element[f + 1]->str);
    }
    return {};
}

// A relay whose one slow member holds its reading back while the room floods on: the
// stream is trimmed past it. Its other peer gets the room's picture again and misses
// nothing; so does a relay that starts afterwards.
void TestStreamFaults::relayBehindTheTrimNeverSkips()
{
    Relay drawing(address());
    Relay behind(address());
    QVERIFY(drawing.start() && behind.start());
    Peer drawer, fast, slow;
    QVERIFY(drawer.connectTo(drawing.port()));
    QVERIFY(fast.connectTo(behind.port()));
    QVERIFY(slow.connectTo(behind.port(), 64 << 10));
    QVERIFY(joined(drawing, 1) && joined(behind, 2));

    // The kernel's buffers take the first few MiB of what the slow member falls behind;
    // then the room holds its relay's reading while the stream goes on past two pictures
    // of the drawing relay, each written after 1 MiB of its records.
    const QByteArray flood = dottedFlood(int(12 * RoomStream::kSnapshotBytes / kRecordSize));
    qsizetype sent = 0;
    qint64 slowRead = 0;
    QElapsedTimer clock;
    clock.start();
    char buffer[64 << 10];
    QVERIFY(pumpUntil([&] {
        if (sent < flood.size()) {
            const ssize_t n = drawer.sendSome(flood.constData() + sent, std::size_t(flood.size() - sent));
            sent += std::max<ssize_t>(n, 0);
        }
        const qint64 due = std::min<qint64>(clock.elapsed() * kSlowBytesPerMs - slowRead, sizeof buffer);
        if (due > 0)
            slowRead += std::max<ssize_t>(::recv(slow.fd(), buffer, std::size_t(due), MSG_DONTWAIT), 0);
        drawer.drain();
        fast.drain();
        return drawer.received().size() == flood.size();
    }, 60000));
    // The slow member goes; its relay catches up with what is left of the stream.
    slow.close();
    const QByteArray dots = dotsOf(flood);
    // The picture is rebuilt only once new bytes have stopped coming: rebuilt on every
    // turn, it would hold up the relays that share this thread.
    qsizetype checked = -1;
    QVERIFY(pumpUntil([&] {
        if (fast.drain() != 0 || fast.received().size() == checked)
            return false;
        checked = fast.received().size();
        return dotsOf(fast.received()) == dots;
    }, kDeliveryTimeoutMs));
    QVERIFY2(behind.notices.join('\n').contains(QStringLiteral("fell behind")), qPrintable(behind.notices.join('\n')));
    QCOMPARE(drawer.received(), flood);
    QVERIFY(behind.link.counters().placesLost > 0);

    Relay late(address());
    Peer atLate;
    QVERIFY(atLate.connectTo(late.port()));
    QVERIFY(joined(late, 1));
    QVERIFY(late.start());
    QVERIFY(drainUntilPicture(atLate, flood));
}

void TestStreamFaults::redisRefusesForAWhile_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("refusals");
    // Appends pipelined behind one that Redis refused must not go in before it.
    QTest::newRow("out of memory, noeviction") << "oom" << true;
    QTest::newRow("busy running a script") << "busy" << true;
    QTest::newRow("not answering (DEBUG SLEEP)") << "sleep" << false;
}

void TestStreamFaults::redisRefusesForAWhile()
{
    QFETCH(QString, fault);
    QFETCH(bool, refusals);
    Cluster cluster;
    QVERIFY(cluster.start(address(), 3));
    std::map<int, int> sent;
    for (int k = 0; k < 3; ++k) {
        QVERIFY(cluster.peers[std::size_t(k)]->sendAll(drawing(k, 0, 10)));
        sent[k] = 10;
    }
    QVERIFY(drainUntil(cluster.everyone(), totalBytes(sent)));

    std::thread blocker;
    if (fault == "oom") {
        const RedisServer::Reply info = redis.command({"MEMORY", "STATS"});
        QVERIFY(info && info->type == REDIS_REPLY_ARRAY);
        long long used = 0;
        for (std::size_t i = 0; i + 1 < info->elements; i += 2) {
            if (QByteArray(info->element[i]->str) == "total.allocated")
                used = info->element[i + 1]->integer;
        }
        QVERIFY(used > 0);
        QVERIFY(redis.command({"CONFIG", "SET", "maxmemory-policy", "noeviction"}));
        QVERIFY(redis.command({"CONFIG", "SET", "maxmemory", QByteArray::number(used + (256 << 10))}));
    } else if (fault == "busy") {
        QVERIFY(redis.command({"CONFIG", "SET", "busy-reply-threshold", "100"}));
        blocker = std::thread([this] {
            redis.command({"EVAL",
                             "local t = redis.call('TIME') local from = t[1] * 1000000 + t[2] "
                             "repeat t = redis.call('TIME') until t[1] * 1000000 + t[2] - from > "
                                 + QByteArray::number(kFaultMs * 1000),
                             "0"});
        });
    } else {
        blocker = std::thread([this] { redis.command({"DEBUG", "SLEEP", QByteArray::number(kFaultMs / 1000.0)}); });
    }

    // Every peer floods while Redis refuses: many entries in flight from every relay.
    std::vector<QByteArray> floods;
    std::vector<qsizetype> taken(3, 0);
    for (int k = 0; k < 3; ++k) {
        floods.push_back(drawing(k, 10, 40000));
        sent[k] += 40000;
    }
    const auto sendSome = [&] {
        for (std::size_t k = 0; k < 3; ++k) {
            const ssize_t n = cluster.peers[k]->sendSome(floods[k].constData() + taken[k],
                                                         std::size_t(floods[k].size() - taken[k]));
            taken[k] += std::max<ssize_t>(n, 0);
            cluster.peers[k]->drain();
        }
        return false;
    };
    pumpUntil(sendSome, kFaultMs);
    if (fault == "oom")
        QVERIFY(redis.command({"CONFIG", "SET", "maxmemory", "0"}));
    if (blocker.joinable())
        blocker.join();
    QVERIFY(pumpUntil([&] {
        sendSome();
        for (Peer *peer : cluster.everyone()) {
            if (peer->received().size() < totalBytes(sent))
                return false;
        }
        return true;
    }, kDeliveryTimeoutMs));
    for (Peer *peer : cluster.everyone()) {
        QVERIFY(holdsEveryRecordOnce(peer->received(), sent));
        QCOMPARE(peer->received(), cluster.peers.front()->received());
    }
    quint64 errors = 0;
    for (const auto &relay : cluster.relays)
        errors += relay->link.counters().errorReplies;
    if (refusals) {
        QVERIFY(errors > 0);
        QVERIFY2(cluster.notices().contains(QStringLiteral("refused")) || cluster.notices().contains("Redis said"),
                 qPrintable(cluster.notices()));
    }
}

void TestStreamFaults::foreignEntryIsSkipped_data()
{
    QTest::addColumn<QList<QByteArray>>("fields");
    QTest::addColumn<bool>("delivered");
    QTest::addColumn<QString>("said");
    const QByteArray dot = padDots(1000, 1);
    QTest::newRow("more than 64 KiB of records")
        << QList<QByteArray>{"r", "feed", "s", "1", "d", padDots(1000, 8193)} << false << "more than 64 KiB";
    QTest::newRow("part of a record") << QList<QByteArray>{"r", "feed", "s", "1", "d", "1234567"} << false
                                      << "whole 8-byte records";
    QTest::newRow("no records") << QList<QByteArray>{"r", "feed", "s", "1"} << false << "not an entry";
    QTest::newRow("a field twice") << QList<QByteArray>{"r", "feed", "s", "1", "d", dot, "d", dot} << false
                                   << "not an entry";
    QTest::newRow("tag not a relay's") << QList<QByteArray>{"r", "Feed!", "s", "1", "d", dot} << false << "tag";
    QTest::newRow("number not a number") << QList<QByteArray>{"r", "feed", "s", "-1", "d", dot} << false << "number";
    QTest::newRow("number zero") << QList<QByteArray>{"r", "feed", "s", "0", "d", dot} << false << "number";
    QTest::newRow("number past 2^64-1") << QList<QByteArray>{"r", "feed", "s", "18446744073709551616", "d", dot}
                                        << false << "number";
    // A well-formed entry: its records are the room's, but the relay whose tag it took
    // is not silenced by it.
    QTest::newRow("a live relay's tag, number 2^64-1")
        << QList<QByteArray>{"r", "TAG", "s", "18446744073709551615", "d", dot} << true << "this relay's tag";
}

void TestStreamFaults::foreignEntryIsSkipped()
{
    QFETCH(QList<QByteArray>, fields);
    QFETCH(bool, delivered);
    QFETCH(QString, said);
    Cluster cluster;
    QVERIFY(cluster.start(address(), 2));
    QByteArray expected = padDots(0, 10);
    QVERIFY(cluster.peers[0]->sendAll(expected));
    QVERIFY(drainUntil(cluster.everyone(), expected.size()));

    std::vector<QByteArray> command{"XADD", keys().stream, "*"};
    for (const QByteArray &field : fields)
        command.push_back(field == "TAG" ? lastTag() : field);
    QVERIFY(redis.command(command));
    if (delivered)
        expected += fields.last();
    // Then both relays' peers draw on.
    QVERIFY(cluster.peers[0]->sendAll(padDots(10, 100)));
    QVERIFY(cluster.peers[1]->sendAll(padDots(200, 100)));
    expected += padDots(10, 100) + padDots(200, 100);
    QVERIFY(drainUntil(cluster.everyone(), expected.size()));
    pumpFor(100);
    for (Peer *peer : cluster.everyone()) {
        peer->drain();
        QCOMPARE(peer->received().size(), expected.size());
        QCOMPARE(dotsOf(peer->received()), dotsOf(expected));
        QCOMPARE(peer->received(), cluster.peers.front()->received());
    }
    QVERIFY2(cluster.notices().contains(said), qPrintable(cluster.notices()));
}

void TestStreamFaults::pictureInRedisNotARelays_data()
{
    QTest::addColumn<QList<QByteArray>>("write");
    QTest::newRow("id not a stream id") << QList<QByteArray>{"HSET", "KEY", "id", "garbage", "records", "", "seen", ""};
    QTest::newRow("id past the stream") << QList<QByteArray>{"HSET", "KEY", "id", "99999999999999-0", "records", "",
                                                             "seen", ""};
    QTest::newRow("records not whole") << QList<QByteArray>{"HSET", "KEY", "id", "1-0", "records", "1234567",
                                                            "seen", ""};
    QTest::newRow("seen not a relay's") << QList<QByteArray>{"HSET", "KEY", "id", "1-0", "records", "", "seen", "x"};
    QTest::newRow("not a hash") << QList<QByteArray>{"SET", "KEY", "garbage"};
}

// A picture in Redis that no relay wrote: a relay that starts ignores it, the relays
// write a picture of their own over it, and one that starts after that gets theirs.
void TestStreamFaults::pictureInRedisNotARelays()
{
    QFETCH(QList<QByteArray>, write);
    Relay first(address());
    Peer atFirst;
    QVERIFY(first.start());
    QVERIFY(atFirst.connectTo(first.port()));
    QVERIFY(joined(first, 1));
    QVERIFY(atFirst.sendAll(padDots(0, 10)));
    QVERIFY(drainUntil({&atFirst}, 10 * qsizetype(kRecordSize)));
    std::vector<QByteArray> command;
    for (const QByteArray &part : write)
        command.push_back(part == "KEY" ? keys().snapshot : part);
    QVERIFY(redis.command(command));

    Relay second(address());
    Peer atSecond;
    QVERIFY(atSecond.connectTo(second.port()));
    QVERIFY(joined(second, 1));
    QVERIFY(second.start());
    QVERIFY2(second.notices.join('\n').contains(QStringLiteral("not a relay's")), qPrintable(second.notices.join('\n')));
    // More than a picture's worth of records, so that one is written.
    const QByteArray drawn = padDots(10, 60000) + drawing(kOffPad, 0, int(RoomStream::kSnapshotBytes / kRecordSize));
    QVERIFY(atSecond.sendAll(drawn, 20000));
    QVERIFY(drainUntil({&atFirst, &atSecond}, 10 * qsizetype(kRecordSize) + drawn.size()));
    QCOMPARE(dotsOf(atSecond.received()), dotsOf(atFirst.received()));
    QVERIFY(pumpUntil([&] {
        const RedisServer::Reply id = redis.command({"HGET", keys().snapshot, "id"});
        return id && id->type == REDIS_REPLY_STRING && StreamId::parse(QByteArray(id->str, qsizetype(id->len)));
    }));

    Relay late(address());
    Peer atLate;
    QVERIFY(atLate.connectTo(late.port()));
    QVERIFY(joined(late, 1));
    QVERIFY(late.start());
    QVERIFY(drainUntilPicture(atLate, atFirst.received()));
    QVERIFY(late.notices.isEmpty());
}

QTEST_GUILESS_MAIN(TestStreamFaults)
#include "tst_streamfaults.moc"
