// A minute of churn against the real sketchpad-relay: 1,000 connections that connect,
// send whole and partial records, read, and leave by a close once their own records
// came back, a half-close, a reset or an abrupt close, at random, a few dozen at a
// time. Two observers connected from the start read everything. Records are tagged
// (X = the peer's number, Y = its sequence number), so that the observers can check
// that they got every record of every peer that left in an orderly way, of each peer
// a run from its first record, and the very same stream. At the end the relay's
// descriptors and memory must be back where they started.

#include "net/drawpoint.h"
#include "net/recordframer.h"
#include "tests/support/loopback.h"
#include "tests/support/relayprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <map>
#include <poll.h>
#include <random>
#include <string>
#include <vector>

using namespace loopback;

namespace {

constexpr int kConnections = 1000;
constexpr int kAtOnce = 40;
constexpr qint64 kChurnMs = 60000;
// New connections are spread over this much of the minute, so that all of them start.
constexpr qint64 kStartWithinMs = 50000;
constexpr qint64 kWaitMs = 10000;
constexpr std::uint32_t kSeed = 20261216;
// Resident memory the relay may keep beyond its start after the churn: what the C
// library keeps of freed blocks, far below what 1,000 connections would hold. Built with
// AddressSanitizer, the relay also keeps the shadow of every page its heap once used and
// its allocator's caches (about 4.7 MiB here), which no freeing gives back.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kResidentSlackKiB = 8192;
#else
constexpr qint64 kResidentSlackKiB = 2048;
#endif

std::string recordOf(qint32 x, qint32 y)
{
    const RecordBytes bytes = encodeRecord({x, y});
    return std::string(bytes.data(), bytes.size());
}

// One line of /proc/PID/status, in KiB.
qint64 statusKiB(qint64 pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

int openDescriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// A reader of the relay's stream: whole records, checked as they arrive.
struct Reader
{
    Peer peer;
    RecordFramer framer;

    // Reads what is waiting; hands every whole record to take(x, y).
    template<typename Take>
    void read(Take take)
    {
        peer.drainInto([&](const char *data, std::size_t size) {
            framer.take(data, size, [&](const char *records, std::size_t whole) {
                for (std::size_t at = 0; at < whole; at += kRecordSize) {
                    const TDrawPoint point = decodeRecord(records + at);
                    take(point.X, point.Y);
                }
            });
        });
    }
};

enum class Ending { Orderly, HalfClose, Reset, Abrupt };

struct Churner
{
    Reader in;
    qint32 id = 0;
    qint32 whole = 0;        // whole records queued
    std::size_t partial = 0; // bytes of the next record queued
    std::string outbox;
    qint32 ownEcho = 0;
    int stepsLeft = 0;
    qint64 nextStepMs = 0;
    Ending ending = Ending::Orderly;
    bool leaving = false;    // its last step is done; waiting to close
    qint64 leavingSinceMs = 0;
};

struct Figures
{
    int churned = 0;
    std::map<Ending, int> endings;
    qint64 recordsSent = 0;
    qint64 recordsChecked = 0;
    int halfClosedEchoShort = 0;
};

} // namespace

class TestSoak : public QObject
{
    Q_OBJECT
private slots:
    void oneMinuteOfChurn();
};

void TestSoak::oneMinuteOfChurn()
{
    QProcess relay;
    // A relay built with AddressSanitizer keeps freed blocks in a quarantine of up to
    // 256 MiB, and its allocator keeps freed pages unless told to give them back: without
    // both, its memory can be seen to come back.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS"))
                           + QStringLiteral(":quarantine_size_mb=0:allocator_release_to_os_interval_ms=0"));
    relay.setProcessEnvironment(environment);
    // A thousand connections from this one address.
    QByteArray said;
    const quint16 port = startRelay(relay, {QStringLiteral("--max-per-address"), QStringLiteral("0")}, &said);
    QVERIFY2(port != 0, said.constData());
    const qint64 pid = relay.processId();

    // The observers, and what they have seen: per sender, the next sequence number due.
    Reader observers[2];
    std::vector<std::map<qint32, qint32>> seen(2);
    std::vector<std::vector<std::uint64_t>> streams(2);
    QString fault;
    for (Reader &observer : observers)
        QVERIFY(observer.peer.connectTo(port));
    // Once a record of the first observer has come back, both are in the relay's list.
    {
        Reader probe;
        QVERIFY(probe.peer.connectTo(port));
        const std::string record = recordOf(0, 0);
        QCOMPARE(probe.peer.sendSome(record.data(), record.size()), ssize_t(record.size()));
        QElapsedTimer wait;
        wait.start();
        int got = 0;
        while (got == 0 && wait.elapsed() < kWaitMs)
            probe.read([&](qint32, qint32) { ++got; });
        QCOMPARE(got, 1);
        probe.peer.close();
        for (int i = 0; i < 2; ++i) {
            wait.restart();
            int echoed = 0;
            while (echoed == 0 && wait.elapsed() < kWaitMs)
                observers[i].read([&](qint32, qint32) { ++echoed; });
            QCOMPARE(echoed, 1);
        }
    }
    // The probe's connection leaves the relay's list in a later pass of its loop.
    QTest::qWait(200);
    const int descriptorsAtStart = openDescriptors(pid);
    const qint64 residentAtStartKiB = statusKiB(pid, "VmRSS:");

