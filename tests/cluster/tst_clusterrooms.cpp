// Many rooms of each relay shared through one redis-server that the test starts: every
// relay is a ClusterLink in this process, each of its rooms a server socket of its own
// (a room, its picture, its peers on its own port), attached and detached as a relay's
// rooms gain their first and lose their last participant. What each relay sends Redis
// is watched with MONITOR, each relay logging in as a user of its own.

#include "tests/cluster/clusterfixture.h"
#include "tests/cluster/drawings.h"

#include <QtTest>

#include <hiredis/hiredis.h>

#include <sys/socket.h>
#include <map>
#include <memory>

using namespace loopback;
using namespace clusterfixture;

namespace {

// Long enough for any read blocked when it started to have ended.
constexpr int kPastBlockMs = int(ClusterLink::kReadBlock.count()) + 500;

// One room of a relay: its own room, picture and port.
struct LocalRoom
{
    TServerSocket server;
    RoomMemory memory;

    LocalRoom()
    {
        server.room().setHistory(&memory);
        server.setListenAddress(INADDR_LOOPBACK);
        server.setPort(0);
        server.setActive(true);
    }
};

// A relay with rooms by name, on one link to the cluster.
struct RoomsRelay
{
    // Declared first, gone last: the link's streams let go of their rooms as it goes.
    std::map<QByteArray, std::unique_ptr<LocalRoom>> rooms;
    ClusterLink link;
    QStringList notices;

