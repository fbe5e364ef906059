// A room whose order is kept elsewhere: what its members send goes to the sequencer, and
// reaches the members only when the sequencer publishes it back.

#include "net/room.h"

#include <QtTest>

namespace {

struct Member : RoomMember
{
    QByteArray received;
    int resumed = 0;
    std::size_t write(const char *data, std::size_t size) override
    {
        received.append(data, qsizetype(size));
        return size;
    }
    void waitWritable(bool) override {}
    void resumeInput() override { ++resumed; }
    void dismiss() override {}
};

struct Sequencer : RoomSequencer
{
    QByteArray submitted;
    std::size_t room = kReadBudget;
    void submit(const char *data, std::size_t size) override { submitted.append(data, qsizetype(size)); }
    std::size_t capacity() const override { return room; }
};

} // namespace

class TestRoomSequencer : public QObject
{
    Q_OBJECT
private slots:
    void membersRecordsGoRoundTheSequencer();
    void allowanceFollowsTheSequencer_data();
    void allowanceFollowsTheSequencer();
};

void TestRoomSequencer::membersRecordsGoRoundTheSequencer()
{
    Room room;
    Sequencer sequencer;
    Member sender, other;
    room.join(sender);
    room.join(other);
    room.setSequencer(&sequencer);

    room.publish("AAAAAAAA", 8, &sender);
    QCOMPARE(sequencer.submitted, QByteArray("AAAAAAAA"));
    QVERIFY(sender.received.isEmpty());
    QVERIFY(other.received.isEmpty());

    // Back in the shared order, after a record from elsewhere.
    room.publish("BBBBBBBB", 8);
    room.publish("AAAAAAAA", 8);
    QCOMPARE(sender.received, QByteArray("BBBBBBBBAAAAAAAA"));
    QCOMPARE(other.received, sender.received);

    // Without it the room keeps its own order again.
    room.setSequencer(nullptr);
    room.publish("CCCCCCCC", 8, &sender);
    QCOMPARE(sequencer.submitted, QByteArray("AAAAAAAA"));
    QCOMPARE(other.received, QByteArray("BBBBBBBBAAAAAAAACCCCCCCC"));
}

void TestRoomSequencer::allowanceFollowsTheSequencer_data()
{
    QTest::addColumn<std::size_t>("capacity");
    QTest::addColumn<std::size_t>("allowance");
    QTest::newRow("room for more than a read") << kReadBudget * 4 << kReadBudget;
    QTest::newRow("room for part of a read") << kReadBudget / 2 << kReadBudget / 2;
    QTest::newRow("full: input held") << std::size_t(0) << std::size_t(0);
}

void TestRoomSequencer::allowanceFollowsTheSequencer()
{
    QFETCH(std::size_t, capacity);
    QFETCH(std::size_t, allowance);
    Room room;
    Sequencer sequencer;
    Member sender;
    room.join(sender);
    room.setSequencer(&sequencer);
    sequencer.room = capacity;
    QCOMPARE(room.inputAllowance(sender), allowance);

    // Room again: only a member that was held is told.
    sequencer.room = kReadBudget;
    room.resumeInput();
    QCOMPARE(sender.resumed, allowance == 0 ? 1 : 0);
    QCOMPARE(room.inputAllowance(sender), kReadBudget);
}

QTEST_GUILESS_MAIN(TestRoomSequencer)
#include "tst_roomsequencer.moc"
