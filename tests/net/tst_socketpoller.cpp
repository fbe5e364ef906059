// The poller's own account of what each descriptor is watched for, held against the
// kernel's: a socket is added once, modified only when its interest changes, and a
// descriptor number that comes back for a new socket after a close is added afresh. Its
// passes hand each event to the descriptor's latest handler, never to one forgotten,
// and the room's input poll only to those that read for a room; either opens a batch on
// each room its readers publish in, so a room's member gets a pass's records in one
// write. Rooms are served in turn: a pass reads each room its share at most, the
// others' records going first, and the rest in the passes after, by itself; a room that
// used its share is served after the others in the next pass, and one whose readers
// catch up looks for the others' input as it writes. The one transport
// reads what its peer's end means by one rule: a close is read to its end, a peer gone
// takes no more and is no failure, a reset is.

#include "net/drawpoint.h"
#include "net/flowcontrol.h"
#include "net/room.h"
#include "net/socketpoller.h"
#include "net/streamlink.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

class TestSocketPoller : public QObject
{
    Q_OBJECT
private slots:
    void kernelSetFollowsTheOwner_data();
    void kernelSetFollowsTheOwner();
    void eventsReachTheLatestHandler();
    void forgottenInAPassHearsNothing();
    void inputPollSkipsTheOthers();
    void aPassBatchesEachRoomItTouches_data();
    void aPassBatchesEachRoomItTouches();
    void roomsAreServedInTurn_data();
    void roomsAreServedInTurn();
    void catchingUpTakesTheShareToo();
    void sharesLapseWhenARoomIsAlone();
    void aRoomThatUsedItsShareGoesLast();
    void catchingUpLooksForTheOthers();
    void aFloodLeftOverGoesOnByItself();
    void linkReadsThePeersEnd_data();
    void linkReadsThePeersEnd();
};

namespace {

// Descriptors that are epoll sets.
std::set<int> epollSets()
{
    std::set<int> sets;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &name : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        char target[64] = {};
        const QByteArray path = fds.filePath(name).toLocal8Bit();
        if (::readlink(path.constData(), target, sizeof target - 1) > 0 && std::strstr(target, "[eventpoll]"))
            sets.insert(name.toInt());
    }
    return sets;
}

// What the kernel holds in the set epollFd, descriptor by descriptor: "r", "w", "rw" or
// "-" (errors and hang-ups only).
std::map<int, QString> kernelSet(int epollFd)
{
    QFile info(QStringLiteral("/proc/self/fdinfo/%1").arg(epollFd));
    if (!info.open(QIODevice::ReadOnly))
        return {};
    static const QRegularExpression line(QStringLiteral("tfd:\\s*(\\d+)\\s+events:\\s*([0-9a-f]+)\\s+data:\\s*([0-9a-f]+)"));
    std::map<int, QString> set;
    for (auto match = line.globalMatch(QString::fromLatin1(info.readAll())); match.hasNext();) {
        const QRegularExpressionMatch m = match.next();
        const quint32 events = m.captured(2).toUInt(nullptr, 16);
        QString interest;
        if (events & EPOLLIN)
            interest += 'r';
        if (events & EPOLLOUT)
            interest += 'w';
        if (interest.isEmpty())
            interest = QStringLiteral("-");
        set[m.captured(1).toInt()] = interest;
    }
    return set;
}

// Notes what it is handed.
struct Listener : SocketPoller::Handler
{
    void pollEvents(quint32 events) override
    {
        ++heard;
        last = events;
        if (onEvent)
            onEvent();
    }
    Room *inputRoom() const override { return room; }

    int heard = 0;
    quint32 last = 0;
    Room *room = nullptr;
    std::function<void()> onEvent;
};

// A room's member that counts the writes it is given.
struct CountingMember : RoomMember
{
    std::size_t write(const char *, std::size_t size) override
    {
        ++writes;
        bytes += size;
        return size;
    }
    void waitWritable(bool) override {}
    void resumeInput() override {}
    void dismiss() override {}

    int writes = 0;
    std::size_t bytes = 0;
};

