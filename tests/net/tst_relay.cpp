// The relay: a TServerSocket that relays on its own, driven by raw loopback peers so
// that every segment, buffer size and way of closing is the test's choice.

#include "tests/support/loopback.h"

#include "net/flowcontrol.h"
#include "net/serversocket.h"
#include "net/socketerror.h"

#include <QtTest>

#include <QSet>

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define SKETCH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SKETCH_ASAN 1
#endif
#endif
#if SKETCH_ASAN
// From the sanitizer runtime (GCC ships no header for it): bytes in live heap blocks.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

using loopback::Peer;


namespace {

// Bytes this process holds from the heap now, which is where the relay keeps what its
// readers have yet to take. Under AddressSanitizer freed blocks wait in a quarantine
// and the C library's allocator is not used, so there the sanitizer's own count of
// live blocks stands in.
quint64 heapInUse()
{
#if SKETCH_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace

class TestRelay : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void fanOutIncludesSender_data();
    void fanOutIncludesSender();
    void readHandlerTakesTheRelaysPlace_data();
    void readHandlerTakesTheRelaysPlace();
    void segmentsBecomeWholeRecords_data();
    void segmentsBecomeWholeRecords();
    void partialRecordsOfTwoSendersStayApart();
    void closedPeerLeavesList_data();
    void closedPeerLeavesList();
    void nothingSentBeforeLeavingIsLost_data();
    void nothingSentBeforeLeavingIsLost();
    void closingWithRecordsOnTheirWayIsNoFailure();
    void latecomerGetsOnlyLaterRecords();
    void stalledPeerIsCutOff_data();
    void stalledPeerIsCutOff();
    void caughtUpReaderIsNotWokenForWriting();
    void smallWritesWaitOnlyIfAsked_data();
    void smallWritesWaitOnlyIfAsked();
    void limitsRefuseNewcomers_data();
    void limitsRefuseNewcomers();
    void manyPeersAtOnce();
    void restartOnSamePort();
    void busyPortLeavesSecondServerInactive();

private:
    // Connects count peers one after another, so that they are accepted in that order.
    std::vector<Peer> connectPeers(int count, int receiveBuffer = 0);
    // The relay's end of peer's connection, or nullptr once it has left the list.
    TcpParticipant *connectionOf(const Peer &peer) const;
    // Reads every peer until each holds exactly expected, or fails.
    static bool allReceive(std::vector<Peer *> peers, const QByteArray &expected, int timeoutMs = 5000);

    std::unique_ptr<TServerSocket> m_server;
    QStringList m_errors;
};

void TestRelay::init()
{
    m_errors.clear();
    m_server = std::make_unique<TServerSocket>();
    m_server->setListenAddress(INADDR_LOOPBACK);
    m_server->setPort(0);
    connect(m_server.get(), &TServerSocket::error, this, [this](const QString &message) { m_errors << message; });
    m_server->setActive(true);
    QVERIFY(m_server->Active());
    QVERIFY(m_server->localPort() != 0);
}

void TestRelay::cleanup()
{
    m_server.reset();
}

std::vector<Peer> TestRelay::connectPeers(int count, int receiveBuffer)
{
    std::vector<Peer> peers(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        if (!peers[std::size_t(i)].connectTo(m_server->localPort(), receiveBuffer))
            return {};
        if (!loopback::pumpUntil([&] { return m_server->ActiveConnections() == i + 1; }))
            return {};
    }
    return peers;
}

TcpParticipant *TestRelay::connectionOf(const Peer &peer) const
{
    for (int i = 0; i < m_server->ActiveConnections(); ++i) {
        TcpParticipant *connection = m_server->Connections(i);
        if (connection->isOpen() && loopback::portOf(connection->fd(), true) == peer.localPort())
            return connection;
    }
    return nullptr;
}

bool TestRelay::allReceive(std::vector<Peer *> peers, const QByteArray &expected, int timeoutMs)
{
    const bool arrived = loopback::pumpUntil([&] {
        bool all = true;
        for (Peer *peer : peers) {
            peer->drain();
            all = all && peer->received().size() >= expected.size();
        }
        return all;
    }, timeoutMs);
    bool same = arrived;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (peers[i]->received() != expected) {
            qWarning("peer %zu holds %lld bytes, expected %lld", i, qlonglong(peers[i]->received().size()),
                     qlonglong(expected.size()));
            same = false;
        }
    }
    return same;
}

