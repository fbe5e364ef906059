// The room's delivery pass, in the order of its writes: the members that drew are
// written first, a record read in the middle of a long pass reaches its drawer before the
// pass ends, a drawer that waits to be writable is not promoted, input cannot keep a pass
// from its end, a pass that writes many bytes while rooms contend looks for input as it
// goes, and every member reads the one order whatever the order of the writes.
// Fake members note each write in one journal, on a clock the test holds still; then a
// crowd of real loopback peers shows the drawer's own record going out first.

#include "tests/skiporfail.h"
#include "tests/support/crowd.h"

#include "net/serversocket.h"

#include <QtTest>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <vector>

namespace {

struct Write
{
    int member;
    std::size_t size;
};

// Every write that took bytes, in the order the room made them; send threads write too.
class Journal
{
public:
    void note(int member, std::size_t size)
    {
        std::lock_guard lock(m_mutex);
        m_writes.push_back({member, size});
    }
    bool empty()
    {
        std::lock_guard lock(m_mutex);
        return m_writes.empty();
    }
    std::vector<Write> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_writes, {});
    }

private:
    std::mutex m_mutex;
    std::vector<Write> m_writes;
};

struct Member : RoomMember
{
    Member(int id, Journal &journal)
        : id(id)
        , journal(journal)
    {
    }
    std::size_t write(const char *data, std::size_t size) override
    {
        if (full)
            return 0;
        received.append(data, qsizetype(size));
        journal.note(id, size);
        return size;
    }
    void waitWritable(bool) override {}
    void resumeInput() override {}
    void dismiss() override { dismissed = true; }
    bool writesOnAnyThread() const override { return true; }
    std::size_t queued() const override
    {
        ++asked;
        return 0;
    }

    const int id;
    Journal &journal;
    QByteArray received;
    // Its peer takes nothing now.
    bool full = false;
    bool dismissed = false;
    // Times the room asked what its peer has not read yet, a system call on a socket.
    mutable std::atomic<int> asked = 0;
};

QByteArray recordOf(int member, int sequence)
{
    const RecordBytes record = encodeRecord({member, sequence});
    return QByteArray(record.data(), qsizetype(record.size()));
}

// Members of one room, on a still clock.
struct Gathering
{
    explicit Gathering(int count, int sendThreads)
    {
        const Room::Clock::time_point start = Room::Clock::now();
        room.setClock([start] { return start; });
        room.setSendThreads(unsigned(sendThreads));
        for (int i = 0; i < count; ++i)
            members.push_back(std::make_unique<Member>(i, journal));
        for (auto &member : members)
            room.join(*member);
    }
    ~Gathering()
    {
        for (auto &member : members)
            room.leave(*member);
    }
    // Noted first: a publish outside a batch delivers at once, and the pass may yield to
    // more input.
    void publish(int member, QByteArray record)
    {
        published += record;
        room.publish(record.constData(), std::size_t(record.size()), member < 0 ? nullptr : members[std::size_t(member)].get());
    }
    // Runs the passes the room queued for later, a bounded number of times.
    void settle()
    {
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    }

    Journal journal;
    Room room;
    std::vector<std::unique_ptr<Member>> members;
    QByteArray published;
};

int firstWriteOf(const std::vector<Write> &writes, int member)
{
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (writes[i].member == member)
            return int(i);
    }
    return -1;
}

bool allowDescriptors(rlim_t count)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= count)
        return true;
    limit.rlim_cur = count;
    if (limit.rlim_max != RLIM_INFINITY)
        limit.rlim_max = std::max(limit.rlim_max, count);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Peers of crowd in the order their first bytes arrived: an epoll set lists the sockets
