// The link to the relay: TClientSocket against a real relay and against raw loopback
// peers that choose segments, buffer sizes and the way the connection ends.

#include "tests/support/loopback.h"

#include "net/clientsocket.h"
#include "net/flowcontrol.h"
#include "net/reconnectbackoff.h"
#include "net/serversocket.h"
#include "net/socketerror.h"

#include <QtTest>

#include <memory>
#include <sys/socket.h>
#include <utility>
#include <vector>

using loopback::Listener;
using loopback::Peer;


namespace {

// A client on 127.0.0.1:port that keeps every record handed to it and every report.
class Probe
{
public:
    explicit Probe(quint16 port, ReconnectBackoff backoff = ReconnectBackoff())
        : client(nullptr, std::move(backoff))
    {
        client.setAddress(QStringLiteral("127.0.0.1"));
        client.setPort(port);
        client.OnRead = [this](TClientSocket &socket) {
            ++reads;
            socket.receiveRecords([this](const char *data, std::size_t size) {
                if (size == 0 || size % kRecordSize != 0)
                    wrongSize = true;
                received.append(data, qsizetype(size));
            });
        };
        QObject::connect(&client, &TClientSocket::error, [this](const QString &message) { errors << message; });
    }

    bool connectAndWait()
    {
        client.setActive(true);
        return loopback::pumpUntil([this] { return client.Active() || !errors.isEmpty(); }) && client.Active();
    }
    int send(const QByteArray &bytes) { return client.SendBuf(bytes.constData(), int(bytes.size())); }

    TClientSocket client;
    QStringList errors;
    QByteArray received;
    int reads = 0;
    bool wrongSize = false;
};

// Waits, without running the event loop, until the peer's bytes have reached the client.
bool deliveredUnseen(const Peer &peer)
{
    QElapsedTimer timer;
    timer.start();
    while (peer.unacknowledged() != 0) {
        if (timer.elapsed() > 5000)
            return false;
        QThread::usleep(200);
    }
    return true;
}

bool isResetReport(const QString &message)
{
    return message == QLatin1String("Asynchronous socket error 104")
        || message == QLatin1String("Windows socket error: Connection reset by peer (104), on API 'recv'")
        || message == QLatin1String("Windows socket error: Connection reset by peer (104), on API 'send'")
        || message == QLatin1String("Windows socket error: Broken pipe (32), on API 'send'");
}

// A link connected to a raw peer that plays the relay and reads only when told to.
struct RawRelayLink
{
    Listener listener;
    std::unique_ptr<Probe> probe;
    Peer relayEnd;

    bool connect(int receiveBuffer = 0)
    {
        if (!listener.listenOn(0, receiveBuffer))
            return false;
        probe = std::make_unique<Probe>(listener.port());
        if (!probe->connectAndWait())
            return false;
        relayEnd = listener.accept();
        return relayEnd.isOpen();
    }

    // Shrinks the send buffer of the link's own socket, so that records wait in the
    // link rather than in the system; returns that socket, -1 when it is not found.
    int throttleLink() const
    {
        const int linkEnd = loopback::otherEndOf(relayEnd);
        if (linkEnd >= 0)
            loopback::setSendBuffer(linkEnd, 4096);
        return linkEnd;
    }
};

} // namespace

class TestClientLink : public QObject
{
    Q_OBJECT
private slots:
    void recordsThroughRelay();
    void activationErrors();
    void refusedReportedOnceThenJoins();
    void orderlyCloseIsSilent_data();
    void orderlyCloseIsSilent();
    void resetReportedOnce_data();
    void resetReportedOnce();
    void lostLinkComesBack_data();
    void lostLinkComesBack();
    void attemptsToComeBackReportNothing();
    void acceptAndResetIsAskedAsRefused();
    void segmentsBecomeWholeRecords_data();
    void segmentsBecomeWholeRecords();
    void everyWaitingRecordAtOneNotification_data();
    void everyWaitingRecordAtOneNotification();
    void sendQueueKeepsOrder();
    void closeWithRecordsUnreadIsOrderly_data();
    void closeWithRecordsUnreadIsOrderly();
    void queueBeyondBacklogClosesLink();
};

