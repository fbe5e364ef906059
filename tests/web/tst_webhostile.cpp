// The web port against hostile clients: each costs the room only its own share. Ping
// floods, handshakes cut short at every step, silent peers, too many connections, and
// a process out of descriptors, with the relay's heap weighed where memory is the point.

#include "tests/web/rawpeer.h"
#include "tests/web/webroom.h"
#include "web/keepalive.h"
#include "web/webconnection.h"
#include "web/websocketframes.h"

#include <QApplication>
#include <QDir>
#include <QtTest>

#include <malloc.h>
#include <sys/resource.h>

using namespace webroom;
using namespace std::chrono_literals;

namespace {

// The relay's heap in use, freed deletions included.
qint64 heapInUse()
{
    // Objects handed to deleteLater stay allocated until their event is delivered, so these events
    // are flushed first; otherwise connections already closed would still count. The relay and the
    // test's own peers share this process, so the figure covers both, and a test must clear its
    // own buffers before it measures.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return qint64(::mallinfo2().uordblks);
}

QByteArray ping(const QByteArray &payload)
{
    // 0x89 is the final-fragment bit 0x80 with opcode 0x9, a whole ping in one frame.
    return clientFrame(0x89, payload);
}

// When the room takes each record of one drawer, told apart by its X, by its Y.
class Arrivals : public RoomHistory
{
public:
    // The clock is kept by reference, so the caller must declare it before this object and leave
    // it running.
    Arrivals(qint32 x, const QElapsedTimer &clock) : m_x(x), m_clock(clock) {}
    void record(const char *data, std::size_t size) override
    {
        // A step is taken while a whole record still fits, so a shorter tail is passed over rather
        // than read beyond the end.
        for (std::size_t at = 0; at + kRecordSize <= size; at += kRecordSize) {
            const TDrawPoint point = decodeRecord(data + at);
            // A second record with the same Y would overwrite the first time, so the drawer has to
            // give each record a Y of its own.
            if (point.X == m_x)
                arrived.insert(point.Y, m_clock.elapsed());
        }
    }
    // Nothing of the flood is kept here, so the history neither grows nor has anything to replay.
    QByteArray replay() const override { return QByteArray(); }

    // From a record's Y to the milliseconds on the shared clock when the room took it.
    QHash<qint32, qint64> arrived;

private:
    qint32 m_x;
    const QElapsedTimer &m_clock;
};

// Counts the sockets living anywhere below the web front, so a connection still sending its head
// counts as well, which webParticipants() does not show. A socket waiting for its deferred
// deletion is still counted, hence the callers poll until the number settles.
int webConnections(WebRoom &room)
{
    return int(room.web->findChildren<QTcpSocket *>().size());
}

} // namespace

// QtTest runs the private slots in the order declared, and keepAliveRules once for each row of its
// _data slot. The other tests build a WebRoom of their own, so no counter or connection carries
// over from one to the next. Relay and clients run in one thread: the relay moves on only while a
// test pumps the event loop.
class TestWebHostile : public QObject
{
    Q_OBJECT
private slots:
    void floodOfPingsIsAnsweredWithTheLatest();
    void pingFloodKeepsTheHeapBounded();
    void pingingReaderIsReadInAFloodedRoom();
    void keepAliveRules_data();
    void keepAliveRules();
    void silentPeerIsCut();
    void handshakeChurnLeavesNothing();
    void burstLeavesNoBuffers();
    void descriptorsRunOut();
    void admissionRefusesNewcomers();
    void unfinishedHeadTimesOut();
    void pictureIsPaintedOncePerChange();
};

