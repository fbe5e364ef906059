// A newcomer that takes nothing of the room's picture: cut off once idle for the room's
// limit, on the room's clock, whatever it took before; one that keeps taking stays. Events
// on a clock the test drives, against a member whose system buffer it models.

#include "net/room.h"

#include <QtTest>

namespace {

constexpr std::size_t kPicture = std::size_t(576) << 10;

struct Picture : RoomHistory
{
    void record(const char *, std::size_t) override {}
    QByteArray replay() const override { return QByteArray(qsizetype(kPicture), 'p'); }
};

// A peer behind a system buffer of kBuffer bytes: the room's writes fill it, the peer's
// reads empty it.
struct Newcomer : RoomMember
{
    static constexpr std::size_t kBuffer = std::size_t(64) << 10;
    std::size_t taken = 0;
    std::size_t read = 0;
    bool cut = false;
    bool dismissed = false;
    std::size_t write(const char *, std::size_t size) override
    {
        const std::size_t n = std::min(size, kBuffer - queued());
        taken += n;
        return n;
    }
    void waitWritable(bool) override {}
    void resumeInput() override {}
    void dismiss() override { dismissed = true; }
    void cutOff() override { cut = true; }
    std::size_t queued() const override { return taken - read; }
};

} // namespace

class TestRoomNewcomers : public QObject
{
    Q_OBJECT
private slots:
    void idleNewcomerIsCut_data();
    void idleNewcomerIsCut();
};

void TestRoomNewcomers::idleNewcomerIsCut_data()
{
    // At second readAt[i] the peer reads readBytes[i] (-1: all it holds); the room reviews
    // every second; cutAt is the second it is cut at, -1 for never within the run.
    QTest::addColumn<QList<int>>("readAt");
    QTest::addColumn<QList<int>>("readBytes");
    QTest::addColumn<int>("cutAt");
    QTest::newRow("never reads") << QList<int>{} << QList<int>{} << 60;
    QTest::newRow("reads a record, then stops") << QList<int>{30} << QList<int>{8} << 90;
    QTest::newRow("reads at once, then stops") << QList<int>{0, 1} << QList<int>{-1, -1} << 61;
    QTest::newRow("reads a little every 50 s") << QList<int>{50, 100, 150} << QList<int>{8, 8, 8} << -1;
    QTest::newRow("reads the whole picture, then stops")
        << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10} << QList<int>{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1} << -1;
}

void TestRoomNewcomers::idleNewcomerIsCut()
{
    QFETCH(QList<int>, readAt);
    QFETCH(QList<int>, readBytes);
    QFETCH(int, cutAt);

    int second = 0;
    const Room::Clock::time_point start = Room::Clock::now();
    Picture picture;
    Room room;
    room.setHistory(&picture);
    room.setClock([&] { return start + std::chrono::seconds(second); });
    Newcomer newcomer;
    room.join(newcomer);
    QCoreApplication::processEvents(); // the room's first delivery
    QCOMPARE(newcomer.taken, Newcomer::kBuffer);

    int cutSecond = -1;
    for (second = 0; second <= 200 && cutSecond < 0; ++second) {
        for (qsizetype i = 0; i < readAt.size(); ++i) {
            if (readAt[i] != second)
                continue;
            newcomer.read += readBytes[i] < 0 ? newcomer.queued() : std::size_t(readBytes[i]);
            room.writable(newcomer);
        }
        room.reviewNewcomers();
        if (newcomer.cut)
            cutSecond = second;
    }
    QCOMPARE(cutSecond, cutAt);
    // Counted with every other cut, for whoever watches the relay.
    QCOMPARE(room.counters().cutOffs, quint64(cutAt >= 0 ? 1 : 0));
    QVERIFY(!newcomer.dismissed);
    room.leave(newcomer);
}

QTEST_GUILESS_MAIN(TestRoomNewcomers)
#include "tst_roomnewcomers.moc"