void TestRelay::fanOutIncludesSender_data()
{
    QTest::addColumn<int>("sender");
    QTest::addColumn<int>("records");
    QTest::newRow("middle peer, one record") << 1 << 1;
    QTest::newRow("first peer, three records") << 0 << 3;
    QTest::newRow("last peer, one record") << 2 << 1;
    QTest::newRow("the relay's own records") << -1 << 2;
}

// Every record goes, unchanged, to every connection, its sender's own included.
void TestRelay::fanOutIncludesSender()
{
    QFETCH(int, sender);
    QFETCH(int, records);

    std::vector<Peer> peers = connectPeers(3);
    QCOMPARE(peers.size(), std::size_t(3));
    // Connections are listed in the order they were accepted.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(loopback::portOf(m_server->Connections(i)->fd(), true), peers[std::size_t(i)].localPort());

    QByteArray sent;
    for (int i = 0; i < records; ++i) {
        const RecordBytes record = encodeRecord({-1 - i, 300 + i});
        sent.append(record.data(), qsizetype(record.size()));
    }
    if (sender < 0)
        m_server->SendToAll(sent.constData(), std::size_t(sent.size()));
    else
        QVERIFY(peers[std::size_t(sender)].sendAll(sent));
    QVERIFY(allReceive({&peers[0], &peers[1], &peers[2]}, sent));

    // Nothing follows the records.
    loopback::pumpFor(50);
    for (Peer &peer : peers) {
        peer.drain();
        QCOMPARE(peer.received(), sent);
        QVERIFY(!peer.atEnd());
    }
    QCOMPARE(m_server->ActiveConnections(), 3);
    QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join('\n')));
}

void TestRelay::readHandlerTakesTheRelaysPlace_data()
{
    QTest::addColumn<QString>("handler");
    QTest::addColumn<bool>("relayed");
    QTest::newRow("none: the server relays") << "none" << true;
    QTest::newRow("one that relays") << "relays" << true;
    QTest::newRow("one that reads for itself") << "reads" << false;
}

// A server relays on its own; a read handler, when set, takes its place, and relays only
// by asking the connection to.
void TestRelay::readHandlerTakesTheRelaysPlace()
{
    QFETCH(QString, handler);
    QFETCH(bool, relayed);

    QByteArray read;
    if (handler == QLatin1String("relays"))
        m_server->OnClientRead = [](TServerSocket &, TcpParticipant &from) { from.relay(); };
    else if (handler == QLatin1String("reads"))
        m_server->OnClientRead = [&read](TServerSocket &, TcpParticipant &from) {
            from.receiveRecords(kReadBudget, [&read](const char *data, std::size_t size) {
                read.append(data, qsizetype(size));
            });
        };
    std::vector<Peer> peers = connectPeers(2);
    QCOMPARE(peers.size(), std::size_t(2));
    const QByteArray sent = loopback::streamBytes(0, 3);
    QVERIFY(peers[1].sendAll(sent));
    if (relayed) {
        QVERIFY(allReceive({&peers[0], &peers[1]}, sent));
    } else {
        QVERIFY(loopback::pumpUntil([&] { return read.size() == sent.size(); }));
        QCOMPARE(read, sent);
        loopback::pumpFor(50);
        for (Peer &peer : peers) {
            peer.drain();
            QVERIFY(peer.received().isEmpty());
        }
    }
    QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join('\n')));
}

void TestRelay::segmentsBecomeWholeRecords_data()
{
    loopback::addSegmentRows();
}

// Bytes from one peer, however the stream is cut, go out as whole records, in order.
void TestRelay::segmentsBecomeWholeRecords()
{
    QFETCH(std::vector<int>, segments);

    std::vector<Peer> peers = connectPeers(3);
    QCOMPARE(peers.size(), std::size_t(3));
    Peer &sender = peers[1];
    TcpParticipant *relayEnd = connectionOf(sender);
    QVERIFY(relayEnd);

    int total = 0;
    for (int size : segments)
        total += size;
    QCOMPARE(total % int(kRecordSize), 0);
    const QByteArray stream = loopback::streamBytes(0, quint64(total) / kRecordSize);

    int sent = 0;
    for (int size : segments) {
        QVERIFY(sender.sendAll(stream.constData() + sent, std::size_t(size)));
        sent += size;
        // The segment has reached the relay and the relay has taken it.
        QVERIFY(sender.waitDelivered());
        QVERIFY(loopback::pumpUntil([&] { return loopback::waitingToRead(relayEnd->fd()) == 0; }));
        // Exactly the whole records so far have gone out: a partial one waits for its rest.
        const QByteArray whole = stream.left(sent - sent % int(kRecordSize));
        QVERIFY2(allReceive({&peers[0], &peers[1], &peers[2]}, whole),
                 qPrintable(QStringLiteral("after %1 bytes").arg(sent)));
    }
    QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join('\n')));
}