// Sends pings numbered 0 to 999 in one write, then checks that the last is answered and that most
// of the others are not. The protocol lets an endpoint answer just the latest ping, and that is
// what keeps the pongs from piling up.
void TestWebHostile::floodOfPingsIsAnsweredWithTheLatest()
{
    WebRoom room;
    RawPeer flooder(room.webPort());
    QVERIFY(flooder.upgrade(room.webPort()));
    constexpr int kPings = 1000;
    QByteArray flood;
    for (int i = 0; i < kPings; ++i)
        flood += ping(QByteArray::number(i));
    QVERIFY(flooder.send(flood));

    QList<ServerFrame> pongs;
    // takeFrames removes the whole frames from the buffer it is given, so the pongs are gathered
    // across calls in the list outside.
    QVERIFY(flooder.readUntil([&](const QByteArray &) {
        for (const ServerFrame &frame : takeFrames(flooder.received)) {
            // The room's head count comes as it joins.
            if (frame.opcode != 0x1)
                pongs.append(frame);
        }
        // Pong 999 ends the wait: the relay has then read the flood to its end, and the count
        // below is final.
        return !pongs.isEmpty() && pongs.back().payload == QByteArray::number(kPings - 1);
    }));
    // Opcode 0xA is a pong; a close or data frame among them would mean the flood had upset the
    // connection.
    for (const ServerFrame &pong : pongs)
        QCOMPARE(int(pong.opcode), 0xA);
    // One pong per write the socket finished, not one per ping.
    QVERIFY2(pongs.size() < kPings / 10, qPrintable(QString::number(pongs.size())));
}

// Three peers send 16 MiB of pings each and never read. The relay must neither queue a pong per
// ping nor buffer the input: 48 MiB pass through, and the heap may grow by less than 1 MiB, both
// at its peak and at the end.
void TestWebHostile::pingFloodKeepsTheHeapBounded()
{
    WebRoom room;
    // These peers never answer a ping from the relay, so the keep-alive has to stay out of a run
    // that may last up to a minute.
    room.web->setPingInterval(0ms);
    constexpr int kFlooders = 3;
    constexpr qsizetype kFloodBytes = qsizetype(16) << 20;
    std::vector<std::unique_ptr<RawPeer>> flooders;
    for (int i = 0; i < kFlooders; ++i) {
        flooders.push_back(std::make_unique<RawPeer>(room.webPort()));
        QVERIFY(flooders.back()->upgrade(room.webPort()));
    }
    QVERIFY(QTest::qWaitFor([&] { return room.web->webParticipants() == kFlooders; }, kWaitMs));
    // The block ends on a frame boundary, so sending it over and over from its start gives one
    // unbroken stream of pings.
    QByteArray block;
    while (block.size() < (qsizetype(64) << 10))
        block += ping(QByteArray(WebSocketReader::kMaxControl, 'p'));
    // Taken once the peers are seated and the block is built, so neither counts as growth.
    const qint64 before = heapInUse();

    // They never read the pongs; the relay reads all their pings.
    std::vector<qsizetype> sent(kFlooders, 0);
    QElapsedTimer timer;
    timer.start();
    const auto done = [&] { return std::all_of(sent.begin(), sent.end(), [](qsizetype n) { return n >= kFloodBytes; }); };
    qint64 peak = before;
    // The time limit merely ends the loop; the check of done() after it turns a stalled relay into
    // a failure.
    while (!done() && timer.elapsed() < 60000) {
        for (int i = 0; i < kFlooders; ++i) {
            // Where this peer stopped inside the block, as a write may take just part of what it
            // is offered. Were the block 70,000 bytes long and 150,000 sent, the next write would
            // start at 10,000.
            const qsizetype at = sent[std::size_t(i)] % block.size();
            const qsizetype n = flooders[std::size_t(i)]->sendSome(block.constData() + at, block.size() - at);
            QVERIFY(n >= 0);
            sent[std::size_t(i)] += n;
        }
        // The relay reads in this thread, so without this call the peers' writes would soon find
        // the sockets full and nothing would move.
        QCoreApplication::processEvents();
        // Read without flushing the deferred deletions, so that the peak includes objects still
        // waiting to be freed.
        peak = std::max(peak, qint64(::mallinfo2().uordblks));
    }
    QVERIFY(done());
    const qint64 after = heapInUse();
    // A pong and a chunk of input each; Qt's buffers are bounded by the read buffer.
    constexpr qint64 kAllowed = qint64(1) << 20;
    QVERIFY2(peak - before < kAllowed, qPrintable(QStringLiteral("peak grew by %1 bytes").arg(peak - before)));
    QVERIFY2(after - before < kAllowed, qPrintable(QStringLiteral("grew by %1 bytes").arg(after - before)));
}

