// Browsers in the room, measured: records/s delivered to WebSocket participants beside
// TCP peers in one run, the time a record takes to come back over a WebSocket beside a
// TCP peer's, the relay's memory per idle WebSocket participant, and hostile web
// clients beside an honest drawer: a ping flood that never reads, handshakes cut short
// at every step, and slowloris heads, each against a quiet room.
//
//   webbench <path of sketchpad-relay>
//
// Starts the relay with its web port on loopback. Every receiver checks every record:
// record i is (i, -i) in the throughput run, so a lost, doubled or reordered record is
// seen at once and fails the run (exit code 1). Nothing here asserts a time.

#include "bench/webbenchkit.h"

#include <sys/resource.h>

using namespace webbench;

const char *const bench::kProgram = "webbench";

namespace {

constexpr int kParticipants = 100;
constexpr int kThroughputRecords = 200000;
constexpr int kBatchRecords = 1024;
constexpr int kRoundTrips = 500;
constexpr int kIdleParticipants = 1000;
constexpr int kHeldMs = 5000;
// A person drawing beside the idle participants: a record every so often.
constexpr int kDrawEveryMs = 5;
constexpr int kDrawMs = 3000;
// The slow reader's pace: a read of so many bytes every so often.
constexpr qint64 kSlowReadBytes = 32 * 1024;
constexpr int kSlowReadEveryMs = 50;

void throughput(Relay &relay)
{
    std::vector<std::unique_ptr<QWebSocket>> webs;
    std::vector<std::unique_ptr<QTcpSocket>> tcps;
    std::vector<SequenceCheck> webChecks(kParticipants), tcpChecks(kParticipants + 1);
    std::vector<qint64> webDone(kParticipants, -1), tcpDone(kParticipants + 1, -1);
    QElapsedTimer clock;
    for (int i = 0; i < kParticipants; ++i) {
        webs.push_back(webClient(relay.webPort));
        QObject::connect(webs.back().get(), &QWebSocket::binaryMessageReceived, [&, i](const QByteArray &message) {
            webChecks[i].take(message.constData(), message.size());
            if (webChecks[i].count() == kThroughputRecords)
                webDone[i] = clock.nsecsElapsed();
        });
    }
    // The last TCP peer sends; it is in the room too and reads its own records back.
    for (int i = 0; i <= kParticipants; ++i) {
        tcps.push_back(tcpClient(relay.tcpPort));
        QTcpSocket *socket = tcps.back().get();
        QObject::connect(socket, &QTcpSocket::readyRead, [&, i, socket] {
            const QByteArray bytes = socket->readAll();
            tcpChecks[i].take(bytes.constData(), bytes.size());
            if (tcpChecks[i].count() == kThroughputRecords)
                tcpDone[i] = clock.nsecsElapsed();
        });
    }
    if (!pumpUntil([&] { return allConnected(webs) && allConnected(tcps); }))
        fail("participants could not join");
    QThread::msleep(200);
    QCoreApplication::processEvents();

    QByteArray batch(kBatchRecords * kRecordSize, '\0');
    clock.start();
    for (int first = 0; first < kThroughputRecords; first += kBatchRecords) {
        const int count = std::min(kBatchRecords, kThroughputRecords - first);
        for (int i = 0; i < count; ++i)
            putRecord(batch.data() + i * kRecordSize, first + i, -(first + i));
        tcps.back()->write(batch.constData(), qint64(count) * kRecordSize);
    }
    const auto all = [](const std::vector<qint64> &done) {
        return std::all_of(done.begin(), done.end(), [](qint64 t) { return t >= 0; });
    };
    const auto anyBroken = [](const std::vector<SequenceCheck> &checks) {
        return std::any_of(checks.begin(), checks.end(), [](const SequenceCheck &c) { return c.broken(); });
    };
    if (!pumpUntil([&] { return (all(webDone) && all(tcpDone)) || anyBroken(webChecks) || anyBroken(tcpChecks); }))
        fail("not every participant got every record");
    if (anyBroken(webChecks) || anyBroken(tcpChecks))
        fail("a participant got a record lost, doubled or out of order");
    const double webSeconds = *std::max_element(webDone.begin(), webDone.end()) / 1e9;
    const double tcpSeconds = *std::max_element(tcpDone.begin(), tcpDone.end() - 1) / 1e9;
    std::printf("delivered records/s, %d records from one TCP sender, %d WebSocket and %d TCP participants in one room\n",
                kThroughputRecords, kParticipants, kParticipants);
    std::printf("  to the WebSocket participants: %8.2f M/s (all had every record after %.2f s)\n",
                kThroughputRecords * double(kParticipants) / webSeconds / 1e6, webSeconds);
    std::printf("  to the TCP peers:              %8.2f M/s (all had every record after %.2f s)\n",
                kThroughputRecords * double(kParticipants) / tcpSeconds / 1e6, tcpSeconds);
}

void latency(Relay &relay)
{
    auto web = webClient(relay.webPort);
    auto tcp = tcpClient(relay.tcpPort);
    if (!pumpUntil([&] {
            return web->state() == QAbstractSocket::ConnectedState && tcp->state() == QAbstractSocket::ConnectedState;
        }))
        fail("latency participants could not join");
    QThread::msleep(200);
    QCoreApplication::processEvents();
    tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    // Both see every record; each waits for its own, numbered, to come back: the time a
    // person drawing waits for their own dot.
    SequenceCheck webSeen, tcpSeen;
    QByteArray webAll, tcpAll;
    QObject::connect(web.get(), &QWebSocket::binaryMessageReceived, [&](const QByteArray &m) { webAll += m; });
    QObject::connect(tcp.get(), &QTcpSocket::readyRead, [&] { tcpAll += tcp->readAll(); });
    std::vector<double> webTimes, tcpTimes;
    char record[kRecordSize];
    QElapsedTimer clock;
    for (int round = 0; round < 2 * kRoundTrips; ++round) {
        const bool viaWeb = round % 2 == 1;
        putRecord(record, round, -round);
        const qsizetype expected = qsizetype(round + 1) * kRecordSize;
        clock.start();
        if (viaWeb)
            web->sendBinaryMessage(QByteArray(record, kRecordSize));
        else
            tcp->write(record, kRecordSize);
        QByteArray &mine = viaWeb ? webAll : tcpAll;
        if (!pumpUntil([&] { return mine.size() >= expected; }, 10000))
            fail("a record did not come back");
        (viaWeb ? webTimes : tcpTimes).push_back(clock.nsecsElapsed() / 1e3);
        // The other one gets it too before the next round, so that no round starts with
        // a record still on its way; a wait for it is left out of both figures.
        if (!pumpUntil([&] { return webAll.size() >= expected && tcpAll.size() >= expected; }, 10000))
            fail("a record reached only one participant");
    }
    webSeen.take(webAll.constData(), webAll.size());
    tcpSeen.take(tcpAll.constData(), tcpAll.size());
    if (webSeen.broken() || tcpSeen.broken() || webSeen.count() != 2 * kRoundTrips || tcpSeen.count() != 2 * kRoundTrips)
        fail("the latency run lost, doubled or reordered a record");
    const double webP50 = quantile(webTimes, 0.5), webP99 = quantile(webTimes, 0.99);
    const double tcpP50 = quantile(tcpTimes, 0.5), tcpP99 = quantile(tcpTimes, 0.99);
    std::printf("own record back through the relay, %d round trips each, alternating, microseconds\n", kRoundTrips);
    std::printf("  TCP peer:        p50 %7.1f  p99 %7.1f\n", tcpP50, tcpP99);
    std::printf("  WebSocket:       p50 %7.1f  p99 %7.1f\n", webP50, webP99);
    std::printf("  added by the WebSocket hop: p50 %+.1f  p99 %+.1f\n", webP50 - tcpP50, webP99 - tcpP99);
}

// The relay's processor share while one TCP peer draws beside the idle participants.
double cpuBesideDrawing(Relay &relay)
{
    auto drawer = tcpClient(relay.tcpPort);
    if (!pumpUntil([&] { return drawer->state() == QAbstractSocket::ConnectedState; }))
        fail("the drawer could not join");
    QObject::connect(drawer.get(), &QTcpSocket::readyRead, [&] { drawer->readAll(); });
    char record[kRecordSize];
    int next = 0;
    QTimer draw;
    QObject::connect(&draw, &QTimer::timeout, [&] {
        putRecord(record, next, -next);
        ++next;
        drawer->write(record, kRecordSize);
    });
    const double before = relay.cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    draw.start(kDrawEveryMs);
    pumpUntil([] { return false; }, kDrawMs);
    return (relay.cpuSeconds() - before) / (clock.nsecsElapsed() / 1e9) * 100;
}

struct IdleCost
{
    double kibEach;
    double cpuPercent;
};

// kIdleParticipants from join(port) sit in the room: the relay's resident growth per
// participant, and its processor share while one peer draws beside them.
template<typename Join>
IdleCost idleCost(Relay &relay, Join join, quint16 port, const char *who)
{
    const long before = relay.rssKiB();
    std::vector<decltype(join(port))> idle;
    for (int i = 0; i < kIdleParticipants; ++i)
        idle.push_back(join(port));
    if (!pumpUntil([&] { return allConnected(idle); }))
        fail(std::string("idle ") + who + " could not join");
    pumpUntil([] { return false; }, 500);
    const long with = relay.rssKiB();
    const double cpu = cpuBesideDrawing(relay);
    idle.clear();
    pumpUntil([] { return false; }, 500);
    return {double(with - before) / kIdleParticipants, cpu};
}

void idleMemory(Relay &relay)
{
    QThread::msleep(300);
    const IdleCost web = idleCost(relay, webClient, relay.webPort, "WebSocket participants");
    const IdleCost tcp = idleCost(relay, tcpClient, relay.tcpPort, "TCP peers");
    std::printf("relay memory per idle participant, %d of them (resident set growth)\n", kIdleParticipants);
    std::printf("  WebSocket: %6.1f KiB   TCP peer: %6.1f KiB\n", web.kibEach, tcp.kibEach);
    std::printf("relay processor share while one peer draws %d records/s beside them\n", 1000 / kDrawEveryMs);
    std::printf("  WebSocket: %6.1f %%      TCP peer: %6.1f %%\n", web.cpuPercent, tcp.cpuPercent);
}

// One sender flooding a room whose other member reads slowly: the room holds the sender
// to the reader's pace, and a browser is held as a TCP peer is.
double heldSenderRate(Relay &relay, bool viaWeb)
{
    QTcpSocket reader;
    reader.setReadBufferSize(kSlowReadBytes);
    reader.connectToHost(QHostAddress::LocalHost, relay.tcpPort);
    auto web = viaWeb ? webClient(relay.webPort) : nullptr;
    auto tcp = viaWeb ? nullptr : tcpClient(relay.tcpPort);
    if (!pumpUntil([&] {
            return reader.state() == QAbstractSocket::ConnectedState
                && (viaWeb ? web->state() : tcp->state()) == QAbstractSocket::ConnectedState;
        }))
        fail("the held sender's room could not gather");
    if (tcp)
        QObject::connect(tcp.get(), &QTcpSocket::readyRead, [&] { tcp->readAll(); });
    SequenceCheck check;
    QTimer pace;
    QObject::connect(&pace, &QTimer::timeout, [&] {
        const QByteArray bytes = reader.read(kSlowReadBytes);
        check.take(bytes.constData(), bytes.size());
    });
    pace.start(kSlowReadEveryMs);
    QByteArray batch(kBatchRecords * kRecordSize, '\0');
    int next = 0;
    QTimer feed;
    QObject::connect(&feed, &QTimer::timeout, [&] {
        const qint64 queued = viaWeb ? web->bytesToWrite() : tcp->bytesToWrite();
        if (queued > batch.size() * 4)
            return;
        for (int i = 0; i < kBatchRecords; ++i, ++next)
            putRecord(batch.data() + i * kRecordSize, next, -next);
        if (viaWeb)
            web->sendBinaryMessage(batch);
        else
            tcp->write(batch);
    });
    feed.start(1);
    QElapsedTimer clock;
    clock.start();
    pumpUntil([] { return false; }, kHeldMs);
    const double seconds = clock.nsecsElapsed() / 1e9;
    if (check.broken())
        fail("the slow reader got a record lost, doubled or out of order");
    return check.count() * double(kRecordSize) / seconds / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 2) {
        std::fprintf(stderr, "usage: webbench <path of sketchpad-relay>\n");
        return 1;
    }
    // A thousand idle participants need more descriptors than the usual 1024, here and
    // in the relay, which inherits the limit.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < rlim_t(2 * kIdleParticipants + 100))
        fail("cannot raise the descriptor limit far enough for the idle participants");

    {
        Relay relay;
        relay.start(QString::fromLocal8Bit(argv[1]));
        throughput(relay);
    }
    {
        Relay relay;
        relay.start(QString::fromLocal8Bit(argv[1]));
        latency(relay);
    }
    {
        Relay relay;
        relay.start(QString::fromLocal8Bit(argv[1]));
        idleMemory(relay);
    }
    double rates[2] = {};
    for (const bool viaWeb : {false, true}) {
        Relay relay;
        relay.start(QString::fromLocal8Bit(argv[1]));
        rates[viaWeb] = heldSenderRate(relay, viaWeb);
    }
    std::printf("one sender held by a slow reader (%lld KiB every %d ms), MB/s reaching the reader\n",
                kSlowReadBytes / 1024, kSlowReadEveryMs);
    std::printf("  TCP sender: %6.2f   WebSocket sender: %6.2f\n", rates[0], rates[1]);
    hostileWeb(QString::fromLocal8Bit(argv[1]));
    return 0;
}
