// sketchpad-relay --cluster as a program: refusing to start without Redis, and a relay
// killed in a running cluster of three.

#include "tests/cluster/drawings.h"
#include "tests/support/loopback.h"
#include "tests/support/redisserver.h"
#include "tests/support/relayprocess.h"

#include <QtTest>

#include <csignal>
#include <memory>

using namespace loopback;

namespace {

const QString kRelay = QStringLiteral(RELAY_PATH);
constexpr int kDeliveryTimeoutMs = 30000;
// Senders of the records that show a peer is in its relay's room.
constexpr int kGreeting = 100;

// Starts a relay in the cluster at url on a port of the system's choice; 0 if it never
// said it listens.
quint16 startClusterRelay(QProcess &relay, const QString &url)
{
    return startRelay(relay, {QStringLiteral("--cluster"), url});
}

} // namespace

class TestClusterRelay : public QObject
{
    Q_OBJECT
private slots:
    void refusesToStart_data();
    void refusesToStart();
    void killedRelayLosesOnlyItsOwnPeers();
    void stoppedRelayCatchesUp_data();
    void stoppedRelayCatchesUp();
};

void TestClusterRelay::refusesToStart_data()
{
    // A port that was free a moment ago: nothing answers there.
    Listener closed;
    QVERIFY(closed.listenOn());
    const quint16 port = closed.port();
    closed.close();

    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("said");
    QTest::newRow("not redis://") << "http://127.0.0.1:6379/room" << "invalid cluster address 'http://127.0.0.1:6379/room'";
    QTest::newRow("no room") << "redis://127.0.0.1:6379/" << "invalid cluster address";
    QTest::newRow("room with a slash") << "redis://127.0.0.1:6379/a/b" << "invalid cluster address";
    QTest::newRow("port not a number") << "redis://127.0.0.1:x/room" << "invalid cluster address";
    QTest::newRow("nobody listening") << QStringLiteral("redis://127.0.0.1:%1/room").arg(port)
                                      << QStringLiteral("cannot reach Redis at 127.0.0.1:%1: Connection refused").arg(port);
}

void TestClusterRelay::refusesToStart()
{
    QFETCH(QString, address);
    QFETCH(QString, said);
    QProcess relay;
    relay.start(kRelay, {"--listen", "127.0.0.1", "--port", "0", "--cluster", address});
    QVERIFY(relay.waitForFinished(10000));
    QCOMPARE(relay.exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.exitCode(), 1);
    const QString output = QString::fromUtf8(relay.readAllStandardError());
    QVERIFY2(output.contains(said), qPrintable(output));
    QVERIFY2(!output.contains(QStringLiteral("listening")), qPrintable(output));
}

void TestClusterRelay::killedRelayLosesOnlyItsOwnPeers()
{
    RedisServer redis;
    QVERIFY2(redis.start(), RedisServer::kCannotStart);
    const QString url = redis.url(QStringLiteral("room"));
    std::vector<std::unique_ptr<QProcess>> relays;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int r = 0; r < 3; ++r) {
        relays.push_back(std::make_unique<QProcess>());
        const quint16 port = startClusterRelay(*relays.back(), url);
        QVERIFY(port != 0);
        peers.push_back(std::make_unique<Peer>());
        QVERIFY(peers.back()->connectTo(port));
        // A peer gets what is published after its relay took it in: its own record back
        // says it is in, and once every peer so far has it, none has anything to come.
        QVERIFY(peers.back()->sendAll(drawing(kGreeting + r, 0, 1)));
        QVERIFY(pumpUntil([&] {
            bool all = true;
            for (auto &peer : peers) {
                peer->drain();
                all = all && peer->received().endsWith(drawing(kGreeting + r, 0, 1));
            }
            return all;
        }));
    }
    std::vector<qsizetype> greeted;
    for (auto &peer : peers) {
        peer->drain();
        greeted.push_back(peer->received().size());
    }
    const auto drawn = [&](int k) { return peers[std::size_t(k)]->received().mid(greeted[std::size_t(k)]); };

    std::map<int, int> sent;
    for (int k = 0; k < 3; ++k) {
        QVERIFY(peers[std::size_t(k)]->sendAll(drawing(k, 0, 1000)));
        sent[k] = 1000;
    }
    const auto said = [&] {
        QString text;
        for (auto &relay : relays)
            text += QString::fromUtf8(relay->readAllStandardError());
        return text;
    };
    QVERIFY2(pumpUntil([&] {
                 bool all = true;
                 for (int k = 0; k < 3; ++k) {
                     peers[std::size_t(k)]->drain();
                     all = all && drawn(k).size() >= totalBytes(sent);
                 }
                 return all;
             }, kDeliveryTimeoutMs),
             qPrintable(said()));
    QVERIFY(holdsEveryRecordOnce(drawn(0), sent));
    QCOMPARE(drawn(1), drawn(0));
    QCOMPARE(drawn(2), drawn(0));

    ::kill(pid_t(relays[1]->processId()), SIGKILL);
    QVERIFY(relays[1]->waitForFinished(5000));
    QVERIFY(pumpUntil([&] {
        peers[1]->drain();
        return peers[1]->atEnd() || peers[1]->readError() != 0;
    }));
    // The room goes on at the others, in one order.
    for (int k : {0, 2}) {
        QVERIFY(peers[std::size_t(k)]->sendAll(drawing(k, 1000, 5000)));
        sent[k] += 5000;
    }
    QVERIFY(pumpUntil([&] {
        peers[0]->drain();
        peers[2]->drain();
        return drawn(0).size() >= totalBytes(sent) && drawn(2).size() >= totalBytes(sent);
    }, kDeliveryTimeoutMs));
    for (int k : {0, 2}) {
        QVERIFY(holdsEveryRecordOnce(drawn(k), sent));
        QCOMPARE(drawn(k), drawn(0));
    }

    // Started again, it rejoins the order: what its peer sends and gets matches the others.
    const qsizetype before = drawn(0).size();
    const quint16 port = startClusterRelay(*relays[1], url);
    QVERIFY(port != 0);
    Peer rejoined;
    QVERIFY(rejoined.connectTo(port));
    // It gets the room's picture first, then its own records like everyone else.
    const QByteArray own = drawing(3, 0, 100);
    QVERIFY(pumpUntil([&] {
        rejoined.drain();
        return pictureOf(rejoined.received()) == pictureOf(peers[0]->received());
    }, kDeliveryTimeoutMs));
    QVERIFY(rejoined.sendAll(own));
    QVERIFY(pumpUntil([&] {
        rejoined.drain();
        peers[0]->drain();
        peers[2]->drain();
        return rejoined.received().endsWith(own) && drawn(0).size() >= before + own.size()
               && drawn(2).size() >= before + own.size();
    }, kDeliveryTimeoutMs));
    QCOMPARE(drawn(0).mid(before), own);
    QCOMPARE(drawn(2), drawn(0));
    QCOMPARE(pictureOf(rejoined.received()), pictureOf(peers[0]->received()));

    for (auto &relay : relays) {
        relay->terminate();
        QVERIFY(relay->waitForFinished(5000));
        QCOMPARE(relay->exitCode(), 0);
    }
}