// One reader takes a flooded room at a fixed rate while it pings and draws. The test measures, for
// each ping, how many bytes the reader had to take before the pong, and for each record, how long
// it took to reach the room.
void TestWebHostile::pingingReaderIsReadInAFloodedRoom()
{
    QElapsedTimer clock;
    clock.start();
    // The flood's X values run from 0 to 8191, so -1 marks the reader's own records without doubt.
    constexpr qint32 kReaderX = -1;
    // Outlives the room, which keeps a pointer to it.
    Arrivals arrivals(kReaderX, clock);
    WebRoom room;
    room.web->setPingInterval(0ms);
    room.relay.room().setHistory(&arrivals);
    // A drawer floods the room and reads it all back; the reader reads at a fixed rate,
    // pings once a second and draws ten records a second. Its own receive buffer is
    // small, so that what waits for it waits in the relay.
    constexpr qint64 kReadRate = qint64(600) << 10;
    constexpr int kReceiveBuffer = 64 << 10;
    constexpr int kPings = 5;
    constexpr qint64 kPingEveryMs = 1000;
    constexpr qint64 kRecordEveryMs = 100;
    RawPeer drawer(room.tcpPort());
    RawPeer reader(room.webPort(), kReceiveBuffer);
    QVERIFY(reader.upgrade(room.webPort()));
    QVERIFY(QTest::qWaitFor([&] { return room.web->webParticipants() == 1; }, kWaitMs));
    QByteArray flood;
    for (int i = 0; i < 8192; ++i)
        flood += records({{i, i}});

    // Indexed by ping number; -1 means not sent or not answered yet. The two byte counts tell how
    // much the reader had taken in at each of those moments.
    std::vector<qint64> pingSent(kPings, -1), pongCame(kPings, -1), readAtPing(kPings, 0), readAtPong(kPings, 0);
    std::vector<qint64> recordSent;
    qsizetype floodAt = 0;
    qint64 read = 0;
    const qint64 start = clock.elapsed();
    // Six seconds in all: the last ping is due at 4,500 ms, which leaves 1,500 ms for its pong.
    const qint64 end = start + kPings * kPingEveryMs + 1000;
    std::vector<char> chunk(std::size_t(64) << 10);
    for (qint64 now = start; now < end; now = clock.elapsed()) {
        const qsizetype sent = drawer.sendSome(flood.constData() + floodAt, flood.size() - floodAt);
        QVERIFY(sent >= 0);
        // The flood is sent round and round, resumed at the very byte where the last write
        // stopped, so the records stay aligned even when a write ends inside one.
        floodAt = (floodAt + sent) % flood.size();
        // The drawer takes whatever has come back to it; left unread, it would become a slow
        // reader itself and blur which peer holds the room back.
        while (drawer.receiveSome(chunk.data(), qsizetype(chunk.size())) > 0) {
        }
        // The allowance is reckoned from the start, so time lost in one round is made up in the
        // next. At 100 ms the reader may have taken 61,440 bytes in total; if it has 50,000, it
        // may read 11,440 more now.
        for (qint64 allowed = (now - start) * kReadRate / 1000 - read; allowed > 0;) {
            const qsizetype n = reader.receiveSome(chunk.data(), qsizetype(std::min<qint64>(allowed, qint64(chunk.size()))));
            QVERIFY(n >= 0);
            if (n == 0)
                break;
            read += n;
            allowed -= n;
            reader.received.append(chunk.data(), n);
        }
        for (const ServerFrame &frame : takeFrames(reader.received)) {
            if (frame.opcode != 0xA)
                continue;
            // The payload is the ping's number. Each may be answered once at most, and a number
            // outside the range or a repeated one fails the test.
            const int ping = frame.payload.toInt();
            QVERIFY(ping >= 0 && ping < kPings && pongCame[std::size_t(ping)] < 0);
            pongCame[std::size_t(ping)] = now;
            readAtPong[std::size_t(ping)] = read;
        }
        // The number of pings sent so far, which is also the number of the next one.
        const int pings = int(std::count_if(pingSent.begin(), pingSent.end(), [](qint64 at) { return at >= 0; }));
        // Ping 0 is due at 500 ms, ping 1 at 1,500 ms and so on, half a second off the full
        // seconds.
        if (pings < kPings && now - start >= kPingEveryMs / 2 + pings * kPingEveryMs) {
            QVERIFY(reader.send(ping(QByteArray::number(pings))));
            pingSent[std::size_t(pings)] = now;
            readAtPing[std::size_t(pings)] = read;
        }
        if (now - start >= qint64(recordSent.size()) * kRecordEveryMs) {
            // The record's Y is its place in recordSent, by which Arrivals lets its time be found
            // again. 0x82 is a binary message in a single frame.
            QVERIFY(reader.send(clientFrame(0x82, records({{kReaderX, int(recordSent.size())}}))));
            recordSent.push_back(now);
        }
        // Runs the event loop, and with it the relay, and keeps this loop from spinning.
        QTest::qWait(1);
    }

    // The room was flooded: the reader held it back, and stayed.
    QVERIFY(room.relay.room().counters().holds > 0);
    QCOMPARE(room.web->webParticipants(), 1);
    // A pong waits behind one message of the relay's, what the system holds for the
    // reader, and the reader's own buffer; never behind the room's backlog.
    constexpr qint64 kMostBeforePong = qint64(512) << 10;
    for (int i = 0; i < kPings; ++i) {
        const std::size_t at = std::size_t(i);
        const QString what = QStringLiteral("ping %1: sent at %2 ms, answered at %3 ms, %4 bytes read between")
                                 .arg(i).arg(pingSent[at] - start).arg(pongCame[at] - start)
                                 .arg(readAtPong[at] - readAtPing[at]);
        // Checked first, because the -1 of a ping without an answer would pass both limits below.
        QVERIFY2(pongCame[at] >= 0, qPrintable(what));
        // At 600 KiB a second the reader needs about 853 ms for 512 KiB, so this limit fits within
        // the second allowed on the next line.
        QVERIFY2(readAtPong[at] - readAtPing[at] <= kMostBeforePong, qPrintable(what));
        QVERIFY2(pongCame[at] - pingSent[at] < 1000, qPrintable(what));
    }
    // Its records are read while pongs wait.
    for (int i = 0; i + 1 < int(recordSent.size()); ++i) {
        // The loop leaves out the last record, which may have been sent just before time ran out.
        // A record that never came gives -1 and fails.
        const qint64 arrived = arrivals.arrived.value(i, -1);
        const QString what = QStringLiteral("record %1: sent at %2 ms, in the room at %3 ms")
                                 .arg(i).arg(recordSent[std::size_t(i)] - start).arg(arrived - start);
        QVERIFY2(arrived >= 0 && arrived - recordSent[std::size_t(i)] < 300, qPrintable(what));
    }
}

