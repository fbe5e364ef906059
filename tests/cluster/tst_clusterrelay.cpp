// sketchpad-relay --cluster as a program: refusing to start without Redis, within a
// deadline and never saying a password, a stop signal that ends a hanging start, Redis
// with a password or a user of its own, and a relay killed in a running cluster of three.

#include "cluster/redislink.h"
#include "tests/cluster/drawings.h"
#include "tests/support/loopback.h"
#include "tests/support/redisserver.h"
#include "tests/support/relayprocess.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <poll.h>
#include <thread>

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

// A port that answers whatever comes with one answer, once, on a thread of its own.
class AnsweringPort
{
public:
    explicit AnsweringPort(const QByteArray &answer)
        : m_answer(answer)
    {
        m_listener.listenOn();
        m_thread = std::thread([this] { answerOnce(); });
    }
    ~AnsweringPort() { m_thread.join(); }
    quint16 port() const { return m_listener.port(); }

private:
    static constexpr int kWaitMs = 10000;

    void answerOnce()
    {
        pollfd waiting{m_listener.fd(), POLLIN, 0};
        if (::poll(&waiting, 1, kWaitMs) != 1)
            return;
        const int fd = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        pollfd asked{fd, POLLIN, 0};
        char request[512];
        if (::poll(&asked, 1, kWaitMs) == 1 && ::recv(fd, request, sizeof request, 0) > 0)
            (void)::send(fd, m_answer.constData(), std::size_t(m_answer.size()), MSG_NOSIGNAL);
        ::close(fd);
    }

    const QByteArray m_answer;
    Listener m_listener;
    std::thread m_thread;
};

QString someoneElsesPassword()
{
    return QStringLiteral("not-the-relay's");
}

} // namespace

class TestClusterRelay : public QObject
{
    Q_OBJECT
private slots:
    void refusesToStart_data();
    void refusesToStart();
    void redisThatDoesNotServeEndsTheStart_data();
    void redisThatDoesNotServeEndsTheStart();
    void stopSignalEndsAHangingStart_data();
    void stopSignalEndsAHangingStart();
    void passwordsLetTheRelayIn_data();
    void passwordsLetTheRelayIn();
    void killedRelayLosesOnlyItsOwnPeers();
    void namedRoomsAreSharedApart();
    void stoppedRelayCatchesUp_data();
    void stoppedRelayCatchesUp();
};

void TestClusterRelay::refusesToStart_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("said");
    QTest::newRow("not redis://") << "http://127.0.0.1:6379/room" << "invalid cluster address 'http://127.0.0.1:6379/room'";
    QTest::newRow("no room") << "redis://127.0.0.1:6379/" << "invalid cluster address";
    QTest::newRow("room with a slash") << "redis://127.0.0.1:6379/a/b" << "invalid cluster address";
    QTest::newRow("port not a number") << "redis://127.0.0.1:x/room" << "invalid cluster address";
    QTest::newRow("port not a number, with a password") << "redis://relay:s3cret@127.0.0.1:x/room"
                                                        << "invalid cluster address 'redis://relay:***@127.0.0.1:x/room'";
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
    QVERIFY2(!output.contains(QStringLiteral("s3cret")), qPrintable(output));
}

namespace {

// What stands at the cluster's address in a row of the table below.
enum class Server { Nobody, Silent, Http, Echoing, RedisWithPassword };

} // namespace

Q_DECLARE_METATYPE(Server)

void TestClusterRelay::redisThatDoesNotServeEndsTheStart_data()
{
    QTest::addColumn<Server>("server");
    // %1 is the server's port.
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("said");
    const QString seconds = QString::number(std::chrono::duration<double>(RedisLink::kConnectTimeout).count());
    QTest::newRow("nobody listening") << Server::Nobody << "redis://127.0.0.1:%1/room"
                                      << "cannot reach Redis at redis://127.0.0.1:%1/room: Connection refused\n";
    // The system accepts for a listener that never does: the connection stands, and
    // nothing ever answers on it.
    QTest::newRow("accepts and never answers")
        << Server::Silent << "redis://:s3cret@127.0.0.1:%1/room"
        << "cannot reach Redis at redis://127.0.0.1:%1/room: connected, but no reply to AUTH within " + seconds + " s\n";
    QTest::newRow("accepts and never answers PING")
        << Server::Silent << "redis://127.0.0.1:%1/room"
        << "cannot reach Redis at redis://127.0.0.1:%1/room: connected, but no reply to PING within " + seconds + " s\n";
    QTest::newRow("a web server") << Server::Http << "redis://127.0.0.1:%1/room"
                                  << "cannot reach Redis at redis://127.0.0.1:%1/room: Protocol error";
    // A server that does not know AUTH, and says what came with it.
    QTest::newRow("AUTH said back") << Server::Echoing << "redis://:s3cret@127.0.0.1:%1/room"
                                    << "cannot reach Redis at redis://127.0.0.1:%1/room: it refused the password (ERR "
                                       "unknown command 'AUTH', with args beginning with: '***' )\n";
    QTest::newRow("no password for a Redis that asks for one")
        << Server::RedisWithPassword << "redis://127.0.0.1:%1/room"
        << "cannot reach Redis at redis://127.0.0.1:%1/room: it answered PING with NOAUTH Authentication required.\n";
    QTest::newRow("a wrong password")
        << Server::RedisWithPassword << "redis://:s3cret@127.0.0.1:%1/room"
        << "cannot reach Redis at redis://127.0.0.1:%1/room: it refused the password (WRONGPASS invalid "
           "username-password pair or user is disabled.)\n";
    QTest::newRow("a wrong password for the relay's user")
        << Server::RedisWithPassword << "redis://relay:s3cret@127.0.0.1:%1/room"
        << "cannot reach Redis at redis://relay@127.0.0.1:%1/room: it refused the password (WRONGPASS invalid "
           "username-password pair or user is disabled.)\n";
}