// that became ready in the order they did, and each is reported once.
class ArrivalOrder
{
public:
    ArrivalOrder(const Crowd &crowd, std::initializer_list<int> peers)
        : m_fd(::epoll_create1(EPOLL_CLOEXEC))
    {
        for (int peer : peers) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLONESHOT;
            event.data.u32 = quint32(peer);
            m_watched += ::epoll_ctl(m_fd, EPOLL_CTL_ADD, crowd.fd(peer), &event) == 0 ? 1 : 0;
        }
    }
    ~ArrivalOrder() { ::close(m_fd); }
    // Waits until every peer watched has bytes, at most timeoutMs.
    QList<int> take(int timeoutMs)
    {
        QList<int> order;
        QDeadlineTimer deadline(timeoutMs);
        while (order.size() < m_watched && !deadline.hasExpired()) {
            epoll_event events[4];
            const int count = ::epoll_wait(m_fd, events, 4, int(std::max<qint64>(1, deadline.remainingTime())));
            for (int i = 0; i < count; ++i)
                order << int(events[i].data.u32);
        }
        return order;
    }

private:
    int m_fd;
    int m_watched = 0;
};

} // namespace

class TestRoomFanout : public QObject
{
    Q_OBJECT
private slots:
    void passOrder_data();
    void passOrder();
    void yieldsAreBounded();
    void byteHeavyPassLooks_data();
    void byteHeavyPassLooks();
    void drawerBeforeCrowd();
};

// One pass after a batch: which members it writes first, that the review after it asks
// no member that kept up what its peer has read, and that each member's bytes are the
// room's one order once everything has gone.
void TestRoomFanout::passOrder_data()
{
    QTest::addColumn<int>("members");
    QTest::addColumn<int>("sendThreads");
    // Members whose peer takes nothing when the batch is published.
    QTest::addColumn<QList<int>>("full");
    // Who publishes in the batch, in order.
    QTest::addColumn<QList<int>>("drawers");
    // Who publishes at the pass's look before its first write, and at its first look
    // after; -1 nobody.
    QTest::addColumn<int>("beforePass");
    QTest::addColumn<int>("midPass");
    // The pass's first writes, in order.
    QTest::addColumn<QList<int>>("head");

    QTest::newRow("A and C drew: written before B, D, E, F") << 6 << 1 << QList<int>{} << QList<int>{0, 2} << -1 << -1
                                                              << QList<int>{0, 2, 1, 3, 4, 5};
    QTest::newRow("the last to join drew") << 6 << 1 << QList<int>{} << QList<int>{5} << -1 << -1
                                           << QList<int>{5, 0, 1, 2, 3, 4};
    QTest::newRow("with send threads: drawers before the pool starts")
        << int(Room::kSpreadFrom) * 3 << 2 << QList<int>{} << QList<int>{2, 0} << -1 << -1
        << QList<int>{2, 0};
    QTest::newRow("a drawer that waits to be writable is not promoted")
        << 6 << 1 << QList<int>{0} << QList<int>{0, 2} << -1 << -1
        << QList<int>{2, 1, 3, 4, 5};
    const int crowd = int(RoomFanout::kYieldEvery) * 3;
    QTest::newRow("the last member's record, read mid-pass, reaches it before the pass ends")
        << crowd << 1 << QList<int>{} << QList<int>{0} << -1 << crowd - 1 << QList<int>{0};
    QTest::newRow("the same with send threads")
        << crowd << 2 << QList<int>{} << QList<int>{0} << -1 << crowd - 1 << QList<int>{0};
    QTest::newRow("a record read as a long pass begins: its drawer is written with the batch's")
        << crowd << 1 << QList<int>{} << QList<int>{0} << crowd - 1 << -1 << QList<int>{0, crowd - 1};
}