void TestClusterRelay::stoppedRelayCatchesUp_data()
{
    QTest::addColumn<bool>("redisLosesTheRoom");
    QTest::addColumn<QString>("said");
    // Meanwhile the stream goes on past two pictures and is trimmed behind them.
    QTest::newRow("the room goes on past the trim") << false << "fell behind";
    // Redis restarts without its data: entries only the running relay read are gone.
    QTest::newRow("Redis loses what it took") << true << "this relay's picture goes back into it";
}

// A relay stopped (SIGSTOP) while the room goes on, then continued: its peer ends with
// the same picture as the others and as one that joins afterwards, and its log says why
// the picture came again.
void TestClusterRelay::stoppedRelayCatchesUp()
{
    QFETCH(bool, redisLosesTheRoom);
    QFETCH(QString, said);
    RedisServer redis;
    QVERIFY2(redis.start(), RedisServer::kCannotStart);
    const QString url = redis.url(QStringLiteral("room"));
    QProcess going, stopped;
    const quint16 goingPort = startClusterRelay(going, url);
    const quint16 stoppedPort = startClusterRelay(stopped, url);
    QVERIFY(goingPort != 0 && stoppedPort != 0);
    Peer drawer, atStopped;
    QVERIFY(drawer.connectTo(goingPort));
    QVERIFY(atStopped.connectTo(stoppedPort));
    const QByteArray greeting = padDots(0, 10);
    QVERIFY(pumpUntil([&] {
        // Sent until both are in the room: the drawer's relay may not have taken it in yet.
        if (drawer.received().isEmpty())
            drawer.sendAll(greeting);
        drawer.drain();
        atStopped.drain();
        return atStopped.received().endsWith(greeting);
    }, kDeliveryTimeoutMs));

    ::kill(pid_t(stopped.processId()), SIGSTOP);
    const QByteArray drawn = redisLosesTheRoom ? padDots(10, 500) : dottedFlood(int(8 * (1 << 20) / kRecordSize));
    QVERIFY(drawer.sendAll(drawn, kDeliveryTimeoutMs));
    QVERIFY(pumpUntil([&] {
        drawer.drain();
        return drawer.received().endsWith(drawn);
    }, kDeliveryTimeoutMs));
    if (redisLosesTheRoom) {
        redis.stop();
        QVERIFY(redis.restartEmpty());
    }
    ::kill(pid_t(stopped.processId()), SIGCONT);

    const QByteArray dots = dotsOf(drawer.received());
    QVERIFY(dots.size() > drawn.size() / kDotEvery);
    QString log;
    QVERIFY2(pumpUntil([&] {
                 drawer.drain();
                 log += QString::fromUtf8(stopped.readAllStandardError());
                 return atStopped.drain() == 0 && dotsOf(atStopped.received()) == dotsOf(drawer.received());
             }, kDeliveryTimeoutMs),
             qPrintable(log + QString::fromUtf8(going.readAllStandardError())));
    QCOMPARE(dotsOf(drawer.received()), dots);
    QVERIFY(pumpUntil([&] {
        log += QString::fromUtf8(stopped.readAllStandardError());
        return log.contains(said);
    }));

    QProcess late;
    const quint16 latePort = startClusterRelay(late, url);
    QVERIFY(latePort != 0);
    Peer atLate;
    QVERIFY(atLate.connectTo(latePort));
    QVERIFY(pumpUntil([&] {
        atLate.drain();
        return dotsOf(atLate.received()) == dots;
    }, kDeliveryTimeoutMs));
    for (QProcess *relay : {&going, &stopped, &late}) {
        relay->terminate();
        QVERIFY(relay->waitForFinished(5000));
        QCOMPARE(relay->exitCode(), 0);
    }
}

QTEST_GUILESS_MAIN(TestClusterRelay)
#include "tst_clusterrelay.moc"