// The rules these rows pin down: a ping is due one interval after the last sign of life, the peer
// is cut one interval after an unanswered ping, and a pong at any time starts the interval again.
void TestWebHostile::keepAliveRules_data()
{
    // Events at milliseconds, interval 100: "tick T" with the action it must give, or
    // "pong T".
    QTest::addColumn<QStringList>("events");
    // The pong at 120 puts the next ping at 220, and the pong at 221 puts the one after at 321, so
    // a tick at 300 still gives none.
    QTest::newRow("quiet peer that answers")
        << QStringList{"tick 50 none", "tick 100 ping", "pong 120", "tick 150 none", "tick 220 ping", "pong 221",
                       "tick 300 none", "tick 321 ping"};
    QTest::newRow("peer that never answers") << QStringList{"tick 100 ping", "tick 150 none", "tick 199 none",
                                                            "tick 200 cut"};
    // A pong one millisecond before the cut is enough: the tick at 200 does nothing, and the next
    // ping is due at 299.
    QTest::newRow("late answer") << QStringList{"tick 100 ping", "tick 199 none", "pong 199", "tick 200 none",
                                                "tick 299 ping"};
    // The pong at 90 moves the ping from 100 to 190, and the one at 180 moves it on to 280.
    QTest::newRow("pongs it was not asked for keep it alive")
        << QStringList{"pong 90", "tick 100 none", "pong 180", "tick 200 none", "tick 280 ping"};
}