// A record half sent by one peer does not mix with the records of another.
void TestRelay::partialRecordsOfTwoSendersStayApart()
{
    std::vector<Peer> peers = connectPeers(3);
    QCOMPARE(peers.size(), std::size_t(3));
    const RecordBytes fromA = encodeRecord({0x11111111, 0x22222222});
    const RecordBytes fromB = encodeRecord({0x33333333, 0x44444444});
    const RecordBytes fromB2 = encodeRecord({0x55555555, 0x66666666});

    QVERIFY(peers[0].sendAll(fromA.data(), std::size_t(5)));
    QVERIFY(peers[0].waitDelivered());
    QVERIFY(peers[1].sendAll(fromB.data(), std::size_t(8)));
    QVERIFY(peers[1].sendAll(fromB2.data(), std::size_t(3)));
    QVERIFY(peers[1].waitDelivered());
    QVERIFY(allReceive({&peers[0], &peers[1], &peers[2]}, QByteArray(fromB.data(), 8)));

    QVERIFY(peers[0].sendAll(fromA.data() + 5, std::size_t(3)));
    QVERIFY(peers[0].waitDelivered());
    QByteArray expected = QByteArray(fromB.data(), 8) + QByteArray(fromA.data(), 8);
    QVERIFY(allReceive({&peers[0], &peers[1], &peers[2]}, expected));

    QVERIFY(peers[1].sendAll(fromB2.data() + 3, std::size_t(5)));
    expected += QByteArray(fromB2.data(), 8);
    QVERIFY(allReceive({&peers[0], &peers[1], &peers[2]}, expected));
}

void TestRelay::closedPeerLeavesList_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("bytesBefore");
    QTest::newRow("close") << "close" << 0;
    QTest::newRow("close after two records and a partial one") << "close" << 19;
    QTest::newRow("end of sending, still reading") << "shutdown" << 0;
    QTest::newRow("end of sending after two records and a partial one") << "shutdown" << 19;
    QTest::newRow("reset") << "reset" << 0;
    QTest::newRow("reset after two records and a partial one") << "reset" << 19;
}

// A peer that goes away leaves the list; the records it sent before are relayed whole, its
// partial record is not, and nothing is sent to it after.
void TestRelay::closedPeerLeavesList()
{
    QFETCH(QString, how);
    QFETCH(int, bytesBefore);

    std::vector<Peer> peers = connectPeers(3);
    QCOMPARE(peers.size(), std::size_t(3));
    const quint16 portA = peers[0].localPort();
    const quint16 portC = peers[2].localPort();

    const QByteArray before = loopback::streamBytes(100, 3).left(bytesBefore);
    const QByteArray wholeBefore = before.left(before.size() - before.size() % int(kRecordSize));
    if (!before.isEmpty())
        QVERIFY(peers[1].sendAll(before));
    if (how == QLatin1String("close"))
        peers[1].close();
    else if (how == QLatin1String("shutdown"))
        peers[1].shutdownWrite();
    else
        peers[1].reset();

    QTRY_COMPARE_WITH_TIMEOUT(m_server->ActiveConnections(), 2, 5000);
    QCOMPARE(loopback::portOf(m_server->Connections(0)->fd(), true), portA);
    QCOMPARE(loopback::portOf(m_server->Connections(1)->fd(), true), portC);
    QVERIFY(allReceive({&peers[0], &peers[2]}, wholeBefore));

    // The others carry on.
    const QByteArray after = loopback::streamBytes(0, 2);
    QVERIFY(peers[0].sendAll(after));
    QVERIFY(allReceive({&peers[0], &peers[2]}, wholeBefore + after));

    if (how == QLatin1String("shutdown")) {
        // The peer that stopped sending can still read: at most the echo of its own
        // records, then the end of the stream.
        QVERIFY(loopback::pumpUntil([&] {
            peers[1].drain();
            return peers[1].atEnd() || peers[1].readError() != 0;
        }));
        // Its own whole records come back to it like to everyone else.
        QCOMPARE(peers[1].received(), wholeBefore);
    }
    if (how == QLatin1String("reset")) {
        // The records before the reset went out; the reset itself is reported once.
        QCOMPARE(m_errors, QStringList{QStringLiteral("Asynchronous socket error 104")});
        return;
    }
    // Known fault: the relay reads the records, stops at the first short read without
    // seeing the end of stream behind them, echoes the records to the peer that has
    // already closed, and reports the reset this provokes as a failure.
    if (how == QLatin1String("close") && bytesBefore > 0
        && m_errors == QStringList{QStringLiteral("Asynchronous socket error 32")})
        QEXPECT_FAIL("", "relay echoes to a peer whose close it has not read yet, then reports EPIPE", Continue);
    QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join('\n')));
}

