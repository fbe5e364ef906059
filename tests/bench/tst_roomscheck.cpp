// The many-rooms and the room-of-many drivers' one check: a run whose records reach each
// participant of a room once and in order, one order per room, passes; a record lost,
// doubled, reordered or from another room, or a room whose participants saw two orders,
// fails the run, and so does one of a room alone whose drawers' sequences wrapped. A
// failure ends the process (bench::fail), so each case runs in a child of its own.

#include "bench/roomscheck.h"

#include <QtTest>

#include <sys/wait.h>
#include <unistd.h>
#include <vector>

const char *const bench::kProgram = "tst_roomscheck";

// One record read by a participant: from drawer (room, drawer), that drawer's record
// sequence; sync: the room's sync record instead.
struct Delivery
{
    std::uint32_t participant;
    std::uint32_t room;
    std::uint32_t drawer;
    std::uint64_t sequence;
    bool sync = false;
};

struct Run
{
    std::uint32_t rooms = 2;
    std::uint32_t perRoom = 2;
    std::uint32_t drawers = 1;
    // Records each drawer sends; a number that leaves the code fewer classes than rooms
    // makes rooms share a class.
    std::uint64_t perDrawer = 2;
    // Records each drawer has sent when the deliveries begin.
    std::uint64_t sent = 2;
    std::vector<Delivery> deliveries;
};

Q_DECLARE_METATYPE(Run)

namespace {

// Every participant of every room gets every record of its room's drawers, in order.
std::vector<Delivery> everything(const Run &run)
{
    std::vector<Delivery> all;
    for (std::uint32_t room = 0; room < run.rooms; ++room)
        for (std::uint32_t i = 0; i < run.perRoom; ++i) {
            const std::uint32_t participant = room * run.perRoom + i;
            all.push_back({participant, room, run.drawers, 0, true});
            for (std::uint64_t s = 0; s < run.sent; ++s)
                for (std::uint32_t d = 0; d < run.drawers; ++d)
                    all.push_back({participant, room, d, s});
        }
    return all;
}

// The check's verdict on the run, in a child process: true when it passed.
bool passes(const Run &run)
{
    const pid_t child = ::fork();
    if (child == 0) {
        bench::RoomsCheck::SendTimes sendTimes(std::size_t(run.rooms) * run.drawers,
                                               std::vector<bench::Clock::time_point>(run.sent));
        bench::RoomsCheck check(run.rooms, run.perRoom, run.drawers, run.perDrawer, sendTimes);
        check.startDrawing();
        char record[kRecordSize];
        for (const Delivery &d : run.deliveries) {
            check.code().encode(record, d.sync ? check.syncSender(d.room) : check.sender(d.room, d.drawer),
                                d.sequence);
            check.take(d.participant, record, sizeof record, bench::Clock::now(), {});
        }
        check.verifyOneOrderPerRoom();
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

class TestRoomsCheck : public QObject
{
    Q_OBJECT

private slots:
    void judgesARun_data()
    {
        QTest::addColumn<Run>("run");
        QTest::addColumn<bool>("passes");

        Run whole;
        whole.deliveries = everything(whole);
        QTest::newRow("every record once, in order") << whole << true;

        Run lost = whole;
        lost.deliveries.erase(lost.deliveries.begin() + 1);
        QTest::newRow("a record lost") << lost << false;

        Run doubled = whole;
        doubled.deliveries.insert(doubled.deliveries.begin() + 1, doubled.deliveries[1]);
        QTest::newRow("a record doubled") << doubled << false;

        Run swapped = whole;
        std::swap(swapped.deliveries[1], swapped.deliveries[2]);
        QTest::newRow("a drawer's records swapped") << swapped << false;

        Run crossed = whole;
        crossed.deliveries.push_back({0, 1, 0, 0});
        QTest::newRow("a record from another room") << crossed << false;

        // Three rooms, and records enough that rooms 0 and 2 share a class: room 2's
        // record looks like one of room 0's drawer, and breaks its sequence.
        Run shared;
        shared.rooms = 3;
        shared.perDrawer = 15000;
        shared.deliveries = everything(shared);
        Run sharedAlone = shared;
        QTest::newRow("rooms sharing a class, each its own") << sharedAlone << true;
        shared.deliveries.insert(shared.deliveries.begin() + 2, {0, 2, 0, 1});
        QTest::newRow("a record from a room of the same class") << shared << false;

        // Two drawers: participant 1 of room 0 sees their first records the other way round.
        Run orders;
        orders.drawers = 2;
        orders.deliveries = everything(orders);
        Run otherOrder = orders;
        std::swap(otherOrder.deliveries[orders.sent * 2 + 2], otherOrder.deliveries[orders.sent * 2 + 3]);
        QTest::newRow("a room's participants in two orders") << otherOrder << false;
        Run roomsApart = orders;
        const std::size_t room1 = std::size_t(orders.perRoom) * (1 + orders.sent * 2);
        for (std::size_t at = room1; at < orders.deliveries.size(); at += 1 + orders.sent * 2)
            std::swap(roomsApart.deliveries[at + 1], roomsApart.deliveries[at + 2]);
        QTest::newRow("rooms in orders of their own") << roomsApart << true;

        Run tooMany;
        tooMany.perDrawer = bench::PadCode::kPositions;
        QTest::newRow("more records a drawer than the pad has points") << tooMany << false;

        // A room alone draws past the pad's points: its sequences wrap, and a wrong record
        // still fails.
        Run wrapping;
        wrapping.rooms = 1;
        wrapping.perDrawer = bench::PadCode::kPositions;
        wrapping.sent = bench::PadCode::kPositions / 2 + 3;
        wrapping.deliveries = everything(wrapping);
        QTest::newRow("a room alone, its sequences wrapped") << wrapping << true;
        Run wrappedLost = wrapping;
        wrappedLost.deliveries.erase(wrappedLost.deliveries.end() - 2);
        QTest::newRow("a room alone: a record lost after the wrap") << wrappedLost << false;
        Run wrappedDoubled = wrapping;
        wrappedDoubled.deliveries.insert(wrappedDoubled.deliveries.end() - 1, wrappedDoubled.deliveries.back());
        QTest::newRow("a room alone: a record doubled after the wrap") << wrappedDoubled << false;
    }

    void judgesARun()
    {
        QFETCH(Run, run);
        QFETCH(bool, passes);
        QCOMPARE(::passes(run), passes);
    }
};

QTEST_APPLESS_MAIN(TestRoomsCheck)
#include "tst_roomscheck.moc"