void TestWebHostile::keepAliveRules()
{
    QFETCH(QStringList, events);
    // Time is handed to KeepAlive by the caller, so the test steps through exact milliseconds
    // without waiting for them.
    const KeepAlive::Clock::time_point start{};
    KeepAlive keepAlive(100ms, start);
    for (const QString &event : events) {
        const QStringList words = event.split(QLatin1Char(' '));
        const auto at = start + std::chrono::milliseconds(words[1].toInt());
        if (words[0] == QLatin1String("pong")) {
            // A pong has no action to compare; it just changes what the ticks after it must give.
            keepAlive.pongReceived(at);
            continue;
        }
        const KeepAlive::Action action = keepAlive.tick(at);
        const QString name = action == KeepAlive::Action::Ping ? QStringLiteral("ping")
                             : action == KeepAlive::Action::Cut ? QStringLiteral("cut")
                                                                 : QStringLiteral("none");
        QVERIFY2(name == words[2], qPrintable(event + QStringLiteral(": ") + name));
    }
}

// A raw peer that ignores pings is told so with a close frame and then cut, while a real WebSocket
// client beside it stays. With an interval of 100 ms the cut falls due about 200 ms after the peer
// joins.
void TestWebHostile::silentPeerIsCut()
{
    WebRoom room;
    room.web->setPingInterval(100ms);
    WebClient browser(room.webPort());
    QVERIFY(browser.waitConnected());
    RawPeer silent(room.webPort());
    QVERIFY(silent.upgrade(room.webPort()));
    QVERIFY(QTest::qWaitFor([&] { return room.web->counters().noPongCutOffs == 1; }, kWaitMs));
    QByteArray bytes = silent.received;
    QVERIFY(silent.readUntil([&](const QByteArray &) {
        // Parsed from a fresh copy on each call, since takeFrames would otherwise eat the frames
        // out of the peer's own buffer.
        bytes = silent.received;
        const QList<ServerFrame> frames = takeFrames(bytes);
        return !frames.isEmpty() && frames.back().opcode == 0x8;
    }));
    silent.close();
    QVERIFY(QTest::qWaitFor([&] { return room.web->webParticipants() == 1; }, kWaitMs));
    // The browser answers by itself and stays, pinged all along.
    QTest::qWait(400);
    QCOMPARE(browser.socket().state(), QAbstractSocket::ConnectedState);
    QCOMPARE(room.web->counters().noPongCutOffs, quint64(1));
    // Shows that the connection still carries records, beyond its state saying so.
    browser.socket().sendBinaryMessage(records({{3, 3}}));
    QVERIFY(room.recorded(1));
}