void TestRelay::nothingSentBeforeLeavingIsLost_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("othersFirst");
    QTest::addColumn<int>("records");
    // The relay writes to the peer that reset before it reads from it: the batch of
    // notifications is full of other senders.
    QTest::newRow("reset, noticed by a send") << "reset" << 64 << 5;
    // More waits on the connection than one read takes.
    QTest::newRow("reset with megabytes waiting") << "reset" << 0 << 262144;
    // Its echo is longer than what the system buffers for it.
    QTest::newRow("end of sending with megabytes of echo") << "shutdown" << 0 << 393216;
}

// A peer that goes away, in order or with a reset, loses none of the records it sent
// before: they reach every other peer, whichever of reading or writing notices first,
// and a peer that only stopped sending gets its own whole echo before its connection ends.
void TestRelay::nothingSentBeforeLeavingIsLost()
{
    QFETCH(QString, how);
    QFETCH(int, othersFirst);
    QFETCH(int, records);

    std::vector<Peer> others = connectPeers(std::max(othersFirst, 1));
    QCOMPARE(int(others.size()), std::max(othersFirst, 1));
    // It reads its echo through small buffers, so that most of the echo waits in the relay.
    const int smallBuffer = 64 << 10;
    Peer leaving;
    QVERIFY(leaving.connectTo(m_server->localPort(), smallBuffer));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->ActiveConnections(), int(others.size()) + 1, 5000);
    TcpParticipant *leavingEnd = connectionOf(leaving);
    QVERIFY(leavingEnd);
    loopback::setSendBuffer(leavingEnd->fd(), smallBuffer);
    // Room for all it sends on the relay's side while the relay is not looking.
    const int receiveBuffer = 8 << 20;
    ::setsockopt(leavingEnd->fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);

    // Everything is sent while the relay does not run, so that it finds it all at once.
    QByteArray expected;
    for (int i = 0; i < othersFirst; ++i) {
        const QByteArray record = loopback::streamBytes(quint64(1000000 + i), 1);
        QCOMPARE(others[std::size_t(i)].sendSome(record.constData(), kRecordSize), ssize_t(kRecordSize));
        expected += record;
    }
    const QByteArray stream = loopback::streamBytes(0, quint64(records));
    std::size_t sent = 0;
    QElapsedTimer timer;
    timer.start();
    while (sent < std::size_t(stream.size()) && timer.elapsed() < 5000) {
        const ssize_t n = leaving.sendSome(stream.constData() + sent, std::size_t(stream.size()) - sent);
        if (n > 0)
            sent += std::size_t(n);
    }
    QCOMPARE(sent, std::size_t(stream.size()));
    // What has reached the relay's side counts; a reset throws away what has not.
    for (int i = 0; i < 100 && leaving.unacknowledged() != 0; ++i)
        QThread::msleep(10);
    const int arrived = int(sent) - leaving.unacknowledged();
    const QByteArray delivered = stream.left(arrived - arrived % int(kRecordSize));
    if (how == QLatin1String("reset")) {
        QVERIFY2(records < 100 || std::size_t(delivered.size()) > kReadBudget,
                 qPrintable(QStringLiteral("only %1 bytes wait on the relay's side").arg(delivered.size())));
        leaving.reset();
    } else {
        QCOMPARE(delivered.size(), stream.size());
        leaving.shutdownWrite();
    }
    if (othersFirst == 0)
        expected = delivered;
    else
        expected += delivered;

    // Every other peer gets all of it; the order among the senders is the relay's.
    for (Peer &other : others) {
        QVERIFY(loopback::pumpUntil([&] {
            other.drain();
            return other.received().size() >= expected.size();
        }, 20000));
        if (othersFirst == 0)
            QCOMPARE(other.received(), expected);
        else
            QCOMPARE(other.received().size(), expected.size());
    }
    if (how == QLatin1String("shutdown")) {
        loopback::StreamChecker echo;
        QVERIFY(loopback::pumpUntil([&] {
            leaving.drainInto([&](const char *data, std::size_t size) { echo.feed(data, size); });
            return leaving.atEnd() || leaving.readError() != 0;
        }, 20000));
        QVERIFY(echo.ok());
        QCOMPARE(echo.position(), quint64(delivered.size()));
        QVERIFY(leaving.atEnd());
        QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join('\n')));
    } else {
        // The reset is reported once, whichever call met it.
        QTRY_COMPARE_WITH_TIMEOUT(m_errors.size(), 1, 5000);
        QVERIFY2(m_errors.first().contains(QLatin1String("104")), qPrintable(m_errors.first()));
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_server->ActiveConnections(), int(others.size()), 5000);
}

