// The room under a flood: every kind of reader and sender at once, against a relay on its
// own event loop. The peers run on a thread of their own with plain sockets, so that a
// slow or stopped reader is slow or stopped for real, not for want of the relay's turn.

#include "tests/support/loopback.h"

#include "net/serversocket.h"

#include <QtTest>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <poll.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class Role { FastReader, PacedReader, StoppingReader, EchoFlooder, MuteFlooder, Person, CrowdReader };

struct Outcome
{
    // Every record relayed, in the room's one order (the same list for all who got all).
    quint64 records = 0;
    quint64 orderHash = 0;
    bool inOrder = true;
    // The relay closed the connection.
    bool cut = false;
    quint64 sent = 0;
};

// One peer of the scenario: what it does and what it saw.
struct Actor
{
    Role role = Role::FastReader;
    int fd = -1;
    quint32 id = 0;
    Outcome outcome;
    std::map<quint32, quint32> nextSequence;
    char partial[kRecordSize]{};
    std::size_t partialSize = 0;
    bool reading = true;
    quint64 readBudget = 0; // for a paced reader
    quint32 sequence = 0;   // for a sender
    std::vector<char> pending;
    std::size_t pendingOffset = 0;
};

constexpr auto kFlood = 3000ms;
// The flood goes on past kFlood until the fast reader has this much, so that a reader
// that stopped is surely far enough behind to be cut (4 MiB, and what the system holds
// for it) however slowly the machine relays (a crowd, a sanitizer); but no longer than
// kLongestFlood.
constexpr quint64 kFloodVolume = quint64(6) << 20;
constexpr auto kLongestFlood = 60s;
constexpr auto kStopAfter = 300ms;
constexpr auto kSettle = 20s;
constexpr auto kPersonInterval = 10ms;
constexpr std::size_t kPersonRecords = 1000;
constexpr quint64 kPacedRate = quint64(3) << 20; // bytes per second
constexpr std::size_t kChunk = std::size_t(64) << 10;
constexpr std::size_t kReadsPerTurn = 4;
constexpr int kSmallBuffer = 64 << 10;

quint64 mix(quint64 hash, quint64 value)
{
    hash ^= value + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2);
    return hash * 0xFF51AFD7ED558CCDull;
}

const char *nameOf(Role role)
{
    switch (role) {
    case Role::FastReader: return "fast reader";
    case Role::PacedReader: return "reader at 3 MiB/s";
    case Role::StoppingReader: return "reader that stops";
    case Role::EchoFlooder: return "flooder that reads its echo";
    case Role::MuteFlooder: return "flooder that never reads";
    case Role::Person: return "person drawing";
    case Role::CrowdReader: return "one of a crowd of readers";
    }
    return "?";
}

// Drives every actor until the flood is over and the readers have settled.
class Scenario
{
public:
    explicit Scenario(quint16 port)
        : m_port(port)
    {
    }

    std::vector<Actor> actors;
    std::vector<std::chrono::microseconds> personDelays;
    // When each of the person's records went out, in nanoseconds since the start; read
    // by the fast reader's thread.
    std::array<std::atomic<qint64>, kPersonRecords> personSent{};
    std::atomic<bool> done{false};