// Reads for a room as a TCP peer does: what the room allows, one read an event, published
// as its member's.
struct ShareReader : SocketPoller::Handler
{
    void pollEvents(quint32 events) override
    {
        if (onEvent)
            onEvent();
        if (!(events & EPOLLIN))
            return;
        const std::size_t allowance = room->inputAllowance(member);
        allowances.push_back(allowance);
        std::vector<char> buffer(std::min(allowance - allowance % kRecordSize, kReadBudget));
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0)
            room->publish(buffer.data(), std::size_t(n), &member);
    }
    Room *inputRoom() const override { return room; }

    Room *room = nullptr;
    int fd = -1;
    CountingMember member;
    std::vector<std::size_t> allowances;
    std::function<void()> onEvent;
};

// A member whose peer takes everything unless it is full; its handler, woken for
// writing, tells the room it can take more, as a TCP peer's does.
struct CatchingUp : RoomMember, SocketPoller::Handler
{
    std::size_t write(const char *, std::size_t size) override
    {
        if (full)
            return 0;
        bytes += size;
        if (onWrite)
            onWrite();
        return size;
    }
    void waitWritable(bool) override {}
    void resumeInput() override {}
    void dismiss() override {}
    void pollEvents(quint32 events) override
    {
        if (events & EPOLLOUT)
            room->writable(*this);
    }
    Room *inputRoom() const override { return room; }

    Room *room = nullptr;
    bool full = true;
    std::size_t bytes = 0;
    std::function<void()> onWrite;
};

// The readers join room while full, and backlog bytes are published: each has them all
// waiting, to be written once the poller says it is writable.
template<std::size_t N>
void joinFull(Room &room, std::array<CatchingUp, N> &readers, std::size_t backlog)
{
    for (CatchingUp &reader : readers) {
        reader.room = &room;
        room.join(reader);
    }
    const std::vector<char> bytes(backlog, 0);
    room.publish(bytes.data(), bytes.size());
}

// A socket pair whose ends close with it.
struct Pair
{
    Pair() { QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends.data()) == 0); }
    ~Pair()
    {
        for (int fd : ends) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    std::array<int, 2> ends{-1, -1};
};

// Two ends of a loopback TCP connection, the first non-blocking.
std::array<int, 2> tcpPair()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(peer, reinterpret_cast<sockaddr *>(&address), sizeof address);
    const int ours = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ::close(listener);
    return {ours, peer};
}

} // namespace

void TestSocketPoller::kernelSetFollowsTheOwner_data()
{
    // Steps on two sockets a and b: "watch a rw 1" (interest r, w, rw or -, then the
    // handler), "forget a", "reopen a" (close a and open a socket that takes its number).
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("expected");
    QTest::newRow("first watch adds") << QStringList{"watch a r 0"} << "a:r";
    QTest::newRow("the same again") << QStringList{"watch a r 0", "watch a r 0"} << "a:r";
    QTest::newRow("a new interest modifies") << QStringList{"watch a r 0", "watch a rw 0"} << "a:rw";
    QTest::newRow("back to reading only") << QStringList{"watch a rw 0", "watch a r 0", "watch a r 0"} << "a:r";
    QTest::newRow("a new handler is the poller's own") << QStringList{"watch a r 0", "watch a r 1"} << "a:r";
    QTest::newRow("nothing asked stays in the set") << QStringList{"watch a rw 0", "watch a - 0"} << "a:-";
    QTest::newRow("forget leaves the set") << QStringList{"watch a r 0", "watch b w 1", "forget a"} << "b:w";
    QTest::newRow("forget of one never watched") << QStringList{"forget b", "watch a r 0"} << "a:r";
    QTest::newRow("forget twice") << QStringList{"watch a r 0", "forget a", "forget a"} << "";
    QTest::newRow("watched again after forget") << QStringList{"watch a r 0", "forget a", "watch a w 2"} << "a:w";
    QTest::newRow("a number reused after close is added")
        << QStringList{"watch a rw 0", "forget a", "reopen a", "watch a r 1"} << "a:r";
}