    std::mt19937 random(kSeed);
    const auto chance = [&](int percent) { return int(random() % 100) < percent; };
    const auto between = [&](int low, int high) { return low + int(random() % std::uint32_t(high - low + 1)); };

    Figures figures;
    std::vector<qint32> wholeSent(kConnections + 1, 0);
    std::vector<bool> orderly(kConnections + 1, false);
    std::vector<Churner> churners;
    int started = 0;
    QElapsedTimer clock;
    clock.start();

    const auto observe = [&](int i) {
        observers[i].read([&](qint32 x, qint32 y) {
            ++figures.recordsChecked;
            streams[std::size_t(i)].push_back((std::uint64_t(quint32(x)) << 32) | quint32(y));
            if (x < 1 || x > kConnections || y != seen[std::size_t(i)][x]) {
                if (fault.isEmpty())
                    fault = QStringLiteral("observer %1 got record (%2, %3) out of turn").arg(i).arg(x).arg(y);
                return;
            }
            ++seen[std::size_t(i)][x];
        });
    };
    const auto finish = [&](Churner &churner) {
        churner.in.peer.close();
        ++figures.churned;
        ++figures.endings[churner.ending];
        wholeSent[std::size_t(churner.id)] = churner.whole;
    };

    while (clock.elapsed() < kChurnMs && fault.isEmpty()) {
        // Start new connections, spread over the minute.
        while (int(churners.size()) < kAtOnce && started < kConnections
               && started * kStartWithinMs < (clock.elapsed() + 1000) * kConnections) {
            Churner churner;
            churner.id = ++started;
            QVERIFY2(churner.in.peer.connectTo(port), "cannot connect to the relay");
            churner.stepsLeft = between(1, 8);
            churner.nextStepMs = clock.elapsed() + between(0, 200);
            const int pick = between(0, 99);
            churner.ending = pick < 35 ? Ending::Orderly : pick < 60 ? Ending::HalfClose : pick < 85 ? Ending::Reset : Ending::Abrupt;
            churners.push_back(std::move(churner));
        }

        std::vector<pollfd> polled{{observers[0].peer.fd(), POLLIN, 0}, {observers[1].peer.fd(), POLLIN, 0}};
        for (const Churner &churner : churners)
            polled.push_back({churner.in.peer.fd(), short(POLLIN | (churner.outbox.empty() ? 0 : POLLOUT)), 0});
        ::poll(polled.data(), nfds_t(polled.size()), 5);
        observe(0);
        observe(1);

        const qint64 now = clock.elapsed();
        for (Churner &churner : churners) {
            churner.in.read([&](qint32 x, qint32) { churner.ownEcho += x == churner.id ? 1 : 0; });
            while (!churner.outbox.empty()) {
                const ssize_t n = churner.in.peer.sendSome(churner.outbox.data(), churner.outbox.size());
                if (n <= 0)
                    break;
                churner.outbox.erase(0, std::size_t(n));
            }
            if (!churner.leaving && churner.stepsLeft > 0 && now >= churner.nextStepMs) {
                --churner.stepsLeft;
                churner.nextStepMs = now + between(0, 300);
                if (chance(70)) {
                    const int count = between(1, 40);
                    for (int i = 0; i < count; ++i)
                        churner.outbox += recordOf(churner.id, churner.whole + i).substr(i == 0 ? churner.partial : 0);
                    churner.whole += count;
                    churner.partial = 0;
                    figures.recordsSent += count;
                } else if (churner.partial < kRecordSize - 1) {
                    const std::size_t to = std::min<std::size_t>(churner.partial + std::size_t(between(1, 7)), kRecordSize - 1);
                    churner.outbox += recordOf(churner.id, churner.whole).substr(churner.partial, to - churner.partial);
                    churner.partial = to;
                }
            }
            if (!churner.leaving && churner.stepsLeft == 0 && now >= churner.nextStepMs) {
                churner.leaving = true;
                churner.leavingSinceMs = now;
                if (churner.ending == Ending::Reset) {
                    churner.in.peer.reset();
                    finish(churner);
                } else if (churner.ending == Ending::Abrupt) {
                    finish(churner);
                }
            }
            if (!churner.leaving || !churner.in.peer.isOpen() || !churner.outbox.empty())
                continue;
            if (churner.ending == Ending::Orderly && churner.ownEcho == churner.whole) {
                orderly[std::size_t(churner.id)] = true;
                finish(churner);
            } else if (churner.ending == Ending::HalfClose && churner.partial != kRecordSize) {
                churner.in.peer.shutdownWrite();
                churner.partial = kRecordSize; // marks the half-close as done
            } else if (churner.ending == Ending::HalfClose && churner.in.peer.atEnd()) {
                orderly[std::size_t(churner.id)] = true;
                figures.halfClosedEchoShort += churner.ownEcho == churner.whole ? 0 : 1;
                finish(churner);
            } else if (now - churner.leavingSinceMs > kWaitMs && fault.isEmpty()) {
                fault = QStringLiteral("peer %1 (%2) waited in vain to leave: %3 of %4 own records back")
                            .arg(churner.id)
                            .arg(churner.ending == Ending::Orderly ? "close" : "half-close")
                            .arg(churner.ownEcho)
                            .arg(churner.whole);
            }
        }
        std::erase_if(churners, [](const Churner &churner) { return !churner.in.peer.isOpen(); });
        if (figures.churned == kConnections)
            break;
    }
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QCOMPARE(figures.churned, kConnections);
    const qint64 churnMs = clock.elapsed();