// Each ends the start with one line that names the address, without its password, and
// what did not answer, well within the deadline for reaching Redis and the picture.
void TestClusterRelay::redisThatDoesNotServeEndsTheStart()
{
    QFETCH(Server, server);
    QFETCH(QString, address);
    QFETCH(QString, said);
    Listener listener;
    std::unique_ptr<AnsweringPort> answering;
    RedisServer redis;
    quint16 port = 0;
    switch (server) {
    case Server::Nobody:
        QVERIFY(listener.listenOn());
        port = listener.port();
        listener.close();
        break;
    case Server::Silent:
        QVERIFY(listener.listenOn());
        port = listener.port();
        break;
    case Server::Http:
        answering = std::make_unique<AnsweringPort>(
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        port = answering->port();
        break;
    case Server::Echoing:
        answering = std::make_unique<AnsweringPort>("-ERR unknown command 'AUTH', with args beginning with: 's3cret' \r\n");
        port = answering->port();
        break;
    case Server::RedisWithPassword:
        redis.requirePassword(someoneElsesPassword().toUtf8());
        QVERIFY2(redis.start(), RedisServer::kCannotStart);
        port = redis.port();
        break;
    }
    QProcess relay;
    QElapsedTimer elapsed;
    elapsed.start();
    relay.start(kRelay, {"--listen", "127.0.0.1", "--port", "0", "--cluster", address.arg(port)});
    QVERIFY(relay.waitForFinished(int(std::chrono::milliseconds(RedisLink::kConnectTimeout).count()) + 5000));
    QCOMPARE(relay.exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.exitCode(), 1);
    const QString output = QString::fromUtf8(relay.readAllStandardError());
    QVERIFY2(output.startsWith(QStringLiteral("sketchpad-relay: ") + said.arg(port)), qPrintable(output));
    QCOMPARE(output.count(QLatin1Char('\n')), 1);
    QVERIFY2(!output.contains(QStringLiteral("s3cret")), qPrintable(output));
    QVERIFY(elapsed.elapsed() < std::chrono::milliseconds(RedisLink::kConnectTimeout).count() + 3000);
}

void TestClusterRelay::stopSignalEndsAHangingStart_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

// A relay whose Redis accepts and never answers stops on a signal at once, as it does
// once it serves: long before the deadline would have ended its start.
void TestClusterRelay::stopSignalEndsAHangingStart()
{
    QFETCH(int, signal);
    Listener silent;
    QVERIFY(silent.listenOn());
    QProcess relay;
    relay.start(kRelay, {"--listen", "127.0.0.1", "--port", "0", "--cluster",
                         QStringLiteral("redis://127.0.0.1:%1/room").arg(silent.port())});
    QVERIFY(relay.waitForStarted(5000));
    // Connected to the listener's backlog, and waiting for the reply.
    QVERIFY(pumpUntil([&] {
        pollfd waiting{silent.fd(), POLLIN, 0};
        return ::poll(&waiting, 1, 0) == 1;
    }));
    QElapsedTimer elapsed;
    elapsed.start();
    ::kill(pid_t(relay.processId()), signal);
    QVERIFY(relay.waitForFinished(2000));
    QVERIFY2(elapsed.elapsed() < std::chrono::milliseconds(RedisLink::kConnectTimeout).count(),
             "the relay ended with its deadline, not with the signal");
    QCOMPARE(relay.exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.exitCode(), 0);
    QCOMPARE(relay.readAllStandardError(), QByteArray("sketchpad-relay: stopped\n"));
}

void TestClusterRelay::passwordsLetTheRelayIn_data()
{
    QTest::addColumn<bool>("requirePassword");
    // %1 and %2 stand for the password, percent-encoded, and the port.
    QTest::addColumn<QString>("address");
    // The password in a file instead of the address.
    QTest::addColumn<bool>("passwordFile");
    QTest::newRow("requirepass, in the address") << true << "redis://:%1@127.0.0.1:%2/room" << false;
    QTest::newRow("requirepass, from a file") << true << "redis://127.0.0.1:%2/room" << true;
    QTest::newRow("a user with the relay's rights alone, in the address")
        << false << "redis://relay:%1@127.0.0.1:%2/room" << false;
    QTest::newRow("a user with the relay's rights alone, from a file")
        << false << "redis://relay@127.0.0.1:%2/room" << true;
}

// A relay that says its password gets in: a record its peer sends comes back through
// the stream. Neither its log nor, with a password file, its command line shows it.
void TestClusterRelay::passwordsLetTheRelayIn()
{
    QFETCH(bool, requirePassword);
    QFETCH(QString, address);
    QFETCH(bool, passwordFile);
    const QString password =
        requirePassword ? QStringLiteral("default's s3cret") : QString::fromLatin1(RedisServer::kRelayPassword);
    RedisServer redis;
    if (requirePassword)
        redis.requirePassword(password.toUtf8());
    QVERIFY2(redis.start(), RedisServer::kCannotStart);
    QTemporaryDir folder;
    // Not with arg(): the encoded password holds '%'.
    QStringList options{"--cluster", QString(address)
                                         .replace(QStringLiteral("%2"), QString::number(redis.port()))
                                         .replace(QStringLiteral("%1"), QUrl::toPercentEncoding(password))};
    if (passwordFile) {
        QFile file(folder.filePath(QStringLiteral("password")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(password.toUtf8() + "\n");
        options << "--cluster-password-file" << file.fileName();
    }
    QProcess relay;
    QByteArray said;
    const quint16 port = startRelay(relay, options, &said);
    QVERIFY2(port != 0, said.constData());
    if (passwordFile) {
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(relay.processId()));
        QVERIFY(commandLine.open(QIODevice::ReadOnly));
        QVERIFY(!commandLine.readAll().contains("s3cret"));
    }
    Peer peer;
    QVERIFY(peer.connectTo(port));
    const QByteArray drawn = drawing(kGreeting, 0, 10);
    QVERIFY(peer.sendAll(drawn));
    QVERIFY(pumpUntil([&] {
        peer.drain();
        return peer.received().endsWith(drawn);
    }, kDeliveryTimeoutMs));
    relay.terminate();
    QVERIFY(relay.waitForFinished(5000));
    QCOMPARE(relay.exitCode(), 0);
    said += relay.readAllStandardError();
    QVERIFY2(!said.contains("s3cret") && !said.contains(QUrl::toPercentEncoding(password)), said.constData());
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

// A named room is shared like the default one: two relays whose port leads to room
// "lab" give their peers one order of its records, and a third relay's default room,
// in the same Redis, sees none of them.
void TestClusterRelay::namedRoomsAreSharedApart()
{
    RedisServer redis;
    QVERIFY2(redis.start(), RedisServer::kCannotStart);
    const QString url = redis.url(QStringLiteral("room"));
    const QStringList inLab{QStringLiteral("--cluster"), url, QStringLiteral("--room-at"),
                            QStringLiteral("127.0.0.1=lab")};
    QProcess labA, labB, hall;
    const quint16 portA = startRelay(labA, inLab);
    const quint16 portB = startRelay(labB, inLab);
    const quint16 portHall = startClusterRelay(hall, url);
    QVERIFY(portA != 0 && portB != 0 && portHall != 0);
    Peer a, b, inHall;
    QVERIFY(a.connectTo(portA));
    QVERIFY(a.sendAll(drawing(kGreeting, 0, 1)));
    QVERIFY(pumpUntil([&] { a.drain(); return a.received().endsWith(drawing(kGreeting, 0, 1)); }, kDeliveryTimeoutMs));
    QVERIFY(b.connectTo(portB));
    QVERIFY(b.sendAll(drawing(kGreeting + 1, 0, 1)));
    QVERIFY(pumpUntil([&] {
        a.drain();
        b.drain();
        return a.received().endsWith(drawing(kGreeting + 1, 0, 1)) && b.received().endsWith(drawing(kGreeting + 1, 0, 1));
    }, kDeliveryTimeoutMs));
    QVERIFY(inHall.connectTo(portHall));
    const qsizetype greetedA = a.received().size();
    const qsizetype greetedB = b.received().size();

    QVERIFY(a.sendAll(drawing(0, 0, 500)));
    QVERIFY(b.sendAll(drawing(1, 0, 500)));
    QVERIFY(inHall.sendAll(drawing(2, 0, 10)));
    const std::map<int, int> sent{{0, 500}, {1, 500}};
    QVERIFY(pumpUntil([&] {
        a.drain();
        b.drain();
        inHall.drain();
        return a.received().size() - greetedA >= totalBytes(sent) && b.received().size() - greetedB >= totalBytes(sent) &&
               inHall.received().size() >= drawing(2, 0, 10).size();
    }, kDeliveryTimeoutMs));
    const QByteArray drawnA = a.received().mid(greetedA);
    QVERIFY(holdsEveryRecordOnce(drawnA, sent));
    QCOMPARE(b.received().mid(greetedB), drawnA);
    // Whatever could still come from the lab would have come by now, with the hall's own.
    QCOMPARE(inHall.received(), drawing(2, 0, 10));
}

QTEST_GUILESS_MAIN(TestClusterRelay)
#include "tst_clusterrelay.moc"