void TestWebHostile::handshakeChurnLeavesNothing()
{
    WebRoom room;
    const quint16 port = room.webPort();
    // The payload 03e8 is 1000, the code of a normal closure.
    const QByteArray closeFrame = clientFrame(0x88, QByteArray::fromHex("03e8"));
    const QByteArray halfHead = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\nUpg";
    // Each batch: upgrades whose close comes in the same write, upgrades reset at once,
    // and heads cut short.
    const auto churn = [&](int sessions) {
        constexpr int kBatch = 30;
        // Sessions are rounded up to whole batches of 30, ten of each kind: 5,000 makes 167
        // batches, or 5,010 sessions.
        for (int done = 0; done < sessions; done += kBatch) {
            std::vector<std::unique_ptr<RawPeer>> peers;
            for (int i = 0; i < kBatch; ++i) {
                peers.push_back(std::make_unique<RawPeer>(port));
                RawPeer &peer = *peers.back();
                switch (i % 3) {
                case 0:
                    if (!peer.send(upgradeHead(port) + closeFrame))
                        return false;
                    break;
                case 1:
                    if (!peer.send(upgradeHead(port)))
                        return false;
                    peer.reset();
                    break;
                case 2:
                    if (!peer.send(halfHead))
                        return false;
                    peer.close();
                    break;
                }
            }
            for (int i = 0; i < kBatch; i += 3) {
                // The predicate never holds, so readUntil goes on until the relay ends the
                // connection or the wait runs out, and ended tells the two apart. Steps of three
                // pick the peers of case 0, the ones whose close the relay must answer.
                if (!peers[std::size_t(i)]->readUntil([](const QByteArray &) { return false; }) && !peers[std::size_t(i)]->ended)
                    return false;
            }
        }
        // Both counts must reach zero: the sockets cover connections cut short in their head, the
        // participants those that had joined.
        return QTest::qWaitFor([&] { return webConnections(room) == 0 && room.web->webParticipants() == 0; }, kWaitMs);
    };
    // Qt's and the allocator's caches fill first.
    QVERIFY(churn(1500));
    QVERIFY(QTest::qWaitFor([&] { return room.relay.room().memberCount() == 1; }, kWaitMs));
    const qint64 before = heapInUse();
    QVERIFY(churn(5000));
    const qint64 after = heapInUse();
    // Every participant left the room; only the recorder is seated.
    QVERIFY(QTest::qWaitFor([&] { return room.relay.room().memberCount() == 1; }, kWaitMs));
    // 256 KiB over 5,010 sessions is about 52 bytes each, so even a small object left behind by
    // every session would show.
    QVERIFY2(after - before < (qint64(256) << 10), qPrintable(QStringLiteral("grew by %1 bytes").arg(after - before)));
}