    // Every record of every peer that left in an orderly way reaches both observers.
    const auto allArrived = [&](int i) {
        for (int x = 1; x <= kConnections; ++x) {
            if (orderly[std::size_t(x)] && seen[std::size_t(i)][x] != wholeSent[std::size_t(x)])
                return false;
        }
        return true;
    };
    QElapsedTimer wait;
    wait.start();
    while (!(allArrived(0) && allArrived(1)) && wait.elapsed() < kWaitMs) {
        observe(0);
        observe(1);
        QTest::qWait(10);
    }
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    for (int i = 0; i < 2; ++i) {
        for (int x = 1; x <= kConnections; ++x) {
            const qint32 got = seen[std::size_t(i)][x];
            QVERIFY2(got <= wholeSent[std::size_t(x)], "an observer got a record that was never sent whole");
            if (orderly[std::size_t(x)])
                QVERIFY2(got == wholeSent[std::size_t(x)],
                         qPrintable(QStringLiteral("observer %1 got %2 of %3 records of peer %4, which left in order")
                                        .arg(i).arg(got).arg(wholeSent[std::size_t(x)]).arg(x)));
        }
        QVERIFY(!observers[i].peer.atEnd() && observers[i].peer.readError() == 0);
    }
    QVERIFY2(streams[0] == streams[1], "the two observers got different streams");

    // The relay gives back what the churn took.
    wait.restart();
    while (openDescriptors(pid) != descriptorsAtStart && wait.elapsed() < kWaitMs)
        QTest::qWait(50);
    const int descriptorsAtEnd = openDescriptors(pid);
    const qint64 residentAtEndKiB = statusKiB(pid, "VmRSS:");
    const qint64 peakKiB = statusKiB(pid, "VmHWM:");

    qInfo("churned %d connections in %.1f s: %d closed once their records came back, %d half-closed, %d reset, "
          "%d closed abruptly",
          figures.churned, churnMs / 1000.0, figures.endings[Ending::Orderly], figures.endings[Ending::HalfClose],
          figures.endings[Ending::Reset], figures.endings[Ending::Abrupt]);
    qInfo("records sent %lld, records checked by the two observers %lld; half-closed peers whose echo was cut short: %d",
          figures.recordsSent, figures.recordsChecked, figures.halfClosedEchoShort);
    qInfo("relay: resident memory %lld KiB at the start, %lld KiB at the end, peak %lld KiB; descriptors %d at the "
          "start, %d at the end",
          residentAtStartKiB, residentAtEndKiB, peakKiB, descriptorsAtStart, descriptorsAtEnd);

    QCOMPARE(descriptorsAtEnd, descriptorsAtStart);
    QVERIFY2(residentAtEndKiB - residentAtStartKiB < kResidentSlackKiB,
             qPrintable(QStringLiteral("the relay kept %1 KiB").arg(residentAtEndKiB - residentAtStartKiB)));
    QCOMPARE(figures.halfClosedEchoShort, 0);

    for (Reader &observer : observers)
        observer.peer.close();
    ::kill(pid_t(pid), SIGTERM);
    QVERIFY(relay.waitForFinished(5000));
    QCOMPARE(relay.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestSoak)
#include "tst_soak.moc"
