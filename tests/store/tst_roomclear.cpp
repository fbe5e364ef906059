// A room cleared: the clear record reaches every member in the room's one order, the
// room's memory starts afresh from it, and only the room itself sends it.

#include "net/drawpoint.h"
#include "net/room.h"
#include "store/roommemory.h"

#include <QtTest>

namespace {

struct Member : RoomMember
{
    QByteArray received;
    std::size_t write(const char *data, std::size_t size) override
    {
        received.append(data, qsizetype(size));
        return size;
    }
    void waitWritable(bool) override {}
    void resumeInput() override {}
    void dismiss() override {}
};

struct Sequencer : RoomSequencer
{
    QByteArray submitted;
    void submit(const char *data, std::size_t size) override { submitted.append(data, qsizetype(size)); }
    std::size_t capacity() const override { return kReadBudget; }
};

QByteArray records(const QList<QPoint> &points)
{
    QByteArray bytes;
    for (const QPoint point : points) {
        const RecordBytes record = encodeRecord({point.x(), point.y()});
        bytes.append(record.data(), qsizetype(record.size()));
    }
    return bytes;
}

const QPoint kClear(kClearPoint.X, kClearPoint.Y);

void publish(Room &room, const QByteArray &bytes, RoomMember *from = nullptr)
{
    room.publish(bytes.constData(), std::size_t(bytes.size()), from);
}

} // namespace

class TestRoomClear : public QObject
{
    Q_OBJECT
private slots:
    void clearKeepsTheRoomsOrder();
    void joinersStartFromTheClear();
    void membersCannotClear_data();
    void membersCannotClear();
    void clearGoesRoundTheSequencer();
};

void TestRoomClear::clearKeepsTheRoomsOrder()
{
    Room room;
    RoomMemory memory;
    room.setHistory(&memory);
    Member a, b;
    room.join(a);
    room.join(b);
    publish(room, records({{10, 10}}), &a);
    room.clear();
    publish(room, records({{20, 20}}), &b);
    const QByteArray expected = records({{10, 10}, kClear, {20, 20}});
    QCOMPARE(a.received, expected);
    QCOMPARE(b.received, expected);
    QCOMPARE(room.counters().clears, quint64(1));
    QCOMPARE(room.counters().forgedClears, quint64(0));
}

void TestRoomClear::joinersStartFromTheClear()
{
    Room room;
    RoomMemory memory;
    room.setHistory(&memory);
    publish(room, records({{10, 10}, {11, 10}}));
    Member before;
    room.join(before);
    QTRY_COMPARE(before.received, records({{10, 10}, {11, 10}}));

    room.clear();
    publish(room, records({{30, 30}, {10, 10}}));
    // A joiner who still shows the old picture (a window coming back) empties it first.
    Member after;
    room.join(after);
    QTRY_COMPARE(after.received, records({kClear, {30, 30}, {10, 10}}));
    QCOMPARE(before.received, records({{10, 10}, {11, 10}, kClear, {30, 30}, {10, 10}}));

    // Cleared again with nothing drawn since: the replay is the clear alone.
    room.clear();
    Member last;
    room.join(last);
    QTRY_COMPARE(last.received, records({kClear}));
    QCOMPARE(room.counters().clears, quint64(2));
}

void TestRoomClear::membersCannotClear_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("passed");
    QTest::addColumn<int>("forged");
    QTest::newRow("a clear alone") << records({kClear}) << QByteArray() << 1;
    QTest::newRow("a clear first") << records({kClear, {1, 1}, {2, 2}}) << records({{1, 1}, {2, 2}}) << 1;
    QTest::newRow("a clear in the middle") << records({{1, 1}, kClear, {2, 2}}) << records({{1, 1}, {2, 2}}) << 1;
    QTest::newRow("a clear last") << records({{1, 1}, {2, 2}, kClear}) << records({{1, 1}, {2, 2}}) << 1;
    QTest::newRow("clears back to back and apart")
        << records({kClear, kClear, {1, 1}, kClear, {2, 2}, kClear}) << records({{1, 1}, {2, 2}}) << 4;
    QTest::newRow("halves of a clear beside other points")
        << records({{kClear.x(), 0}, {0, kClear.y()}}) << records({{kClear.x(), 0}, {0, kClear.y()}}) << 0;
}

// A member's clear record is dropped and counted: the picture stays for everyone and
// every later joiner, and the rest of what it sent passes in its order.
void TestRoomClear::membersCannotClear()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, passed);
    QFETCH(int, forged);
    Room room;
    RoomMemory memory;
    room.setHistory(&memory);
    publish(room, records({{50, 50}}));
    Member sender, other;
    room.join(sender);
    room.join(other);
    QTRY_COMPARE(other.received, records({{50, 50}}));
    QTRY_COMPARE(sender.received, records({{50, 50}}));

    publish(room, sent, &sender);
    QCOMPARE(other.received, records({{50, 50}}) + passed);
    QCOMPARE(sender.received, other.received);
    QCOMPARE(room.counters().forgedClears, quint64(forged));
    QCOMPARE(room.counters().clears, quint64(0));
    QVERIFY(!memory.history().cleared());
    Member joiner;
    room.join(joiner);
    QTRY_VERIFY(joiner.received.startsWith(records({{50, 50}})));
    QVERIFY(!joiner.received.contains(records({kClear})));
}

// In a cluster the clear takes the shared order like any record, and clears once it
// comes back; a member's clear never reaches the other relays.
void TestRoomClear::clearGoesRoundTheSequencer()
{
    Room room;
    RoomMemory memory;
    room.setHistory(&memory);
    Sequencer sequencer;
    Member member;
    room.join(member);
    room.setSequencer(&sequencer);

    publish(room, records({{1, 1}, kClear}), &member);
    room.clear();
    QCOMPARE(sequencer.submitted, records({{1, 1}, kClear}));
    QCOMPARE(room.counters().forgedClears, quint64(1));
    QVERIFY(member.received.isEmpty());

    publish(room, sequencer.submitted);
    QCOMPARE(member.received, records({{1, 1}, kClear}));
    QCOMPARE(memory.replay(), records({kClear}));
}

QTEST_GUILESS_MAIN(TestRoomClear)
#include "tst_roomclear.moc"