void TestSocketPoller::kernelSetFollowsTheOwner()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, expected);

    const std::set<int> before = epollSets();
    SocketPoller poller;
    std::set<int> after = epollSets();
    for (int fd : before)
        after.erase(fd);
    QCOMPARE(after.size(), std::size_t(1));
    const int epollFd = *after.begin();

    std::array<int, 2> pair{};
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair.data()), 0);
    std::map<QChar, int> sockets{{'a', pair[0]}, {'b', pair[1]}};
    std::array<Listener, 3> handlers;
    for (const QString &step : steps) {
        const QStringList word = step.split(' ');
        const int fd = sockets.at(word[1][0]);
        if (word[0] == QLatin1String("watch"))
            poller.watch(fd, &handlers[std::size_t(word[3].toInt())], word[2].contains('r'), word[2].contains('w'));
        else if (word[0] == QLatin1String("forget"))
            poller.forget(fd);
        else {
            ::close(fd);
            const int reopened = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            QCOMPARE(reopened, fd);
        }
    }

    QStringList held;
    for (const auto &[fd, interest] : kernelSet(epollFd)) {
        for (const auto &[name, socket] : sockets) {
            if (socket == fd)
                held << QString(name) + ':' + interest;
        }
    }
    QCOMPARE(held.join(' '), expected);
    for (const auto &[name, socket] : sockets)
        ::close(socket);
}

void TestSocketPoller::eventsReachTheLatestHandler()
{
    SocketPoller poller;
    Pair pair;
    Listener first;
    Listener second;
    poller.watch(pair.ends[0], &first, true, false);
    poller.watch(pair.ends[0], &second, true, false);
    QCOMPARE(::write(pair.ends[1], "x", 1), ssize_t(1));
    poller.dispatch();
    QCOMPARE(first.heard, 0);
    QCOMPARE(second.heard, 1);
    QVERIFY(second.last & EPOLLIN);
    QCOMPARE(poller.wakeUps(), quint64(1));
}

void TestSocketPoller::forgottenInAPassHearsNothing()
{
    // Both are ready in one pass; whichever is handed its event first forgets the other,
    // and closes it, and a new socket takes its number and is watched.
    SocketPoller poller;
    Pair a;
    Pair b;
    Listener onA;
    Listener onB;
    Listener newcomer;
    int reopened = -1;
    const auto forgetTheOther = [&](Pair &other) {
        return [&poller, &other, &reopened, &newcomer] {
            if (reopened >= 0)
                return;
            poller.forget(other.ends[0]);
            ::close(other.ends[0]);
            reopened = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            QCOMPARE(reopened, other.ends[0]);
            other.ends[0] = reopened;
            poller.watch(reopened, &newcomer, true, false);
        };
    };
    onA.onEvent = forgetTheOther(b);
    onB.onEvent = forgetTheOther(a);
    poller.watch(a.ends[0], &onA, true, false);
    poller.watch(b.ends[0], &onB, true, false);
    QCOMPARE(::write(a.ends[1], "x", 1), ssize_t(1));
    QCOMPARE(::write(b.ends[1], "x", 1), ssize_t(1));
    poller.dispatch();
    QCOMPARE(onA.heard + onB.heard, 1);
    QCOMPARE(newcomer.heard, 0);
}

void TestSocketPoller::inputPollSkipsTheOthers()
{
    SocketPoller poller;
    Pair participant;
    Pair listener;
    Room room;
    Listener reader;
    reader.room = &room;
    Listener other;
    poller.watch(participant.ends[0], &reader, true, false);
    poller.watch(listener.ends[0], &other, true, false);
    QCOMPARE(::write(participant.ends[1], "x", 1), ssize_t(1));
    QCOMPARE(::write(listener.ends[1], "x", 1), ssize_t(1));
    poller.takeInput();
    QCOMPARE(reader.heard, 1);
    QCOMPARE(other.heard, 0);
    QCOMPARE(poller.wakeUps(), quint64(0));
    // What the input poll left is reported in the next pass.
    poller.dispatch();
    QCOMPARE(other.heard, 1);
}

void TestSocketPoller::aPassBatchesEachRoomItTouches_data()
{
    QTest::addColumn<bool>("inputPoll");
    QTest::newRow("pass") << false;
    QTest::newRow("a room's input poll") << true;
}