    explicit RoomsRelay(const ClusterAddress &address)
        : link(address)
    {
        QObject::connect(&link, &ClusterLink::notice, [this](const QString &line) { notices << line; });
        link.start();
    }
    // A room that gained its first participant here: a new room, or the one still kept.
    bool attach(const QByteArray &name)
    {
        std::unique_ptr<LocalRoom> &room = rooms[name];
        if (!room)
            room = std::make_unique<LocalRoom>();
        RoomStream &stream = link.attach(name, room->server.room(), [&room] { return room->memory.replay(); });
        return pumpUntil([&stream] { return stream.isLive(); });
    }
    quint16 port(const QByteArray &name) const { return rooms.at(name)->server.localPort(); }
};

// What Redis is told, and by which connection, from MONITOR on a connection of its own.
class Monitor
{
public:
    ~Monitor() { redisFree(m_context); }
    bool start(quint16 port)
    {
        m_context = redisConnect("127.0.0.1", port);
        if (!m_context || m_context->err)
            return false;
        auto *reply = static_cast<redisReply *>(redisCommand(m_context, "MONITOR"));
        const bool ok = reply && reply->type == REDIS_REPLY_STATUS;
        freeReplyObject(reply);
        return ok;
    }
    // Every command seen by now, of the connections from these addresses.
    QList<QByteArray> commandsOf(const QSet<QByteArray> &addresses)
    {
        read();
        QList<QByteArray> commands;
        for (const QByteArray &line : std::as_const(m_lines)) {
            const qsizetype open = line.indexOf(" [");
            const qsizetype space = line.indexOf(' ', open + 2);
            const qsizetype close = line.indexOf("] ", space);
            if (open >= 0 && space >= 0 && close >= 0 && addresses.contains(line.mid(space + 1, close - space - 1)))
                commands << line.mid(close + 2);
        }
        return commands;
    }
    void forget()
    {
        read();
        m_lines.clear();
    }

private:
    // All that has come by now, which may be more than one read's worth.
    void read()
    {
        char buffer[64 << 10];
        ssize_t n = 0;
        while ((n = ::recv(m_context->fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            redisReaderFeed(m_context->reader, buffer, std::size_t(n));
        void *reply = nullptr;
        while (redisReaderGetReply(m_context->reader, &reply) == REDIS_OK && reply) {
            const auto *line = static_cast<redisReply *>(reply);
            m_lines << QByteArray(line->str, qsizetype(line->len));
            freeReplyObject(reply);
        }
    }

    redisContext *m_context = nullptr;
    QList<QByteArray> m_lines;
};

QList<QByteArray> naming(const QList<QByteArray> &commands, const QByteArray &text)
{
    QList<QByteArray> found;
    for (const QByteArray &command : commands) {
        if (command.contains(text))
            found << command;
    }
    return found;
}

} // namespace

class TestClusterRooms : public QObject, protected RoomPerCase
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void eachRoomHasItsOwnOrder_data();
    void eachRoomHasItsOwnOrder();
    void roomHereOnlyIsNeverReadThere();
    void readGoesOutAgainOnlyWhenTheRoomsChange_data();
    void readGoesOutAgainOnlyWhenTheRoomsChange();
    void detachedRoomAppendsWhatItHeld();

private:
    // A user of its own for a relay, with the relay's rights (or fewer), so that its
    // connections are told apart; its cluster address.
    ClusterAddress addressFor(const QByteArray &user, QStringList rights = RedisServer::relayRights());
    // CLIENT UNBLOCKs Redis took since it started; MONITOR does not show them.
    qint64 unblocksSoFar() const;
    // The addresses of the user's connections to Redis.
    QSet<QByteArray> connectionsOf(const QByteArray &user) const;
};

void TestClusterRooms::initTestCase()
{
    QVERIFY2(startRedis(), RedisServer::kCannotStart);
}

void TestClusterRooms::init()
{
    nextRoom();
}

ClusterAddress TestClusterRooms::addressFor(const QByteArray &user, QStringList rights)
{
    std::vector<QByteArray> command{"ACL", "SETUSER", user, "reset", "on", ">pw-" + user};
    for (const QString &right : rights)
        command.push_back(right.toUtf8());
    const RedisServer::Reply done = redis.command(command);
    if (!done || done->type == REDIS_REPLY_ERROR)
        qFatal("cannot add a Redis user");
    ClusterAddress address = this->address();
    address.user = user;
    address.password = "pw-" + user;
    return address;
}

qint64 TestClusterRooms::unblocksSoFar() const
{
    const RedisServer::Reply info = redis.command({"INFO", "commandstats"});
    const QByteArray text(info->str, qsizetype(info->len));
    const QByteArray field = "cmdstat_client|unblock:calls=";
    const qsizetype at = text.indexOf(field);
    return at < 0 ? 0 : text.mid(at + field.size()).split(',').front().toLongLong();
}

QSet<QByteArray> TestClusterRooms::connectionsOf(const QByteArray &user) const
{
    QSet<QByteArray> addresses;
    const RedisServer::Reply list = redis.command({"CLIENT", "LIST"});
    for (const QByteArray &client : QByteArray(list->str, qsizetype(list->len)).split('\n')) {
        if (!client.contains(" user=" + user + ' '))
            continue;
        for (const QByteArray &field : client.split(' ')) {
            if (field.startsWith("addr="))
                addresses << field.mid(5);
        }
    }
    return addresses;
}

void TestClusterRooms::eachRoomHasItsOwnOrder_data()
{
    QTest::addColumn<int>("rounds");
    QTest::addColumn<int>("perRound");
    QTest::addColumn<bool>("redisAway");
    QTest::newRow("drags: a few records at a time, interleaved") << 30 << 3 << false;
    // More than one stream entry per room at once, every room in the same reads.
    QTest::newRow("floods in every room at once") << 1 << 20000 << false;
    // Every room holds what its peers draw, and appends it in order when Redis is back.
    QTest::newRow("Redis away while every room draws") << 10 << 50 << true;
}

// Two relays, three rooms, a peer of each room on each relay: every peer gets every
// record of its room once, in one order, and none of another room's.
void TestClusterRooms::eachRoomHasItsOwnOrder()
{
    QFETCH(int, rounds);
    QFETCH(int, perRound);
    QFETCH(bool, redisAway);
    const QList<QByteArray> names{"a", "b-2", ClusterAddress::kDefaultRoom};
    RoomsRelay first(address()), second(address());
    std::map<QByteArray, std::vector<std::unique_ptr<Peer>>> peers;
    for (RoomsRelay *relay : {&first, &second}) {
        for (const QByteArray &name : names) {
            QVERIFY(relay->attach(name));
            peers[name].push_back(std::make_unique<Peer>());
            QVERIFY(peers[name].back()->connectTo(relay->port(name)));
            QVERIFY(pumpUntil([&] { return relay->rooms[name]->server.ActiveConnections() == 1; }));
        }
    }
    if (redisAway) {
        redis.stop();
        QVERIFY(pumpUntil([&] { return !first.notices.isEmpty() && !second.notices.isEmpty(); }));
    }
    // Sender ids differ across rooms, so a record in the wrong room shows.
    std::map<QByteArray, std::map<int, int>> sent;
    for (int round = 0; round < rounds; ++round) {
        int sender = 0;
        for (const QByteArray &name : names) {
            for (auto &peer : peers[name]) {
                QVERIFY(peer->sendAll(drawing(sender, round * perRound, perRound)));
                sent[name][sender++] += perRound;
            }
        }
        pumpFor(1);
    }
    if (redisAway) {
        QVERIFY(first.link.heldBytes() > 0 && second.link.heldBytes() > 0);
        QVERIFY(redis.restart());
    }
    for (const QByteArray &name : names) {
        std::vector<Peer *> room{peers[name][0].get(), peers[name][1].get()};
        QVERIFY2(drainUntil(room, totalBytes(sent[name])), name.constData());
        QVERIFY2(holdsEveryRecordOnce(room[0]->received(), sent[name]), name.constData());
        QCOMPARE(room[1]->received(), room[0]->received());
    }
    // Each room in its own keys: the default room's from before there were rooms.
    for (const QByteArray &name : names) {
        const RedisServer::Reply length = redis.command({"XLEN", address().keys(name).stream});
        QVERIFY(length && length->integer > 0);
    }
    QCOMPARE(address().keys("b-2").stream, "sketchpad:" + address().prefix + ":{b-2}:stream");
    QCOMPARE(address().keys(ClusterAddress::kDefaultRoom).stream, "sketchpad:" + address().prefix);
}

// A room that only the first relay has people in: the second, with people in another
// room, never reads it nor names it to Redis; with nobody in any room it tells Redis
// nothing at all.
void TestClusterRooms::roomHereOnlyIsNeverReadThere()
{
    Monitor monitor;
    QVERIFY(monitor.start(redis.port()));
    RoomsRelay first(addressFor("first")), second(addressFor("second"));
    QVERIFY(first.attach("shared") && first.attach("only-here"));
    QVERIFY(second.attach("shared"));
    Peer inShared, alsoInShared, alone;
    QVERIFY(inShared.connectTo(first.port("shared")));
    QVERIFY(alsoInShared.connectTo(second.port("shared")));
    QVERIFY(alone.connectTo(first.port("only-here")));
    QVERIFY(pumpUntil([&] { return first.rooms["only-here"]->server.ActiveConnections() == 1; }));
    QVERIFY(alone.sendAll(drawing(0, 0, 500)));
    QVERIFY(inShared.sendAll(drawing(1, 0, 10)));
    QVERIFY(drainUntil({&alone}, 500 * qsizetype(kRecordSize)));
    QVERIFY(drainUntil({&inShared, &alsoInShared}, 10 * qsizetype(kRecordSize)));

    // MONITOR tells a little after the commands ran.
    const QSet<QByteArray> firstConnections = connectionsOf("first");
    QSet<QByteArray> secondConnections = connectionsOf("second");
    QVERIFY(pumpUntil([&] {
        return !naming(monitor.commandsOf(firstConnections), "{only-here}").isEmpty()
               && !naming(monitor.commandsOf(secondConnections), "{shared}").isEmpty();
    }));
    const QList<QByteArray> bySecond = monitor.commandsOf(secondConnections);
    QVERIFY(!naming(bySecond, "\"XREAD\"").isEmpty());
    QVERIFY2(naming(bySecond, "{only-here}").isEmpty(), naming(bySecond, "{only-here}").join('\n').constData());

    // Its last participant gone, the second relay lets the room go: once the read in
    // flight has ended, Redis hears nothing more from it.
    alsoInShared.close();
    second.link.detach("shared");
    pumpFor(kPastBlockMs);
    secondConnections = connectionsOf("second");
    monitor.forget();
    pumpFor(kPastBlockMs);
    QVERIFY2(monitor.commandsOf(secondConnections).isEmpty(),
             monitor.commandsOf(secondConnections).join('\n').constData());
    QCOMPARE(second.link.roomCount(), std::size_t(0));
}

// A relay whose rooms change while its read blocks: each change that adds a room ends
// the block once (CLIENT UNBLOCK) and the read goes out again over the new set; a
// detach ends nothing. Without the right to unblock, a room waits for the block's end.
void TestClusterRooms::readGoesOutAgainOnlyWhenTheRoomsChange_data()
{
    QTest::addColumn<bool>("mayUnblock");
    QTest::newRow("the relay's rights") << true;
    QTest::newRow("without CLIENT ID and CLIENT UNBLOCK") << false;
}

void TestClusterRooms::readGoesOutAgainOnlyWhenTheRoomsChange()
{
    QFETCH(bool, mayUnblock);
    constexpr int kAdded = 5;
    QStringList rights = RedisServer::relayRights();
    if (!mayUnblock)
        rights.removeIf([](const QString &right) { return right.startsWith(QStringLiteral("+client")); });
    Monitor monitor;
    QVERIFY(monitor.start(redis.port()));
    const qint64 before = unblocksSoFar();
    RoomsRelay relay(addressFor("changing", rights));
    QVERIFY(relay.attach("r0"));
    const QSet<QByteArray> connections = connectionsOf("changing");
    QElapsedTimer clock;
    clock.start();
    for (int r = 1; r <= kAdded; ++r)
        QVERIFY(relay.attach("r" + QByteArray::number(r)));
    pumpFor(kPastBlockMs);
    const QList<QByteArray> attaching = monitor.commandsOf(connections);
    const qint64 attachingMs = clock.elapsed();
    const qint64 unblocks = unblocksSoFar() - before;
    monitor.forget();
    for (int r = 1; r <= kAdded; ++r)
        relay.link.detach("r" + QByteArray::number(r));
    pumpFor(kPastBlockMs);
    const QList<QByteArray> detaching = monitor.commandsOf(connections);

    // Every room attached is read, and a read goes out once per change at most, besides
    // one for every block that ran out.
    const QList<QByteArray> reads = naming(attaching, "\"XREAD\"");
    for (int r = 0; r <= kAdded; ++r)
        QVERIFY(!naming(reads, "{r" + QByteArray::number(r) + "}").isEmpty());
    const qsizetype blocks = qsizetype(attachingMs / ClusterLink::kReadBlock.count()) + 1;
    QVERIFY2(reads.size() <= kAdded + blocks, qPrintable(QString::number(reads.size())));
    if (mayUnblock)
        QVERIFY(unblocks >= 1 && unblocks <= kAdded);
    else
        QCOMPARE(unblocks, 0);
    QCOMPARE(relay.notices.size(), mayUnblock ? 0 : 1);

    // Leaving ends no read: the rooms left are out of the next one.
    QCOMPARE(unblocksSoFar() - before, unblocks);
    const QList<QByteArray> after = naming(detaching, "\"XREAD\"");
    QVERIFY(!after.isEmpty());
    QVERIFY(after.back().contains("{r0}") && !after.back().contains("{r1}"));
}

void TestClusterRooms::detachedRoomAppendsWhatItHeld()
{
    RoomsRelay near(address()), watching(address());
    QVERIFY(near.attach("r") && watching.attach("r"));
    Peer drawer, watcher;
    QVERIFY(drawer.connectTo(near.port("r")));
    QVERIFY(watcher.connectTo(watching.port("r")));
    QVERIFY(pumpUntil([&] { return near.rooms["r"]->server.ActiveConnections() == 1; }));
    // The room's records wait for Redis, away, when its last member leaves.
    redis.stop();
    QVERIFY(pumpUntil([&] { return !near.notices.isEmpty() && !watching.notices.isEmpty(); }));
    const QByteArray flood = padDots(0, 20000);
    QVERIFY(drawer.sendAll(flood));
    QVERIFY(pumpUntil([&] { return near.link.stream("r")->heldBytes() == std::size_t(flood.size()); }));
    drawer.close();
    near.link.detach("r");
    QVERIFY(near.link.stream("r") == nullptr);
    QCOMPARE(near.link.roomCount(), std::size_t(1));
    // Detached, they go in all the same once Redis is back.
    QVERIFY(redis.restart());
    QVERIFY(drainUntil({&watcher}, flood.size()));
    QCOMPARE(watcher.received(), flood);
    QVERIFY(pumpUntil([&] { return near.link.roomCount() == 0; }));

    // Back with a room that starts empty (reloaded or new): it gets the picture first.
    near.rooms.erase("r");
    QVERIFY(near.attach("r"));
    Peer back;
    QVERIFY(back.connectTo(near.port("r")));
    QVERIFY(drainUntilPicture(back, flood));
}

QTEST_GUILESS_MAIN(TestClusterRooms)
#include "tst_clusterrooms.moc"