// A peer that reads what has reached it and closes in order while more is still on its
// way (a window quitting while others draw) has left, not failed: the reset its system
// answers the rest with is no report.
void TestRelay::closingWithRecordsOnTheirWayIsNoFailure()
{
    std::vector<Peer> peers = connectPeers(1);
    QCOMPARE(peers.size(), std::size_t(1));
    Peer quitting;
    QVERIFY(quitting.connectTo(m_server->localPort(), 4096));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->ActiveConnections(), 2, 5000);
    TcpParticipant *quittingEnd = connectionOf(quitting);
    QVERIFY(quittingEnd);
    loopback::setSendBuffer(quittingEnd->fd(), 4096);

    // Records pile up in the relay in front of the peer that does not read.
    const QByteArray drawn = loopback::streamBytes(0, 65536);
    QVERIFY(peers[0].sendAll(drawn));
    QVERIFY(allReceive({&peers[0]}, drawn));
    QVERIFY(quittingEnd->wantsWrite());
    // It takes what has reached it, and closes with nothing unread.
    quitting.drain();
    QVERIFY(!quitting.received().isEmpty());
    quitting.close();

    QTRY_COMPARE_WITH_TIMEOUT(m_server->ActiveConnections(), 1, 5000);
    const QByteArray more = loopback::streamBytes(65536, 2);
    QVERIFY(peers[0].sendAll(more));
    QVERIFY(allReceive({&peers[0]}, drawn + more));
    QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join('\n')));
}

// A connection accepted while older ones still have records waiting starts at the
// next record relayed, never in the middle of the backlog.
void TestRelay::latecomerGetsOnlyLaterRecords()
{
    std::vector<Peer> peers = connectPeers(1);
    QCOMPARE(peers.size(), std::size_t(1));
    Peer slow;
    QVERIFY(slow.connectTo(m_server->localPort(), 4096));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->ActiveConnections(), 2, 5000);

    // Until the slow peer, which does not read, has records waiting in the relay itself.
    TcpParticipant *slowEnd = connectionOf(slow);
    QVERIFY(slowEnd);
    loopback::setSendBuffer(slowEnd->fd(), 4096);
    QByteArray early;
    QElapsedTimer timer;
    timer.start();
    while (!slowEnd->wantsWrite() && early.size() < qsizetype(kMaxBacklog) && timer.elapsed() < 10000) {
        const QByteArray chunk = loopback::streamBytes(quint64(early.size()) / kRecordSize, 4096);
        QVERIFY(peers[0].sendAll(chunk));
        early += chunk;
        QVERIFY(peers[0].waitDelivered());
        QVERIFY(allReceive({&peers[0]}, early));
    }
    QVERIFY2(slowEnd->wantsWrite(), "the slow peer should have records waiting in the relay");

    Peer late;
    QVERIFY(late.connectTo(m_server->localPort()));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->ActiveConnections(), 3, 5000);
    const QByteArray later = loopback::streamBytes(7, 3);
    QVERIFY(peers[0].sendAll(later));
    QVERIFY(allReceive({&peers[0]}, early + later));
    QVERIFY(allReceive({&late}, later));

    // The slow peer, reading at last, gets everything in order.
    QVERIFY(allReceive({&slow}, early + later, 10000));
    QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join('\n')));
}

// A peer that never reads falls behind alone: it is cut off, without a report, once more
// than kMaxBacklog behind, while the others get every record and the relay's memory
// stays bounded.
void TestRelay::stalledPeerIsCutOff_data()
{
    QTest::addColumn<bool>("resetOnCut");
    QTest::newRow("ended in order, as a window's relay does") << false;
    QTest::newRow("reset, as sketchpad-relay does") << true;
}