// Twenty browsers fall behind during a burst and then catch up. The memory that held their backlog
// must be given back while they are still connected, not just when they leave.
void TestWebHostile::burstLeavesNoBuffers()
{
    WebRoom room;
    room.web->setPingInterval(0ms);
    constexpr int kBrowsers = 20;
    constexpr int kBurstRecords = 64 << 10;
    constexpr qsizetype kBurstBytes = qsizetype(kBurstRecords) * qsizetype(kRecordSize);
    // Far less than any buffer of Qt's sockets, far more than a participant's own state.
    constexpr qint64 kAllowedPerBrowser = 8 << 10;
    QByteArray burst;
    for (int i = 0; i < kBurstRecords; ++i) {
        const RecordBytes record = encodeRecord({i, -i});
        burst.append(record.data(), qsizetype(record.size()));
    }
    RawPeer drawer(room.tcpPort());
    // Browsers join and read nothing while a burst goes out, so that it waits for them in
    // the relay, then read all of it; the drawer and the recorder read it back too.
    const auto burstToNewBrowsers = [&](std::vector<std::unique_ptr<RawPeer>> &browsers) {
        for (int i = 0; i < kBrowsers; ++i) {
            // The small receive buffer leaves little room in the system, so that the burst piles
            // up in the relay.
            browsers.push_back(std::make_unique<RawPeer>(room.webPort(), 4096));
            if (!browsers.back()->upgrade(room.webPort()))
                return false;
        }
        if (!QTest::qWaitFor([&] { return room.web->webParticipants() == kBrowsers; }, kWaitMs))
            return false;
        if (!drawer.send(burst) || !room.recorded(kBurstRecords))
            return false;
        // The copies the test itself received lie on the measured heap, so each is dropped as soon
        // as it has been checked.
        room.recorder->received.clear();
        if (!drawer.readUntil([&](const QByteArray &bytes) { return bytes.size() == kBurstBytes; }))
            return false;
        drawer.received.clear();
        for (auto &browser : browsers) {
            qsizetype payload = 0;
            if (!browser->readUntil([&](const QByteArray &) {
                    for (const ServerFrame &frame : takeFrames(browser->received)) {
                        // A message may come in several frames: 0x2 opens a binary one and 0x0
                        // continues it. Text frames carry the head count and are not part of the
                        // burst.
                        if (frame.opcode == 0x2 || frame.opcode == 0x0)
                            payload += frame.payload.size();
                    }
                    return payload == kBurstBytes;
                }))
                return false;
            browser->received.clear();
        }
        // A browser cut for being slow would leave less memory in use and make the figure look
        // good, so they must all still be there.
        return room.web->webParticipants() == kBrowsers;
    };
    // The room's log, the allocator's and Qt's caches take their size from a first round.
    {
        std::vector<std::unique_ptr<RawPeer>> first;
        QVERIFY(burstToNewBrowsers(first));
    }
    QVERIFY(QTest::qWaitFor([&] { return room.web->webParticipants() == 0; }, kWaitMs));
    const qint64 before = heapInUse();

    // These stay open until after the measurement, as it is the cost of an idle connection that is
    // weighed: 20 times 8 KiB, 160 KiB together, the test's own peer objects included.
    std::vector<std::unique_ptr<RawPeer>> browsers;
    QVERIFY(burstToNewBrowsers(browsers));
    const qint64 after = heapInUse();
    QVERIFY2(after - before < kBrowsers * kAllowedPerBrowser,
             qPrintable(QStringLiteral("%1 bytes per idle browser").arg((after - before) / kBrowsers)));
}

void TestWebHostile::descriptorsRunOut()
{
    WebRoom room;
    QStringList lines;
    room.web->notice = [&](const QString &line) { lines.append(line); };
    rlimit old{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &old) == 0);
    const qsizetype open = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size();
    // The soft limit alone is lowered, which lets the process raise it again without privileges.
    rlimit low = old;
    low.rlim_cur = rlim_t(open + 64);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &low) == 0);
    std::vector<int> filler;
    // dup takes the lowest free number each time and fails once the limit is reached, so no gap is
    // left.
    for (int fd = ::dup(0); fd >= 0 && filler.size() < 10000; fd = ::dup(0))
        filler.push_back(fd);
    QVERIFY(!filler.empty());
    // One descriptor left, for the client: the relay has none to accept it with.
    ::close(filler.back());
    filler.pop_back();
    // Connecting succeeds without the relay: the system completes it in the listening socket's
    // queue, where it waits to be accepted.
    RawPeer client(room.webPort());
    QVERIFY(client.isOpen());
    QVERIFY(client.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(room.webPort()) + "\r\n\r\n"));
    QVERIFY(QTest::qWaitFor([&] { return room.web->counters().acceptPauses >= 1; }, kWaitMs));
    // It looks again a few times a second, not in a loop.
    const quint64 first = room.web->counters().acceptPauses;
    constexpr int kWatchMs = 1000;
    QTest::qWait(kWatchMs);
    const quint64 tries = room.web->counters().acceptPauses - first;
    // The quotient is the number of pauses that fit in the watch, and two more allow for its
    // edges. With a pause of 250 ms, say, that would be 4 + 2 = 6 tries.
    QVERIFY2(tries <= quint64(kWatchMs / WebFront::kAcceptPauseMs + 2), qPrintable(QString::number(tries)));

    for (const int fd : filler)
        ::close(fd);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &old) == 0);
    // The client that waited in the queue is served on the connection it already had.
    QVERIFY(client.readUntil([](const QByteArray &) { return false; }) || client.ended);
    QVERIFY2(client.received.startsWith("HTTP/1.1 200 "), client.received.left(40).constData());
    // Said once, however many times it paused.
    QCOMPARE(lines.filter(QStringLiteral("out of file descriptors")).size(), int(room.web->counters().acceptPauses));
    QCOMPARE(httpGet(room.webPort(), "/metrics").left(12), QByteArray("HTTP/1.1 200"));
}