void TestRoomFanout::passOrder()
{
    QFETCH(int, members);
    QFETCH(int, sendThreads);
    QFETCH(QList<int>, full);
    QFETCH(QList<int>, drawers);
    QFETCH(int, beforePass);
    QFETCH(int, midPass);
    QFETCH(QList<int>, head);

    Gathering room(members, sendThreads);
    // A member becomes full: the pass for a record of nobody's finds it so, and it waits.
    for (int member : full)
        room.members[std::size_t(member)]->full = true;
    if (!full.isEmpty()) {
        room.publish(-1, recordOf(-1, 0));
        room.journal.take();
    }
    bool looked = false;
    bool polled = false;
    room.room.setInputPoll([&] {
        if (room.journal.empty()) {
            if (beforePass >= 0 && !looked)
                room.publish(beforePass, recordOf(beforePass, 1));
            looked = true;
            return;
        }
        if (midPass >= 0 && !polled)
            room.publish(midPass, recordOf(midPass, 1));
        polled = true;
    });
    {
        Room::Batch batch(room.room);
        for (int drawer : drawers)
            room.publish(drawer, recordOf(drawer, 0));
    }
    const std::vector<Write> pass = room.journal.take();
    QVERIFY(pass.size() >= std::size_t(head.size()));
    // The review after the pass asks the kernel nothing of a member that took all it was
    // offered, though the record read mid-pass waits for those written before it.
    for (const auto &member : room.members) {
        if (!full.contains(member->id))
            QVERIFY2(member->asked == 0, qPrintable(QStringLiteral("member %1").arg(member->id)));
    }
    for (qsizetype i = 0; i < head.size(); ++i)
        QCOMPARE(pass[std::size_t(i)].member, head[i]);
    for (int member : full)
        QCOMPARE(firstWriteOf(pass, member), -1);
    if (sendThreads == 1 && midPass < 0)
        QCOMPARE(pass.size(), std::size_t(members - full.size()));
    if (beforePass >= 0)
        QVERIFY(looked);
    if (midPass >= 0) {
        QVERIFY(polled);
        // Without its turn it would be written last, after the member before it.
        const int drawn = firstWriteOf(pass, midPass);
        QVERIFY(drawn >= 0);
        QVERIFY(drawn < firstWriteOf(pass, midPass - 1));
        QCOMPARE(room.members[std::size_t(midPass)]->received, room.published);
        // A member not reached yet took both records in one write.
        QCOMPARE(pass[std::size_t(firstWriteOf(pass, midPass - 1))].size, std::size_t(room.published.size()));
    }

    for (int member : full) {
        room.members[std::size_t(member)]->full = false;
        room.room.writable(*room.members[std::size_t(member)]);
    }
    room.settle();
    for (const auto &member : room.members) {
        QVERIFY2(member->received == room.published, qPrintable(QStringLiteral("member %1").arg(member->id)));
        QVERIFY(!member->dismissed);
    }
}

// Input at every look cannot lengthen a pass without end: it looks kMaxYields times at
// most, and everyone still gets everything in the one order.
void TestRoomFanout::yieldsAreBounded()
{
    const int members = int(RoomFanout::kYieldEvery) * int(RoomFanout::kMaxYields + 4);
    Gathering room(members, 1);
    unsigned looks = 0;
    bool flooding = true;
    room.room.setInputPoll([&] {
        if (!flooding)
            return;
        // Each look finds a record from the member the pass is about to reach.
        room.publish(int(looks * RoomFanout::kYieldEvery) % members, recordOf(int(looks), 1));
        ++looks;
    });
    room.publish(0, recordOf(0, 0));
    QCOMPARE(looks, RoomFanout::kMaxYields);
    flooding = false;
    room.settle();
    for (const auto &member : room.members)
        QVERIFY2(member->received == room.published, qPrintable(QStringLiteral("member %1").arg(member->id)));
}