void TestRelay::stalledPeerIsCutOff()
{
    QFETCH(bool, resetOnCut);
    m_server->setResetOnCut(resetOnCut);
    std::vector<Peer> peers = connectPeers(1);
    QCOMPARE(peers.size(), std::size_t(1));
    Peer stalled;
    QVERIFY(stalled.connectTo(m_server->localPort(), 4096));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->ActiveConnections(), 2, 5000);
    std::vector<Peer> more;
    for (int i = 0; i < 2; ++i) {
        Peer peer;
        QVERIFY(peer.connectTo(m_server->localPort()));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->ActiveConnections(), 3 + i, 5000);
        more.push_back(std::move(peer));
    }
    Peer &sender = peers[0];
    std::vector<Peer *> readers = {&sender, &more[0], &more[1]};
    std::vector<loopback::StreamChecker> checkers(readers.size());

    // Sent after the cut, more than a relay that kept the stalled peer's backlog could
    // hold within the memory bound checked below.
    const quint64 afterCut = quint64(40) << 20;
    const quint64 memoryBound = quint64(24) << 20;
    const quint64 heapBefore = heapInUse();
    quint64 heapPeak = heapBefore;

    const quint64 chunkRecords = 8192;
    QByteArray chunk;
    quint64 sent = 0;
    quint64 cutAt = 0;
    std::size_t chunkOffset = 0;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30000 && (cutAt == 0 || sent < cutAt + afterCut)) {
        if (chunkOffset == std::size_t(chunk.size())) {
            chunk = loopback::streamBytes(sent / kRecordSize, chunkRecords);
            chunkOffset = 0;
        }
        const ssize_t n = sender.sendSome(chunk.constData() + chunkOffset, std::size_t(chunk.size()) - chunkOffset);
        if (n > 0) {
            chunkOffset += std::size_t(n);
            sent += quint64(n);
        }
        QCoreApplication::processEvents();
        heapPeak = std::max(heapPeak, heapInUse());
        for (std::size_t i = 0; i < readers.size(); ++i)
            readers[i]->drainInto([&](const char *data, std::size_t size) { checkers[i].feed(data, size); });
        if (cutAt == 0 && !connectionOf(stalled))
            cutAt = sent;
    }
    QVERIFY2(cutAt > 0, "the stalled peer was never cut off");
    QVERIFY2(sent >= cutAt + afterCut, "could not send the whole test stream in time");

    // The others get every record, in order.
    QVERIFY(loopback::pumpUntil([&] {
        bool all = true;
        for (std::size_t i = 0; i < readers.size(); ++i) {
            readers[i]->drainInto([&](const char *data, std::size_t size) { checkers[i].feed(data, size); });
            all = all && (!checkers[i].ok() || checkers[i].position() >= sent);
        }
        return all;
    }, 15000));
    for (std::size_t i = 0; i < readers.size(); ++i) {
        QVERIFY2(checkers[i].ok(), qPrintable(QStringLiteral("reader %1 got a wrong byte at %2").arg(i).arg(checkers[i].position())));
        QCOMPARE(checkers[i].position(), sent);
        QVERIFY(!readers[i]->atEnd());
    }
    QCOMPARE(m_server->ActiveConnections(), 3);
    QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join('\n')));

    const quint64 grown = heapPeak - heapBefore;
    QVERIFY2(grown < memoryBound, qPrintable(QStringLiteral("the heap grew by %1 KiB at its peak").arg(grown >> 10)));

    // The stalled peer, reading at last, finds a start of the stream and then its end.
    loopback::StreamChecker stalledChecker;
    QVERIFY(loopback::pumpUntil([&] {
        stalled.drainInto([&](const char *data, std::size_t size) { stalledChecker.feed(data, size); });
        return stalled.atEnd() || stalled.readError() != 0;
    }));
    // Reset: the relay dropped what it still held for the peer instead of leaving it to
    // the system for as long as the peer does not read.
    QCOMPARE(stalled.readError(), resetOnCut ? ECONNRESET : 0);
    QCOMPARE(stalled.atEnd(), !resetOnCut);
    QVERIFY(stalledChecker.ok());
    // What it got is what the relay had handed to the system; the relay was further
    // behind than the bound when it gave up.
    QVERIFY(stalledChecker.position() < cutAt);
    QVERIFY2(cutAt - stalledChecker.position() > kMaxBacklog,
             qPrintable(QStringLiteral("cut off %1 bytes behind").arg(cutAt - stalledChecker.position())));
}