// With one place for each address, a second client from the same machine is answered 503 before
// any upgrade, and the first is left alone.
void TestWebHostile::admissionRefusesNewcomers()
{
    // Declared before the room, which is given a pointer to it, so that it is destroyed after the
    // room.
    Admission admission(1, Admission::kUnlimited);
    WebRoom room(WebRoom::Memory::Recorder, &admission);
    QStringList lines;
    room.web->notice = [&](const QString &line) { lines.append(line); };
    WebClient first(room.webPort());
    QVERIFY(first.waitConnected());
    QCOMPARE(admission.counters().open, 1);

    RawPeer second(room.webPort());
    QVERIFY(second.send(upgradeHead(room.webPort())));
    QVERIFY(second.readUntil([](const QByteArray &) { return false; }) || second.ended);
    QVERIFY2(second.received.startsWith("HTTP/1.1 503 "), second.received.constData());
    QCOMPARE(room.web->counters().refusedPerAddress, quint64(1));
    QCOMPARE(lines.filter(QStringLiteral("too many from one address")).size(), 1);
    QCOMPARE(room.web->webParticipants(), 1);

    // Its place is given back when it leaves, however it leaves.
    first.socket().abort();
    QVERIFY(QTest::qWaitFor([&] { return admission.counters().open == 0; }, kWaitMs));
    WebClient next(room.webPort());
    QVERIFY(next.waitConnected());
}

void TestWebHostile::unfinishedHeadTimesOut()
{
    WebRoom room;
    room.web->setHeadTimeout(300ms);
    RawPeer slow(room.webPort());
    // No blank line ends this head, so the relay has to go on waiting for the rest.
    QVERIFY(slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1"));
    QVERIFY(QTest::qWaitFor([&] { return webConnections(room) == 1; }, kWaitMs));
    // The request for the figures has its own head read by the time it is answered, so the one
    // connection counted is the slow one. It must be answered within the 300 ms the slow head is
    // given.
    const QByteArray figures = bodyOf(httpGet(room.webPort(), "/metrics"));
    QVERIFY2(figures.contains("sketchpad_web_connections{stage=\"reading_head\"} 1\n"), figures.constData());
    QVERIFY(slow.readUntil([](const QByteArray &) { return false; }) || slow.ended);
    QVERIFY2(slow.received.startsWith("HTTP/1.1 408 "), slow.received.constData());
}

void TestWebHostile::pictureIsPaintedOncePerChange()
{
    WebRoom room;
    int replays = 0;
    // Called when the front needs the records to paint from, so counting the calls counts the
    // paintings.
    room.web->replayRecords = [&] {
        ++replays;
        return room.recorder->received;
    };
    const QByteArray empty = bodyOf(httpGet(room.webPort(), "/room.png"));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(bodyOf(httpGet(room.webPort(), "/room.png")), empty);
    // Four requests so far and one painting: the other three were answered with the picture kept.
    QCOMPARE(replays, 1);

    TcpPeer peer(room.tcpPort());
    QVERIFY(peer.waitConnected());
    peer.socket.write(records({{10, 10}}));
    // The room must have taken the record before the next request, or the old picture would still
    // be the right answer.
    QVERIFY(room.recorded(1));
    const QByteArray drawn = bodyOf(httpGet(room.webPort(), "/room.png"));
    QVERIFY(drawn != empty);
    QCOMPARE(bodyOf(httpGet(room.webPort(), "/room.png")), drawn);
    QCOMPARE(replays, 2);
}

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    TestWebHostile test;
    // qExec returns the number of failed tests, which becomes the exit status.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_webhostile.moc"