// A pass of few members that writes many bytes: while the room contends for its loop it
// looks for input every RoomFanout::kYieldBytes, so that another room's record (or its
// own drawer's) read meanwhile goes out before the pass ends; alone, it does not look.
void TestRoomFanout::byteHeavyPassLooks_data()
{
    QTest::addColumn<bool>("contended");
    // Where the first look's record is published: "B", another room, or "A" by its
    // last member.
    QTest::addColumn<QString>("into");
    // How many of A's members were written when the record went out; -1: not in the pass.
    QTest::addColumn<int>("writtenBefore");
    QTest::newRow("room A's flood pass of 2 MiB: B's record published mid-pass goes out before A's pass ends")
        << true << "B" << 1;
    QTest::newRow("A's own drawer, read at a look by bytes, is written at once") << true << "A" << 1;
    QTest::newRow("a room alone on the loop writes its pass without looking") << false << "B" << -1;
}

void TestRoomFanout::byteHeavyPassLooks()
{
    QFETCH(bool, contended);
    QFETCH(QString, into);
    QFETCH(int, writtenBefore);
    constexpr int kMembers = 16;
    static_assert(kMembers < int(RoomFanout::kYieldEvery));
    Gathering flooded(kMembers, 1);
    Gathering quiet(2, 1);
    const int drawer = kMembers - 1;
    int looks = 0;
    int written = -1;
    flooded.room.setInputPoll([&] {
        if (looks++ > 0)
            return;
        if (into == QLatin1String("B")) {
            quiet.publish(0, recordOf(0, 1));
            // Delivered at once: room B has no batch open.
            QCOMPARE(quiet.members[1]->received, quiet.published);
            written = int(flooded.journal.take().size());
            return;
        }
        flooded.publish(drawer, recordOf(drawer, 1));
    });
    flooded.room.entersTurn(1, contended);
    const QByteArray flood(qsizetype(RoomFanout::kYieldBytes), '\1');
    flooded.publish(-1, flood);
    if (into == QLatin1String("A")) {
        const std::vector<Write> pass = flooded.journal.take();
        // The first member's write brought the pass to a look; the drawer went next.
        QVERIFY(pass.size() > 2);
        written = pass[1].member == drawer ? 1 : -1;
    }
    QCOMPARE(written, writtenBefore);
    QCOMPARE(looks > 0, contended);
    QVERIFY(looks <= kMembers);
    flooded.settle();
    for (const auto &member : flooded.members)
        QVERIFY2(member->received == flooded.published, qPrintable(QStringLiteral("member %1").arg(member->id)));
}

// Real sockets: the drawer joined after 2,000 idle peers, so that the seats' order would
// write it last; its own record reaches it before the last idle peer's copy.
void TestRoomFanout::drawerBeforeCrowd()
{
    constexpr int kIdle = 2000;
    constexpr int kJoinStep = 250;
    if (!allowDescriptors(rlim_t(2 * (kIdle + 1) + 64)))
        SKIP_OR_FAIL("the descriptor limit cannot hold 2,000 peers and the relay's ends of them");
    TServerSocket server;
    server.setListenAddress(INADDR_LOOPBACK);
    server.setPort(0);
    server.setBacklog(SOMAXCONN);
    server.setActive(true);

    Crowd crowd;
    while (crowd.size() <= kIdle) {
        QVERIFY2(crowd.join(server.localPort(), std::min(kJoinStep, kIdle + 1 - crowd.size())), strerror(errno));
        QVERIFY(loopback::pumpUntil([&] { return server.ActiveConnections() == crowd.size(); }, 20000));
    }
    const int drawer = kIdle;
    const int lastIdle = kIdle - 1;
    ArrivalOrder arrivals(crowd, {drawer, lastIdle});

    QVERIFY(crowd.send(drawer, recordOf(7, 7)));
    const quint64 everyone = quint64(kIdle + 1) * kRecordSize;
    QVERIFY(loopback::pumpUntil([&] { return server.room().counters().bytesOut >= everyone; }, 20000));
    QCOMPARE(arrivals.take(5000), (QList<int>{drawer, lastIdle}));
}

QTEST_GUILESS_MAIN(TestRoomFanout)
#include "tst_roomfanout.moc"