void TestSocketPoller::aPassBatchesEachRoomItTouches()
{
    // Readers in two rooms each publish two records as they are handed their events:
    // each room's member gets both in one write, at the end of the pass.
    QFETCH(bool, inputPoll);
    SocketPoller poller;
    std::array<Room, 2> rooms;
    std::array<CountingMember, 2> members;
    std::array<Pair, 2> peers;
    std::array<Listener, 2> readers;
    const RecordBytes record = encodeRecord(TDrawPoint{3, 4});
    for (std::size_t i = 0; i < rooms.size(); ++i) {
        rooms[i].join(members[i]);
        readers[i].room = &rooms[i];
        readers[i].onEvent = [&room = rooms[i], &record] {
            room.publish(record.data(), record.size());
            room.publish(record.data(), record.size());
        };
        poller.watch(peers[i].ends[0], &readers[i], true, false);
        QCOMPARE(::write(peers[i].ends[1], "x", 1), ssize_t(1));
    }
    if (inputPoll)
        poller.takeInput();
    else
        poller.dispatch();
    for (std::size_t i = 0; i < rooms.size(); ++i) {
        QCOMPARE(readers[i].heard, 1);
        QCOMPARE(members[i].writes, 1);
        QCOMPARE(members[i].bytes, 2 * record.size());
    }
    for (std::size_t i = 0; i < rooms.size(); ++i)
        rooms[i].leave(members[i]);
}

// Two rooms on one poller: A flooded, its senders with waiting bytes each (more than its
// share, as a rule), to readers; B one person who draws and one who watches.
struct FloodAndPerson
{
    FloodAndPerson(int readerCount, std::size_t waiting, int senderCount = 4)
        : readers(std::size_t(readerCount))
        , flooders(std::size_t(senderCount))
        , floods(std::size_t(senderCount))
    {
        for (CountingMember &reader : readers)
            flooded.join(reader);
        const std::vector<char> bytes(waiting, 0);
        for (std::size_t i = 0; i < flooders.size(); ++i) {
            flooders[i].room = &flooded;
            flooders[i].fd = floods[i].ends[0];
            flooded.join(flooders[i].member);
            poller.watch(floods[i].ends[0], &flooders[i], true, false);
            if (waiting > 0)
                QCOMPARE(::write(floods[i].ends[1], bytes.data(), bytes.size()), ssize_t(waiting));
        }
        drawer.room = &quiet;
        drawer.fd = drawn.ends[0];
        quiet.join(drawer.member);
        quiet.join(viewer);
        poller.watch(drawn.ends[0], &drawer, true, false);
    }
    ~FloodAndPerson()
    {
        for (CountingMember &reader : readers)
            flooded.leave(reader);
        for (ShareReader &flooder : flooders)
            flooded.leave(flooder.member);
        quiet.leave(drawer.member);
        quiet.leave(viewer);
    }
    void draw()
    {
        const RecordBytes record = encodeRecord(TDrawPoint{5, 6});
        QCOMPARE(::write(drawn.ends[1], record.data(), record.size()), ssize_t(record.size()));
        drawnBytes += record.size();
    }

    SocketPoller poller;
    Room flooded;
    Room quiet;
    std::vector<CountingMember> readers;
    std::vector<ShareReader> flooders;
    std::vector<Pair> floods;
    ShareReader drawer;
    Pair drawn;
    CountingMember viewer;
    std::size_t drawnBytes = 0;
};

void TestSocketPoller::roomsAreServedInTurn_data()
{
    // Room A: members, of which senders have each waiting bytes when the passes start;
    // with the input poll, a delivery pass of A's looks for input after each pass too.
    // Room B: one person who drew one record.
    QTest::addColumn<int>("members");
    QTest::addColumn<int>("senders");
    QTest::addColumn<int>("waiting");
    QTest::addColumn<bool>("inputPoll");
    // Whether B's person drew: without it room A is alone on the loop, and unbounded.
    QTest::addColumn<bool>("quietDraws");
    QTest::newRow("a flood of 4 to 64: a share of 16 KiB a pass, B's record in the first")
        << 64 << 4 << 32768 << false << true;
    QTest::newRow("the input polls within a pass take from its share") << 64 << 4 << 32768 << true << true;
    QTest::newRow("32 members: 32 KiB a pass") << 32 << 4 << 32768 << false << true;
    QTest::newRow("ten thousand: the least share, 2,048 records") << 10000 << 2 << 40960 << false << true;
    QTest::newRow("a room of 4 reads all it has in one pass") << 4 << 4 << 32768 << false << true;
    QTest::newRow("room A alone on the loop reads all it has in one pass") << 64 << 4 << 32768 << false << false;
}