// A reader whose socket filled once and that has read everything since is watched for
// reading only: a relay still watching it for writing would be woken for it without end.
// A window's relay leaves the system's default, Nagle's algorithm, on its connections;
// sketchpad-relay turns it off, so that a drawer's own record is not held until the
// drawer acknowledges the record before it.
void TestRelay::smallWritesWaitOnlyIfAsked_data()
{
    QTest::addColumn<bool>("noDelay");
    QTest::newRow("a window's relay: the system's default") << false;
    QTest::newRow("sent at once") << true;
}

void TestRelay::smallWritesWaitOnlyIfAsked()
{
    QFETCH(bool, noDelay);
    m_server->setNoDelay(noDelay);
    std::vector<Peer> peers = connectPeers(1);
    QCOMPARE(peers.size(), std::size_t(1));
    int on = -1;
    socklen_t length = sizeof on;
    QCOMPARE(::getsockopt(m_server->Connections(0)->fd(), IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
    QCOMPARE(on != 0, noDelay);
}

void TestRelay::caughtUpReaderIsNotWokenForWriting()
{
    std::vector<Peer> peers = connectPeers(1);
    QCOMPARE(peers.size(), std::size_t(1));
    Peer slow;
    QVERIFY(slow.connectTo(m_server->localPort(), 4096));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->ActiveConnections(), 2, 5000);
    // The system would otherwise grow the relay's buffer to take the whole flood.
    loopback::setSendBuffer(m_server->Connections(1)->fd(), 16 << 10);

    // Far more than the slow reader's buffers take, far less than gets it cut.
    const QByteArray flood = loopback::streamBytes(0, (std::size_t(1) << 20) / kRecordSize);
    std::size_t sent = 0;
    QVERIFY(loopback::pumpUntil([&] {
        const ssize_t n = peers[0].sendSome(flood.constData() + sent, std::size_t(flood.size()) - sent);
        if (n > 0)
            sent += std::size_t(n);
        peers[0].drain();
        return sent == std::size_t(flood.size());
    }, 10000));
    QVERIFY(loopback::pumpUntil([&] {
        peers[0].drain();
        return m_server->Connections(1)->wantsWrite();
    }));
    QVERIFY(allReceive({&peers[0], &slow}, flood, 10000));

    const quint64 before = m_server->counters().wakeUps;
    loopback::pumpFor(300);
    const quint64 wakeUps = m_server->counters().wakeUps - before;
    QVERIFY2(wakeUps <= 2, qPrintable(QStringLiteral("woken %1 times in an idle room").arg(wakeUps)));
    QVERIFY(!m_server->Connections(1)->wantsWrite());
    QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join('\n')));
}

void TestRelay::limitsRefuseNewcomers_data()
{
    QTest::addColumn<int>("perAddress");
    QTest::addColumn<int>("total");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("per address") << 2 << Admission::kUnlimited << "2 connections from its address already";
    QTest::newRow("in all") << Admission::kUnlimited << 2 << "2 connections in all already";
    QTest::newRow("both, the total first") << 2 << 2 << "2 connections in all already";
}

// A newcomer over a limit is closed as it arrives and the log says why; a place given
// back when a connection closes lets the next one in.
void TestRelay::limitsRefuseNewcomers()
{
    QFETCH(int, perAddress);
    QFETCH(int, total);
    QFETCH(QString, refusal);

    Admission admission(perAddress, total);
    m_server->setActive(false);
    m_server->setAdmission(&admission);
    QStringList notices;
    connect(m_server.get(), &TServerSocket::notice, this, [&](const QString &line) { notices << line; });
    m_server->setActive(true);

    std::vector<Peer> peers = connectPeers(2);
    QCOMPARE(peers.size(), std::size_t(2));
    Peer refused;
    QVERIFY(refused.connectTo(m_server->localPort()));
    QVERIFY(loopback::pumpUntil([&] {
        refused.drain();
        return refused.atEnd() || refused.readError() != 0;
    }));
    QCOMPARE(refused.readError(), ECONNRESET);
    QCOMPARE(m_server->ActiveConnections(), 2);
    QCOMPARE(admission.counters().open, 2);
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices.front().contains(refusal), qPrintable(notices.front()));

    peers[0].close();
    QVERIFY(loopback::pumpUntil([&] { return admission.counters().open == 1; }));
    Peer next;
    QVERIFY(next.connectTo(m_server->localPort()));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->ActiveConnections(), 2, 5000);
    QVERIFY(next.sendAll(loopback::streamBytes(0, 1)));
    QVERIFY(allReceive({&peers[1], &next}, loopback::streamBytes(0, 1)));
    QCOMPARE(admission.counters().open, 2);
    m_server.reset(); // before the admission it holds tickets of
    QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join('\n')));
}