    bool connectAll()
    {
        quint32 id = 1;
        for (Actor &actor : actors) {
            actor.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in to = loopback::address(m_port);
            if (actor.fd < 0 || ::connect(actor.fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0)
                return false;
            const int one = 1;
            ::setsockopt(actor.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Buffers that a stopped reader fills soon, so that the relay sees it stop.
            if (actor.role == Role::StoppingReader || actor.role == Role::MuteFlooder)
                ::setsockopt(actor.fd, SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
            ::fcntl(actor.fd, F_SETFL, ::fcntl(actor.fd, F_GETFL) | O_NONBLOCK);
            actor.id = id++;
        }
        return true;
    }

    void run()
    {
        std::vector<char> buffer(kChunk);
            const Clock::time_point start = Clock::now();
        Clock::time_point nextPerson = start;
        Clock::time_point lastPace = start;
        Clock::time_point quietSince = start;
        m_start = start;
        std::thread fastReader([this] { readFast(actors[0]); });
        while (Clock::now() - start < kLongestFlood + kSettle) {
            const Clock::time_point now = Clock::now();
            const bool flooding = now - start < kFlood
                || (now - start < kLongestFlood && m_fastBytes.load() < kFloodVolume);
            bool progress = false;
            const double paced = std::chrono::duration<double>(now - lastPace).count() * double(kPacedRate);
            lastPace = now;
            for (Actor &actor : actors) {
                if (actor.fd < 0)
                    continue;
                // Sending.
                if (flooding && (actor.role == Role::EchoFlooder || actor.role == Role::MuteFlooder)) {
                    if (actor.pendingOffset == actor.pending.size()) {
                        actor.pending.resize(kChunk);
                        actor.pendingOffset = 0;
                        for (std::size_t i = 0; i < kChunk / kRecordSize; ++i)
                            put(actor.pending.data() + i * kRecordSize, actor.id, actor.sequence++);
                        actor.outcome.sent += kChunk / kRecordSize;
                    }
                    const ssize_t n = ::send(actor.fd, actor.pending.data() + actor.pendingOffset,
                                             actor.pending.size() - actor.pendingOffset, MSG_NOSIGNAL);
                    if (n > 0)
                        actor.pendingOffset += std::size_t(n);
                    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                        actor.outcome.cut = true;
                }
                if (flooding && actor.role == Role::Person && now >= nextPerson && actor.sequence < kPersonRecords) {
                    char record[kRecordSize];
                    put(record, actor.id, actor.sequence);
                    personSent[actor.sequence++] = (now - start).count();
                    sendRest(actor, record, kRecordSize);
                    ++actor.outcome.sent;
                    nextPerson += kPersonInterval;
                }
                // Reading.
                if (actor.role == Role::MuteFlooder || actor.role == Role::FastReader)
                    continue;
                if (actor.role == Role::StoppingReader)
                    actor.reading = now - start < kStopAfter || !flooding;
                if (!actor.reading)
                    continue;
                // A few chunks a turn, so that no reader keeps the others from their turn.
                std::size_t want = kReadsPerTurn * kChunk;
                if (actor.role == Role::PacedReader) {
                    actor.readBudget = std::min<quint64>(actor.readBudget + quint64(paced), kPacedRate / 10);
                    want = std::size_t(actor.readBudget);
                }
                while (want > 0) {
                    const ssize_t n = ::recv(actor.fd, buffer.data(), std::min(want, kChunk), 0);
                    if (n > 0) {
                        progress = true;
                        consume(actor, buffer.data(), std::size_t(n));
                        want -= std::size_t(n);
                        if (actor.role == Role::PacedReader)
                            actor.readBudget -= quint64(n);
                        continue;
                    }
                    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                        actor.outcome.cut = true;
                        ::close(actor.fd);
                        actor.fd = -1;
                    }
                    break;
                }
            }
            if (progress || flooding || m_fastProgress.exchange(false))
                quietSince = now;
            else if (now - quietSince > 500ms)
                break;
            // The relay needs its share of the machine too.
            std::this_thread::sleep_for(flooding && progress ? 50us : 1ms);
        }
        m_stop = true;
        fastReader.join();
        // A flooder's last chunk went out in part: only its whole records count as sent.
        for (Actor &actor : actors)
            actor.outcome.sent -= (actor.pending.size() - actor.pendingOffset + kRecordSize - 1) / kRecordSize;
        for (Actor &actor : actors) {
            if (actor.role != Role::MuteFlooder || actor.fd < 0)
                continue;
            // A flooder that never read learns of its cut only when it looks.
            for (int i = 0; i < 10000; ++i) {
                const ssize_t n = ::recv(actor.fd, buffer.data(), buffer.size(), 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    actor.outcome.cut = true;
                    break;
                }
                if (n < 0)
                    break;
            }
        }
        for (Actor &actor : actors) {
            if (actor.fd >= 0)
                ::close(actor.fd);
        }
        done = true;
    }

private:
    static void put(char *record, quint32 id, quint32 sequence)
    {
        const RecordBytes bytes = encodeRecord({qint32(id), qint32(sequence)});
        std::memcpy(record, bytes.data(), kRecordSize);
    }

    // Finishes a record the system took only part of; a person's record always goes whole.
    static void sendRest(Actor &actor, const char *data, std::size_t size)
    {
        for (int i = 0; size > 0 && i < 100000; ++i) {
            const ssize_t n = ::send(actor.fd, data, size, MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                size -= std::size_t(n);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                actor.outcome.cut = true;
                return;
            } else {
                std::this_thread::sleep_for(50us);
            }
        }
    }

    // The fast reader reads on a thread of its own, as fast as the system delivers.
    void readFast(Actor &actor)
    {
        const timeval wait{0, 20000};
        ::setsockopt(actor.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::fcntl(actor.fd, F_SETFL, ::fcntl(actor.fd, F_GETFL) & ~O_NONBLOCK);
        std::vector<char> buffer(std::size_t(1) << 20);
        const quint32 person = personId();
        while (!m_stop) {
            const ssize_t n = ::recv(actor.fd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                m_fastProgress = true;
                m_fastBytes += quint64(n);
                const qint64 now = (Clock::now() - m_start).count();
                consume(actor, buffer.data(), std::size_t(n), [&](const TDrawPoint &point) {
                    if (quint32(point.X) == person && quint32(point.Y) < kPersonRecords)
                        personDelays.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                            Clock::duration(now - personSent[quint32(point.Y)].load())));
                });
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                actor.outcome.cut = true;
                return;
            }
        }
    }

    template<typename Seen = void (*)(const TDrawPoint &)>
    static void consume(Actor &actor, const char *data, std::size_t size, Seen seen = [](const TDrawPoint &) {})
    {
        while (size > 0) {
            const std::size_t take = std::min(size, kRecordSize - actor.partialSize);
            std::memcpy(actor.partial + actor.partialSize, data, take);
            actor.partialSize += take;
            data += take;
            size -= take;
            if (actor.partialSize < kRecordSize)
                return;
            actor.partialSize = 0;
            const TDrawPoint point = decodeRecord(actor.partial);
            quint32 &next = actor.nextSequence[quint32(point.X)];
            if (quint32(point.Y) != next)
                actor.outcome.inOrder = false;
            next = quint32(point.Y) + 1;
            ++actor.outcome.records;
            actor.outcome.orderHash = mix(actor.outcome.orderHash, (quint64(quint32(point.X)) << 32) | quint32(point.Y));
            seen(point);
        }
    }

    quint32 personId() const
    {
        for (const Actor &actor : actors) {
            if (actor.role == Role::Person)
                return actor.id;
        }
        return 0;
    }

    quint16 m_port;
    Clock::time_point m_start;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_fastProgress{false};
    std::atomic<quint64> m_fastBytes{0};
};

} // namespace