void TestSocketPoller::roomsAreServedInTurn()
{
    QFETCH(int, members);
    QFETCH(int, senders);
    QFETCH(int, waiting);
    QFETCH(bool, inputPoll);
    QFETCH(bool, quietDraws);
    FloodAndPerson rooms(members - senders, std::size_t(waiting), senders);
    const RecordBytes record = encodeRecord(TDrawPoint{5, 6});
    if (quietDraws)
        rooms.draw();

    const quint64 share = quietDraws ? TurnShare::shareFor(std::size_t(members)) : kReadBudget;
    const quint64 all = quint64(senders) * quint64(waiting);
    quint64 expected = 0;
    for (int pass = 1; expected < all; ++pass) {
        QVERIFY2(pass <= 1000, "the flood never drained");
        rooms.poller.dispatch();
        if (inputPoll)
            rooms.poller.takeInput();
        expected = std::min(all, expected + share);
        // The room took its share, and its members each got it in one write.
        QCOMPARE(rooms.flooded.counters().bytesIn, expected);
        QCOMPARE(rooms.readers.empty() ? rooms.flooders[0].member.writes : rooms.readers[0].writes, pass);
        // B's record went in the first pass, whatever A had waiting.
        QCOMPARE(rooms.viewer.bytes, quietDraws ? record.size() : 0);
    }
    // The share bounds what a sender is allowed, and never holds one.
    for (const ShareReader &flooder : rooms.flooders) {
        for (std::size_t allowance : flooder.allowances)
            QVERIFY(allowance >= kRecordSize && allowance <= std::max<std::size_t>(share, kRecordSize));
    }
}

void TestSocketPoller::catchingUpTakesTheShareToo()
{
    // Three readers that were full each have 3/4 of a turn's work waiting: one turn writes
    // two of them (the second overshoots), the third waits for the next turn.
    constexpr std::size_t kBacklog = TurnShare::kTurnWork / 4 * 3;
    SocketPoller poller;
    Room room;
    std::array<CatchingUp, 3> readers;
    std::array<Pair, 3> sockets;
    joinFull(room, readers, kBacklog);
    for (std::size_t i = 0; i < readers.size(); ++i) {
        QCOMPARE(room.backlog(readers[i]), quint64(kBacklog));
        readers[i].full = false;
        // Its end of an idle pair: always writable.
        poller.watch(sockets[i].ends[0], &readers[i], false, true);
    }
    // A person draws in another room meanwhile: the rooms contend for the loop.
    Room other;
    ShareReader drawer;
    Pair drawn;
    drawer.room = &other;
    drawer.fd = drawn.ends[0];
    other.join(drawer.member);
    poller.watch(drawn.ends[0], &drawer, true, false);
    const RecordBytes record = encodeRecord(TDrawPoint{5, 6});
    QCOMPARE(::write(drawn.ends[1], record.data(), record.size()), ssize_t(record.size()));
    const auto caughtUp = [&] {
        return std::count_if(readers.begin(), readers.end(), [&](const CatchingUp &r) { return r.bytes == kBacklog; });
    };
    poller.dispatch();
    QCOMPARE(caughtUp(), 2);
    poller.takeInput();
    QCOMPARE(caughtUp(), 2);
    poller.dispatch();
    QCOMPARE(caughtUp(), 3);
    QCOMPARE(drawer.member.bytes, record.size());
    for (CatchingUp &reader : readers)
        room.leave(reader);
    other.leave(drawer.member);
}