// Records sent by one client come back, through the relay, to it and to the others.
void TestClientLink::recordsThroughRelay()
{
    TServerSocket relay;
    relay.setListenAddress(INADDR_LOOPBACK);
    relay.setPort(0);
    relay.setActive(true);

    Probe x(relay.localPort());
    Probe y(relay.localPort());
    const QByteArray first = loopback::streamBytes(0, 3);
    // Nothing is sent before the link exists.
    QCOMPARE(x.send(first), 0);
    QVERIFY(!x.client.Active());

    x.client.setActive(true);
    // Still connecting: nothing is taken, not even for later.
    if (!x.client.Active())
        QCOMPARE(x.send(first), 0);
    QTRY_VERIFY_WITH_TIMEOUT(x.client.Active(), 5000);
    QVERIFY(y.connectAndWait());
    QTRY_COMPARE_WITH_TIMEOUT(relay.ActiveConnections(), 2, 5000);

    for (int i = 0; i < 3; ++i)
        QCOMPARE(x.client.SendBuf(first.constData() + i * int(kRecordSize), int(kRecordSize)), int(kRecordSize));
    QTRY_COMPARE_WITH_TIMEOUT(x.received, first, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(y.received, first, 5000);

    const QByteArray second = loopback::streamBytes(3, 2);
    QCOMPARE(y.send(second), int(second.size()));
    QTRY_COMPARE_WITH_TIMEOUT(x.received, first + second, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(y.received, first + second, 5000);

    // Closed by its owner: inactive, sends nothing, and the relay forgets it.
    x.client.setActive(false);
    QVERIFY(!x.client.Active());
    QCOMPARE(x.send(second), 0);
    QTRY_COMPARE_WITH_TIMEOUT(relay.ActiveConnections(), 1, 5000);
    QCOMPARE(y.send(first), int(first.size()));
    QTRY_COMPARE_WITH_TIMEOUT(y.received, first + second + first, 5000);
    QCOMPARE(x.received, first + second);

    QVERIFY(!x.wrongSize && !y.wrongSize);
    QVERIFY(x.errors.isEmpty());
    QVERIFY(y.errors.isEmpty());
}

void TestClientLink::activationErrors()
{
    TClientSocket client;
    try {
        client.setActive(true);
        QFAIL("a link without an address was started");
    } catch (const ESocketError &failure) {
        QCOMPARE(QString::fromUtf8(failure.what()), QStringLiteral("No address specified"));
    }
    QVERIFY(!client.Active());

    Listener listener;
    QVERIFY(listener.listenOn());
    client.setAddress(QStringLiteral("127.0.0.1"));
    client.setPort(listener.port());
    client.setActive(true);
    try {
        client.setAddress(QStringLiteral("127.0.0.1"));
        QFAIL("the address was set under an open link");
    } catch (const ESocketError &failure) {
        QCOMPARE(QString::fromUtf8(failure.what()), QStringLiteral("Can't change value while socket is active"));
    }
    // The attempt already started goes on.
    QTRY_VERIFY_WITH_TIMEOUT(client.Active(), 5000);
}

// A refused first attempt is reported once; the link sends nothing meanwhile and tries
// again without a word, until someone listens: then it joins as any link does.
void TestClientLink::refusedReportedOnceThenJoins()
{
    quint16 port = 0;
    {
        Listener listener;
        QVERIFY(listener.listenOn());
        port = listener.port();
    }
    Probe probe(port);
    probe.client.setActive(true);
    QTRY_COMPARE_WITH_TIMEOUT(probe.errors.size(), 1, 5000);
    QCOMPARE(probe.errors.first(), QStringLiteral("Asynchronous socket error 111"));
    QVERIFY(!probe.client.Active());

    const QByteArray record = loopback::streamBytes(0, 1);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(probe.send(record), 0);
    // Two more refusals at least, within the first two caps: neither is reported.
    loopback::pumpFor(int((ReconnectBackoff::kFirstDelay * 3).count()) + 100);
    QCOMPARE(probe.errors.size(), 1);
    QVERIFY(!probe.client.Active());
    QCOMPARE(probe.reads, 0);

    Listener later;
    QVERIFY(later.listenOn(port));
    Peer relayEnd = later.accept(int(2 * ReconnectBackoff::kMaxDelay.count()));
    QVERIFY2(relayEnd.isOpen(), "the link did not try again once someone listened");
    QVERIFY(loopback::pumpUntil([&] { return probe.client.Active(); }));
    const QByteArray echoed = loopback::streamBytes(1, 2);
    QVERIFY(relayEnd.sendAll(echoed));
    QTRY_COMPARE_WITH_TIMEOUT(probe.received, echoed, 5000);
    QCOMPARE(probe.send(record), int(record.size()));
    QVERIFY(loopback::pumpUntil([&] {
        relayEnd.drain();
        return relayEnd.received() == record;
    }));
    QCOMPARE(probe.errors.size(), 1);
}

void TestClientLink::orderlyCloseIsSilent_data()
{
    QTest::addColumn<int>("bytesBefore");
    QTest::newRow("nothing sent") << 0;
    QTest::newRow("two records") << 16;
    QTest::newRow("two records and part of a third") << 21;
    QTest::newRow("part of a record only") << 3;
}

// When the relay ends the connection in order, the records it sent first are handed on,
// a record cut short is dropped, and the link closes without a report.
void TestClientLink::orderlyCloseIsSilent()
{
    QFETCH(int, bytesBefore);

    Listener listener;
    QVERIFY(listener.listenOn());
    Probe probe(listener.port());
    probe.client.setActive(true);
    Peer relayEnd = listener.accept();
    QVERIFY(relayEnd.isOpen());
    QTRY_VERIFY_WITH_TIMEOUT(probe.client.Active(), 5000);

    const QByteArray before = loopback::streamBytes(0, 3).left(bytesBefore);
    if (!before.isEmpty()) {
        QVERIFY(relayEnd.sendAll(before));
        QVERIFY(relayEnd.waitDelivered());
    }
    // Nobody to come back to: a first wait drawn near zero would otherwise bring the link
    // back before it is seen down.
    listener.close();
    relayEnd.close();

    QTRY_VERIFY_WITH_TIMEOUT(!probe.client.Active(), 5000);
    QCOMPARE(probe.received, before.left(bytesBefore - bytesBefore % int(kRecordSize)));
    QVERIFY(!probe.wrongSize);
    QCOMPARE(probe.send(loopback::streamBytes(0, 1)), 0);
    loopback::pumpFor(100);
    QVERIFY2(probe.errors.isEmpty(), qPrintable(probe.errors.join('\n')));
    QCOMPARE(probe.received, before.left(bytesBefore - bytesBefore % int(kRecordSize)));
}

void TestClientLink::resetReportedOnce_data()
{
    QTest::addColumn<bool>("queueing");
    QTest::addColumn<bool>("sendBeforeNoticing");
    QTest::addColumn<int>("bytesBefore");
    QTest::newRow("idle link") << false << false << 0;
    QTest::newRow("records waiting to be sent") << true << false << 0;
    QTest::newRow("sending before the reset is noticed") << false << true << 0;
    QTest::newRow("records arrived just before the reset") << false << false << 43;
}

// A reset is reported exactly once, by a signal or, when a send meets it first, by the
// send; after that the link is closed and silent until it comes back.
void TestClientLink::resetReportedOnce()
{
    QFETCH(bool, queueing);
    QFETCH(bool, sendBeforeNoticing);
    QFETCH(int, bytesBefore);

    RawRelayLink link;
    QVERIFY(link.connect(4096));
    Probe &probe = *link.probe;
    Peer &relayEnd = link.relayEnd;
    // Nobody to come back to: the link stays down, and its attempts are refused unseen.
    link.listener.close();

    if (queueing) {
        // The relay end does not read, so the link keeps records waiting.
        const int linkEnd = link.throttleLink();
        QVERIFY(linkEnd >= 0);
        const QByteArray bulk = loopback::streamBytes(0, 128 * 1024);
        QCOMPARE(probe.send(bulk), int(bulk.size()));
        loopback::pumpFor(20);
        QVERIFY(probe.client.Active());
        QVERIFY(loopback::unacknowledged(linkEnd) + loopback::waitingToRead(relayEnd.fd()) < bulk.size() / 2);
    }

    // Records that reach the link together with the reset are still handed on.
    const QByteArray before = loopback::streamBytes(7, 6).left(bytesBefore);
    if (!before.isEmpty()) {
        QVERIFY(relayEnd.sendAll(before));
        QVERIFY(deliveredUnseen(relayEnd));
    }
    relayEnd.reset();
    QStringList reports;
    if (sendBeforeNoticing) {
        QThread::msleep(20);
        try {
            probe.send(loopback::streamBytes(0, 1));
        } catch (const ESocketError &failure) {
            reports << QString::fromUtf8(failure.what());
        }
    }
    QVERIFY(loopback::pumpUntil([&] { return !probe.client.Active(); }));
    loopback::pumpFor(50);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(probe.send(loopback::streamBytes(0, 1)), 0);
    loopback::pumpFor(100);

    reports += probe.errors;
    QCOMPARE(reports.size(), 1);
    QVERIFY2(isResetReport(reports.first()), qPrintable(reports.first()));
    QVERIFY(!probe.client.Active());
    QCOMPARE(probe.received, before.left(bytesBefore - bytesBefore % int(kRecordSize)));
}

void TestClientLink::lostLinkComesBack_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("the relay closes in order") << false;
    QTest::newRow("the relay resets the link") << true;
}

// A link that stood and is lost connects again on its own and hands on what the relay
// sends from then on. Records handed to it while it is down are dropped, not sent late.
// Only a reset of the first link is reported, once, as before; coming back, and losing
// a link that came back, report nothing.
void TestClientLink::lostLinkComesBack()
{
    QFETCH(bool, reset);

    RawRelayLink link;
    QVERIFY(link.connect());
    Probe &probe = *link.probe;
    const QByteArray before = loopback::streamBytes(0, 3);
    QVERIFY(link.relayEnd.sendAll(before));
    QTRY_COMPARE_WITH_TIMEOUT(probe.received, before, 5000);

    if (reset)
        link.relayEnd.reset();
    else
        link.relayEnd.close();
    QVERIFY(loopback::pumpUntil([&] { return !probe.client.Active(); }));
    // Dragged while the link is down.
    const QByteArray lost = loopback::streamBytes(100, 2);
    QCOMPARE(probe.send(lost), 0);

    Peer relayEnd = link.listener.accept(int(4 * ReconnectBackoff::kFirstDelay.count()));
    QVERIFY2(relayEnd.isOpen(), "the link did not come back");
    QVERIFY(loopback::pumpUntil([&] { return probe.client.Active(); }));

    // What the relay sends from now on is handed on after what came before the loss.
    const QByteArray after = loopback::streamBytes(3, 4);
    QVERIFY(relayEnd.sendAll(after));
    QTRY_COMPARE_WITH_TIMEOUT(probe.received, before + after, 5000);
    const QByteArray drawn = loopback::streamBytes(200, 2);
    QCOMPARE(probe.send(drawn), int(drawn.size()));
    QVERIFY(loopback::pumpUntil([&] {
        relayEnd.drain();
        return relayEnd.received().size() >= drawn.size();
    }));
    loopback::pumpFor(50);
    relayEnd.drain();
    QCOMPARE(relayEnd.received(), drawn);

    QVERIFY(!probe.wrongSize);
    if (reset) {
        QCOMPARE(probe.errors.size(), 1);
        QVERIFY2(isResetReport(probe.errors.first()), qPrintable(probe.errors.first()));
    } else {
        QVERIFY2(probe.errors.isEmpty(), qPrintable(probe.errors.join('\n')));
    }
    // Still there: a link that came back is a link like any other.
    QVERIFY(probe.client.Active());
    QCOMPARE(link.listener.hasPending(), false);

    // Losing a link that came back is not reported again: the user heard of the loss,
    // and a relay that resets every link would otherwise bring a box after every wait.
    relayEnd.reset();
    QVERIFY(loopback::pumpUntil([&] { return !probe.client.Active(); }));
    const Peer again = link.listener.accept(int(4 * ReconnectBackoff::kFirstDelay.count()));
    QVERIFY2(again.isOpen(), "the link did not come back a second time");
    QVERIFY(loopback::pumpUntil([&] { return probe.client.Active(); }));
    QCOMPARE(probe.errors.size(), reset ? 1 : 0);
}

// While the relay stays away, attempt after attempt is refused and none is reported;
// the reset that took the link is the one report. Once someone listens again, the link
// comes back. Made inactive, it stops trying.
void TestClientLink::attemptsToComeBackReportNothing()
{
    RawRelayLink link;
    QVERIFY(link.connect());
    Probe &probe = *link.probe;
    const quint16 port = link.listener.port();

    link.listener.close();
    link.relayEnd.reset();
    QVERIFY(loopback::pumpUntil([&] { return !probe.client.Active(); }));
    // Attempts after 0.5, 1.5 and 3.5 seconds: three refusals.
    loopback::pumpFor(4000);
    QCOMPARE(probe.errors.size(), 1);
    QVERIFY2(isResetReport(probe.errors.first()), qPrintable(probe.errors.first()));
    QVERIFY(!probe.client.Active());

    QVERIFY(link.listener.listenOn(port));
    // The next attempt comes at most the longest wait later.
    const Peer relayEnd = link.listener.accept(int(2 * ReconnectBackoff::kMaxDelay.count()));
    QVERIFY2(relayEnd.isOpen(), "the link did not come back once someone listened again");
    QVERIFY(loopback::pumpUntil([&] { return probe.client.Active(); }));
    QCOMPARE(probe.errors.size(), 1);

    // Made inactive by its owner, a link neither stands nor tries again.
    probe.client.setActive(false);
    QVERIFY(!probe.client.Active());
    loopback::pumpFor(int(2 * ReconnectBackoff::kFirstDelay.count()));
    QVERIFY2(!link.listener.hasPending(), "an inactive link tried again");
    QCOMPARE(probe.errors.size(), 1);
}

// A relay that accepts and resets at once, as one that refuses by admission does: its
// links are made but never stand, so the waits grow as if every attempt were refused. The source
// draws the whole cap, so attempts come 0.5, 1.5, 3.5 s after the first and no sooner;
// a link that took the handshake for a stand would come every half second. The first
// loss is the one report.
void TestClientLink::acceptAndResetIsAskedAsRefused()
{
    constexpr int kWatchMs = 4000;
    const auto wholeCap = [](ReconnectBackoff::Delay cap) { return cap; };
    Listener door;
    QVERIFY(door.listenOn());
    Probe probe(door.port(), ReconnectBackoff(wholeCap));
    QElapsedTimer clock;
    clock.start();
    probe.client.setActive(true);
    // Each connection is reset as soon as the link has seen it made, which a relay in
    // another process, slower than the link's own handshake, lets it see.
    int attempts = 0;
    std::vector<Peer> held;
    loopback::pumpUntil([&] {
        for (int fd; (fd = ::accept4(door.fd(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            held.emplace_back(fd);
            ++attempts;
        }
        if (probe.client.Active()) {
            for (Peer &peer : held)
                peer.reset();
            held.clear();
        }
        return clock.elapsed() >= kWatchMs;
    }, kWatchMs + 1000);
    const qint64 watched = clock.elapsed();

    // Attempts come late on a busy machine, never early: at most as many as the refused
    // link's waits leave room for in the time watched.
    ReconnectBackoff refused(wholeCap);
    int allowed = 1;
    for (qint64 at = refused.nextDelay().count(); at <= watched; at += refused.nextDelay().count())
        ++allowed;
    QVERIFY2(attempts <= allowed, qPrintable(QStringLiteral("%1 attempts in %2 ms, at most %3 expected")
                                                 .arg(attempts).arg(watched).arg(allowed)));
    QVERIFY2(attempts >= 3, qPrintable(QStringLiteral("only %1 attempts in %2 ms").arg(attempts).arg(watched)));
    QCOMPARE(probe.errors.size(), 1);
    QVERIFY2(isResetReport(probe.errors.first()), qPrintable(probe.errors.first()));
}

void TestClientLink::segmentsBecomeWholeRecords_data()
{
    loopback::addSegmentRows();
}

// However the relay's stream is cut, the client hands on whole records, in order, and
// keeps a partial record until its rest arrives.
void TestClientLink::segmentsBecomeWholeRecords()
{
    QFETCH(std::vector<int>, segments);

    RawRelayLink link;
    QVERIFY(link.connect());
    Probe &probe = *link.probe;
    Peer &relayEnd = link.relayEnd;

    int total = 0;
    for (int size : segments)
        total += size;
    const QByteArray stream = loopback::streamBytes(0, quint64(total) / kRecordSize);

    int sent = 0;
    for (int size : segments) {
        const int readsBefore = probe.reads;
        QVERIFY(relayEnd.sendAll(stream.constData() + sent, std::size_t(size)));
        sent += size;
        const QByteArray whole = stream.left(sent - sent % int(kRecordSize));
        QVERIFY(relayEnd.waitDelivered());
        QVERIFY(loopback::pumpUntil([&] { return probe.reads > readsBefore && probe.received.size() >= whole.size(); }));
        QVERIFY2(probe.received == whole, qPrintable(QStringLiteral("after %1 bytes: %2 handed on, %3 expected")
                                                         .arg(sent).arg(probe.received.size()).arg(whole.size())));
    }
    QVERIFY(!probe.wrongSize);
    QVERIFY(probe.errors.isEmpty());
    QVERIFY(probe.client.Active());
}

void TestClientLink::everyWaitingRecordAtOneNotification_data()
{
    QTest::addColumn<std::vector<int>>("segments");
    QTest::addColumn<int>("rest");
    QTest::newRow("three single records") << std::vector<int>{8, 8, 8} << 0;
    QTest::newRow("three records and half of one") << std::vector<int>{8, 8, 8, 4} << 4;
    QTest::newRow("odd pieces") << std::vector<int>{3, 11, 9, 1} << 0;
    QTest::newRow("a thousand records and three bytes") << std::vector<int>{4000, 4003} << 5;
    // More than the client takes with one read of the system; still one notification.
    QTest::newRow("over 64 KiB waiting") << std::vector<int>{60000, 40003} << 5;
}

// Segments that arrived while the event loop was busy are all taken by the next
// notification, in order; a partial record at the end waits for its rest.
void TestClientLink::everyWaitingRecordAtOneNotification()
{
    QFETCH(std::vector<int>, segments);
    QFETCH(int, rest);

    RawRelayLink link;
    QVERIFY(link.connect());
    Probe &probe = *link.probe;
    Peer &relayEnd = link.relayEnd;

    loopback::setSendBuffer(relayEnd.fd(), 1 << 20);

    int total = rest;
    for (int size : segments)
        total += size;
    const QByteArray stream = loopback::streamBytes(0, quint64(total) / kRecordSize);

    int sent = 0;
    for (int size : segments) {
        QCOMPARE(relayEnd.sendSome(stream.constData() + sent, std::size_t(size)), ssize_t(size));
        sent += size;
    }
    QVERIFY(deliveredUnseen(relayEnd));
    QVERIFY(loopback::pumpUntil([&] { return probe.reads > 0; }));
    loopback::pumpFor(20);
    QCOMPARE(probe.reads, 1);
    QCOMPARE(probe.received, stream.left(sent - sent % int(kRecordSize)));

    if (rest > 0) {
        QCOMPARE(relayEnd.sendSome(stream.constData() + sent, std::size_t(rest)), ssize_t(rest));
        QVERIFY(relayEnd.waitDelivered());
        QTRY_COMPARE_WITH_TIMEOUT(probe.received, stream, 5000);
    }
    QVERIFY(!probe.wrongSize);
    QVERIFY(probe.errors.isEmpty());
}

// Records the system cannot take at once wait and go out in order, also when more are
// sent while earlier ones still wait.
void TestClientLink::sendQueueKeepsOrder()
{
    RawRelayLink link;
    QVERIFY(link.connect(4096));
    Probe &probe = *link.probe;
    Peer &relayEnd = link.relayEnd;

    // Far more than the system buffers while the relay end does not read, far less
    // than the bound at which the link gives up.
    const int linkEnd = link.throttleLink();
    QVERIFY(linkEnd >= 0);
    const quint64 totalRecords = 256 * 1024;
    const quint64 batch = 512;
    quint64 queued = 0;
    while (queued < totalRecords / 2) {
        const QByteArray bytes = loopback::streamBytes(queued, batch);
        QCOMPARE(probe.send(bytes), int(bytes.size()));
        queued += batch;
        if (queued % (32 * batch) == 0)
            QCoreApplication::processEvents();
    }
    loopback::pumpFor(20);
    QVERIFY(probe.client.Active());
    // Most of it waits in the link, not in the system.
    QVERIFY(quint64(loopback::unacknowledged(linkEnd) + loopback::waitingToRead(relayEnd.fd()))
            < queued * kRecordSize / 2);

    // The relay end reads from now on, while the rest is sent in small pieces.
    loopback::StreamChecker checker;
    const auto readSome = [&] {
        relayEnd.drainInto([&](const char *data, std::size_t size) { checker.feed(data, size); });
    };
    QElapsedTimer timer;
    timer.start();
    while (queued < totalRecords && timer.elapsed() < 20000) {
        const QByteArray bytes = loopback::streamBytes(queued, batch);
        QCOMPARE(probe.send(bytes), int(bytes.size()));
        queued += batch;
        QCoreApplication::processEvents();
        readSome();
    }
    QCOMPARE(queued, totalRecords);
    QVERIFY(loopback::pumpUntil([&] {
        readSome();
        return !checker.ok() || checker.position() >= totalRecords * kRecordSize;
    }, 20000));
    QVERIFY2(checker.ok(), qPrintable(QStringLiteral("wrong byte at %1").arg(checker.position())));
    QCOMPARE(checker.position(), totalRecords * kRecordSize);
    QVERIFY(probe.client.Active());
    QVERIFY(probe.errors.isEmpty());
}

// More than kMaxBacklog waiting closes the link and the send that overflowed reports it.
void TestClientLink::queueBeyondBacklogClosesLink()
{
    RawRelayLink link;
    QVERIFY(link.connect(4096));
    Probe &probe = *link.probe;
    Peer &relayEnd = link.relayEnd;
    // Nobody to come back to: the closed link stays down while it is looked at.
    link.listener.close();

    const int linkEnd = link.throttleLink();
    QVERIFY(linkEnd >= 0);
    const quint64 batch = 8192;
    quint64 queued = 0;
    bool overflowed = false;
    while (!overflowed && queued * kRecordSize < 4 * kMaxBacklog) {
        const QByteArray bytes = loopback::streamBytes(queued, batch);
        try {
            QCOMPARE(probe.send(bytes), int(bytes.size()));
            queued += batch;
        } catch (const ESocketError &failure) {
            overflowed = true;
            QCOMPARE(QString::fromUtf8(failure.what()),
                     QStringLiteral("Windows socket error: No buffer space available (105), on API 'send'"));
            QCOMPARE(failure.code(), ENOBUFS);
        }
        QCoreApplication::processEvents();
    }
    QVERIFY2(overflowed, "the send queue grew past four times its bound");
    QVERIFY(queued * kRecordSize > kMaxBacklog - batch * kRecordSize);
    QVERIFY(!probe.client.Active());
    QCOMPARE(probe.send(loopback::streamBytes(0, 1)), 0);

    // The relay end finds a start of the stream, then its end; no signal repeats the report.
    loopback::StreamChecker checker;
    QVERIFY(loopback::pumpUntil([&] {
        relayEnd.drainInto([&](const char *data, std::size_t size) { checker.feed(data, size); });
        return relayEnd.atEnd() || relayEnd.readError() != 0;
    }, 10000));
    QVERIFY(checker.ok());
    QVERIFY(checker.position() <= (queued + batch) * kRecordSize);
    QVERIFY2(probe.errors.isEmpty(), qPrintable(probe.errors.join('\n')));
}


// A socket closed with unread bytes resets its connection, which the other end would
// report. Either end closing while records wait unread for it must look orderly.
void TestClientLink::closeWithRecordsUnreadIsOrderly_data()
{
    QTest::addColumn<bool>("relayCloses");
    QTest::newRow("the link closes") << false;
    QTest::newRow("the relay closes") << true;
}

void TestClientLink::closeWithRecordsUnreadIsOrderly()
{
    QFETCH(bool, relayCloses);
    auto relay = std::make_unique<TServerSocket>();
    relay->setListenAddress(INADDR_LOOPBACK);
    relay->setPort(0);
    QStringList relayErrors;
    connect(relay.get(), &TServerSocket::error, this, [&](const QString &message) { relayErrors << message; });
    relay->setActive(true);
    Probe probe(relay->localPort());
    QVERIFY(probe.connectAndWait());
    QVERIFY(loopback::pumpUntil([&] { return relay->ActiveConnections() == 1; }));

    // Records reach the other end's socket while its event loop does not run.
    const QByteArray records = loopback::streamBytes(0, 64);
    if (relayCloses) {
        QCOMPARE(probe.send(records), int(records.size()));
        QThread::msleep(20);
        relay.reset();
    } else {
        relay->SendToAll(records.constData(), std::size_t(records.size()));
        QThread::msleep(20);
        probe.client.setActive(false);
    }
    QVERIFY(loopback::pumpUntil([&] { return !probe.client.Active() && (!relay || relay->ActiveConnections() == 0); }));
    QTest::qWait(50);
    QCOMPARE(relayErrors, QStringList());
    QCOMPARE(probe.errors, QStringList());
}

QTEST_GUILESS_MAIN(TestClientLink)
#include "tst_clientlink.moc"