class TestRoom : public QObject
{
    Q_OBJECT
private slots:
    void floodedRoom_data();
    void floodedRoom();
};

// Each kind of peer at once in one room, each with its expected outcome: whoever keeps
// reading gets every record in the one order, whoever stops is cut, and a person's record
// is not queued behind the flood.
void TestRoom::floodedRoom_data()
{
    QTest::addColumn<int>("unsentLimit");
    QTest::addColumn<bool>("resetOnCut");
    QTest::addColumn<int>("crowd");
    QTest::newRow("as a window's relay") << 0 << false << 0;
    // The room judges progress by what the system holds, and with little held for each
    // peer it must still cut only those that stop.
    QTest::newRow("as sketchpad-relay: little unsent in the system, cuts reset") << 16384 << true << 0;
    // Enough readers that a room with send threads spreads its sends: the same outcomes.
    QTest::newRow("in a crowd whose sends are spread") << 16384 << true << int(Room::kSpreadFrom + 16);
}

void TestRoom::floodedRoom()
{
    QFETCH(int, unsentLimit);
    QFETCH(bool, resetOnCut);
    QFETCH(int, crowd);
    TServerSocket server;
    // A crowd's sends are spread over threads, as sketchpad-relay --send-threads does.
    if (crowd > 0)
        server.room().setSendThreads(2);
    server.setUnsentLimit(unsentLimit);
    server.setResetOnCut(resetOnCut);
    server.setListenAddress(INADDR_LOOPBACK);
    server.setPort(0);
    // A crowd connects before the relay's first turn, as to sketchpad-relay.
    server.setBacklog(SOMAXCONN);
    QStringList errors;
    connect(&server, &TServerSocket::error, this, [&](const QString &message) { errors << message; });
    server.setActive(true);

    Scenario scenario(server.localPort());
    for (Role role : {Role::FastReader, Role::PacedReader, Role::StoppingReader, Role::EchoFlooder, Role::MuteFlooder,
                      Role::Person})
        scenario.actors.emplace_back().role = role;
    for (int i = 0; i < crowd; ++i)
        scenario.actors.emplace_back().role = Role::CrowdReader;
    QVERIFY(scenario.connectAll());
    QVERIFY(loopback::pumpUntil([&] { return server.ActiveConnections() == int(scenario.actors.size()); }));
    // The relay's own buffer in front of a reader that stops fills soon too, so that the
    // flood need not run long before the relay sees it fall behind.
    for (const Actor &actor : scenario.actors) {
        if (actor.role != Role::StoppingReader && actor.role != Role::MuteFlooder)
            continue;
        for (int i = 0; i < server.ActiveConnections(); ++i) {
            if (loopback::portOf(server.Connections(i)->fd(), true) == loopback::portOf(actor.fd, false))
                loopback::setSendBuffer(server.Connections(i)->fd(), kSmallBuffer);
        }
    }

    std::thread peers([&] { scenario.run(); });
    QElapsedTimer timer;
    timer.start();
    while (!scenario.done && timer.elapsed() < std::chrono::milliseconds(kLongestFlood + kSettle + 10s).count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    peers.join();
    QVERIFY(scenario.done);

    const Outcome &fast = scenario.actors[0].outcome;
    QVERIFY2(fast.records > 100000, qPrintable(QStringLiteral("only %1 records relayed").arg(fast.records)));
    for (const Actor &actor : scenario.actors) {
        const Outcome &outcome = actor.outcome;
        const bool mustBeCut = actor.role == Role::StoppingReader || actor.role == Role::MuteFlooder;
        const QString what = QStringLiteral("%1: %2 records, cut %3").arg(nameOf(actor.role)).arg(outcome.records).arg(outcome.cut);
        if (actor.role != Role::CrowdReader)
            qInfo("%s", qPrintable(what));
        QVERIFY2(outcome.cut == mustBeCut, qPrintable(what));
        QVERIFY2(outcome.inOrder, qPrintable(what));
        if (!mustBeCut) {
            QVERIFY2(outcome.records == fast.records && outcome.orderHash == fast.orderHash, qPrintable(what));
        }
    }
    // Everything the echoing flooder and the person sent was relayed.
    const quint32 echoId = scenario.actors[3].id;
    const quint32 personId = scenario.actors[5].id;
    QCOMPARE(quint64(scenario.actors[0].nextSequence[echoId]), scenario.actors[3].outcome.sent);
    QCOMPARE(quint64(scenario.actors[0].nextSequence[personId]), scenario.actors[5].outcome.sent);

    // A person's record waits behind a bounded amount of the flood, not behind all of it.
    auto delays = scenario.personDelays;
    QVERIFY(!delays.empty());
    std::sort(delays.begin(), delays.end());
    const auto worst = delays.back();
    const auto median = delays[delays.size() / 2];
    qInfo("person's record to the fast reader: median %lld us, worst %lld us, %zu records",
          qlonglong(median.count()), qlonglong(worst.count()), delays.size());
    QVERIFY2(worst < std::chrono::duration_cast<std::chrono::microseconds>(kFlood / 4),
             qPrintable(QStringLiteral("a person's record waited %1 ms").arg(worst.count() / 1000)));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

QTEST_GUILESS_MAIN(TestRoom)
#include "tst_room.moc"