void TestSocketPoller::sharesLapseWhenARoomIsAlone()
{
    // Two rooms had input in one pass; kSharedTurns passes later, with room B quiet since,
    // room A reads a whole read's worth again in one pass.
    SocketPoller poller;
    std::array<Room, 2> rooms;
    std::array<ShareReader, 2> senders;
    std::array<Pair, 2> pairs;
    std::vector<CountingMember> readers(64);
    for (CountingMember &reader : readers)
        rooms[0].join(reader);
    const std::vector<char> bytes(std::size_t(64) << 10, 0);
    for (std::size_t i = 0; i < 2; ++i) {
        senders[i].room = &rooms[i];
        senders[i].fd = pairs[i].ends[0];
        rooms[i].join(senders[i].member);
        poller.watch(pairs[i].ends[0], &senders[i], true, false);
        QCOMPARE(::write(pairs[i].ends[1], bytes.data(), kRecordSize), ssize_t(kRecordSize));
    }
    poller.dispatch();
    // Within the shared passes a flood of A's is read a share at a time.
    QCOMPARE(::write(pairs[0].ends[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    poller.dispatch();
    const std::size_t share = TurnShare::shareFor(readers.size() + 1);
    QCOMPARE(rooms[0].counters().bytesIn, quint64(kRecordSize + share - share % kRecordSize));
    // Nothing more from room B: the shares lapse, and the next flood goes in one pass.
    while (poller.wakeUps() <= SocketPoller::kSharedTurns + 1)
        poller.dispatch();
    QCOMPARE(rooms[0].counters().bytesIn, quint64(kRecordSize + bytes.size()));
    QCOMPARE(::write(pairs[0].ends[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    poller.dispatch();
    QCOMPARE(rooms[0].counters().bytesIn, quint64(kRecordSize + 2 * bytes.size()));
    for (CountingMember &reader : readers)
        rooms[0].leave(reader);
    for (std::size_t i = 0; i < 2; ++i)
        rooms[i].leave(senders[i].member);
}

void TestSocketPoller::aRoomThatUsedItsShareGoesLast()
{
    // A used its share in the first pass; B's person draws again after it, so that the
    // set lists B's socket after A's. In the next pass B's record is delivered before any
    // of A's senders is read, and a look in the middle of the work serves B alone.
    FloodAndPerson rooms(60, 64 << 10);
    rooms.draw();
    rooms.poller.dispatch();
    QVERIFY(rooms.flooded.usedItsShareBefore(rooms.poller.wakeUps() + 1));
    QCOMPARE(rooms.viewer.bytes, rooms.drawnBytes);
    rooms.draw();
    std::vector<std::size_t> seenByA;
    for (ShareReader &flooder : rooms.flooders)
        flooder.onEvent = [&] { seenByA.push_back(rooms.viewer.bytes); };
    rooms.poller.dispatch();
    // The first sender read uses A's share: the others wait for the next pass.
    QVERIFY(!seenByA.empty());
    for (std::size_t seen : seenByA)
        QCOMPARE(seen, rooms.drawnBytes);
    const quint64 read = rooms.flooded.counters().bytesIn;
    rooms.draw();
    rooms.poller.takeInput();
    QCOMPARE(rooms.viewer.bytes, rooms.drawnBytes);
    QCOMPARE(rooms.flooded.counters().bytesIn, read);
}

void TestSocketPoller::catchingUpLooksForTheOthers()
{
    // Four readers of A were full with half of A's turn each waiting: the first pass
    // catches two up and uses A's share. In the next, B's person draws while the first of
    // the other two is written: B's record is delivered before the second is, the room's
    // look taking it in the middle of A's catching up.
    constexpr std::size_t kBacklog = TurnShare::kTurnWork / 2;
    static_assert(kBacklog >= RoomFanout::kYieldBytes);
    SocketPoller poller;
    Room room;
    room.setInputPoll([&poller] { poller.takeInput(); });
    std::array<CatchingUp, 4> readers;
    std::array<Pair, 4> sockets;
    joinFull(room, readers, kBacklog);
    Room other;
    ShareReader drawer;
    Pair drawn;
    CountingMember viewer;
    drawer.room = &other;
    drawer.fd = drawn.ends[0];
    other.join(drawer.member);
    other.join(viewer);
    poller.watch(drawn.ends[0], &drawer, true, false);
    const RecordBytes record = encodeRecord(TDrawPoint{5, 6});
    const auto draw = [&] { QCOMPARE(::write(drawn.ends[1], record.data(), record.size()), ssize_t(record.size())); };
    // The rooms contend: both had events in one pass.
    draw();
    for (std::size_t i = 0; i < readers.size(); ++i) {
        readers[i].full = false;
        poller.watch(sockets[i].ends[0], &readers[i], false, true);
    }
    poller.dispatch();
    const auto caughtUp = [&] {
        return std::count_if(readers.begin(), readers.end(), [&](const CatchingUp &r) { return r.bytes == kBacklog; });
    };
    QCOMPARE(caughtUp(), 2);
    QCOMPARE(viewer.bytes, record.size());
    std::vector<std::size_t> seen;
    for (CatchingUp &reader : readers) {
        reader.onWrite = [&] {
            seen.push_back(viewer.bytes);
            if (seen.size() == 1)
                draw();
        };
    }
    poller.dispatch();
    QCOMPARE(caughtUp(), 4);
    QCOMPARE(seen.size(), std::size_t(2));
    QCOMPARE(seen[0], record.size());
    QCOMPARE(seen[1], 2 * record.size());
    for (CatchingUp &reader : readers)
        room.leave(reader);
    other.leave(drawer.member);
    other.leave(viewer);
}

void TestSocketPoller::aFloodLeftOverGoesOnByItself()
{
    // The rooms contend and A's senders have many turns' worth waiting: once nothing else
    // happens, the event loop alone (the poller's notifier) serves A to the end, a share
    // a turn, with no new event to wake it.
    FloodAndPerson rooms(60, 64 << 10);
    rooms.draw();
    rooms.poller.dispatch();
    const quint64 all = 4 * (quint64(64) << 10);
    QVERIFY(rooms.flooded.counters().bytesIn < all);
    for (int i = 0; i < 1000 && rooms.flooded.counters().bytesIn < all; ++i)
        QCoreApplication::processEvents();
    QCOMPARE(rooms.flooded.counters().bytesIn, all);
    QCOMPARE(rooms.readers[0].bytes, std::size_t(all));
    QCOMPARE(rooms.viewer.bytes, rooms.drawnBytes);
}

void TestSocketPoller::linkReadsThePeersEnd_data()
{
    // The peer sends 12 bytes, then: "shut" (its side only), "close" (then the link
    // sends, and is refused) or "reset".
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("writeShut");
    QTest::addColumn<bool>("failed");
    QTest::newRow("its close is read to the end") << "shut" << false << false;
    QTest::newRow("gone, it takes no more and that is no failure") << "close" << true << false;
    QTest::newRow("a reset is a failure") << "reset" << true << true;
}

void TestSocketPoller::linkReadsThePeersEnd()
{
    QFETCH(QString, ending);
    QFETCH(bool, writeShut);
    QFETCH(bool, failed);

    const std::array<int, 2> ends = tcpPair();
    QVERIFY(ends[0] >= 0 && ends[1] >= 0);
    SocketPoller poller;
    Listener owner;
    StreamLink link(ends[0], poller, owner);
    RecordFramer framer;
    std::size_t records = 0;
    owner.onEvent = [&] {
        link.takeNotification(owner.last);
        link.receiveRecords(framer, kRecordSize * 64, [&](const char *, std::size_t size) { records += size; });
    };
    QCOMPARE(::send(ends[1], "abcdefgh1234", 12, MSG_NOSIGNAL), ssize_t(12));
    if (ending == QLatin1String("shut")) {
        ::shutdown(ends[1], SHUT_WR);
    } else if (ending == QLatin1String("reset")) {
        const linger abortive{1, 0};
        ::setsockopt(ends[1], SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(ends[1]);
    } else {
        ::close(ends[1]);
    }
    for (int round = 0; round < 100 && !link.ended(); ++round) {
        poller.dispatch();
        QTest::qWait(5);
    }
    QVERIFY(link.ended());
    if (ending == QLatin1String("close")) {
        // The first send draws the peer's reset; one after it is refused.
        for (int round = 0; round < 100 && !link.writeShut(); ++round) {
            QCOMPARE(link.sendNow("ijklmnop", 8), std::size_t(8));
            QTest::qWait(5);
        }
    }
    if (!failed)
        QCOMPARE(records, kRecordSize);
    QCOMPARE(link.writeShut(), writeShut);
    QCOMPARE(link.failure().has_value(), failed);
    if (ending == QLatin1String("shut"))
        ::close(ends[1]);
}

QTEST_GUILESS_MAIN(TestSocketPoller)
#include "tst_socketpoller.moc"