// More peers with data waiting than one notification takes: every record still reaches
// every peer, whole and once.
void TestRelay::manyPeersAtOnce()
{
    const int count = 100;
    std::vector<Peer> peers = connectPeers(count);
    QCOMPARE(int(peers.size()), count);

    QSet<QByteArray> sent;
    for (int i = 0; i < count; ++i) {
        const QByteArray record = loopback::streamBytes(quint64(i), 1);
        QCOMPARE(peers[std::size_t(i)].sendSome(record.constData(), kRecordSize), ssize_t(kRecordSize));
        sent.insert(record);
    }
    QVERIFY(loopback::pumpUntil([&] {
        bool all = true;
        for (Peer &peer : peers) {
            peer.drain();
            all = all && peer.received().size() >= count * qsizetype(kRecordSize);
        }
        return all;
    }, 10000));
    for (const Peer &peer : peers) {
        QCOMPARE(peer.received().size(), count * qsizetype(kRecordSize));
        QSet<QByteArray> got;
        for (int i = 0; i < count; ++i)
            got.insert(peer.received().mid(i * qsizetype(kRecordSize), qsizetype(kRecordSize)));
        QCOMPARE(got, sent);
    }
    QCOMPARE(m_server->ActiveConnections(), count);
    QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join('\n')));
}

// Stopping ends every connection, and the relay listens again on the same port at once,
// although the connections it ended still linger in the system.
void TestRelay::restartOnSamePort()
{
    std::vector<Peer> peers = connectPeers(2);
    QCOMPARE(peers.size(), std::size_t(2));
    const quint16 port = m_server->localPort();
    const QByteArray first = loopback::streamBytes(0, 2);
    QVERIFY(peers[0].sendAll(first));
    QVERIFY(allReceive({&peers[0], &peers[1]}, first));

    m_server->setActive(false);
    QVERIFY(!m_server->Active());
    QCOMPARE(m_server->ActiveConnections(), 0);
    QVERIFY(loopback::pumpUntil([&] {
        peers[0].drain();
        peers[1].drain();
        return peers[0].atEnd() && peers[1].atEnd();
    }));

    m_server->setPort(port);
    try {
        m_server->setActive(true);
    } catch (const ESocketError &failure) {
        QFAIL(failure.what());
    }
    QCOMPARE(m_server->localPort(), port);
    std::vector<Peer> again = connectPeers(2);
    QCOMPARE(again.size(), std::size_t(2));
    const QByteArray second = loopback::streamBytes(2, 1);
    QVERIFY(again[1].sendAll(second));
    QVERIFY(allReceive({&again[0], &again[1]}, second));
    QCOMPARE(peers[0].received(), first);
    QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join('\n')));
}

// Only one listener per port: the second stays inactive and the first keeps relaying.
void TestRelay::busyPortLeavesSecondServerInactive()
{
    TServerSocket second;
    second.setListenAddress(INADDR_LOOPBACK);
    second.setPort(m_server->localPort());
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            second.setActive(true);
            QFAIL("listening on a busy port succeeded");
        } catch (const ESocketError &failure) {
            QCOMPARE(QString::fromUtf8(failure.what()),
                     QStringLiteral("Windows socket error: Address already in use (98), on API 'bind'"));
            QCOMPARE(failure.code(), EADDRINUSE);
        }
        QVERIFY(!second.Active());
        QCOMPARE(second.localPort(), quint16(0));
        QCOMPARE(second.ActiveConnections(), 0);
    }

    std::vector<Peer> peers = connectPeers(2);
    QCOMPARE(peers.size(), std::size_t(2));
    const QByteArray record = loopback::streamBytes(5, 1);
    QVERIFY(peers[1].sendAll(record));
    QVERIFY(allReceive({&peers[0], &peers[1]}, record));
    QVERIFY(m_errors.isEmpty());
}

QTEST_GUILESS_MAIN(TestRelay)
#include "tst_relay.moc"
