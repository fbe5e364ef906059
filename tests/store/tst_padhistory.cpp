/*
 * Checks that what PadHistory replays draws the same picture as the whole stream it was given,
 * while it keeps at most one record for each position. Tests write streams as lists of points, and
 * recordsOf turns them into the bytes that append takes. The replay is then judged as pixels
 * through drawn, or as points in order through pointsOf. Each test works on histories of its own,
 * so the tests do not depend on their order.
 */
#include "pad/padimage.h"
#include "store/padhistory.h"
#include "tests/store/recordbatch.h"

#include <QtTest>

#include <limits>
#include <malloc.h>

namespace {

using Points = QList<QPoint>;

// The clear point as a QPoint, so that a clear can stand in a list of points and go through
// recordsOf like a dot.
const QPoint kClear(kClearPoint.X, kClearPoint.Y);

// Records lie end to end with nothing between them: point n starts at byte n * kRecordSize.
QByteArray recordsOf(const Points &points)
{
    QByteArray bytes;
    for (const QPoint &point : points) {
        const RecordBytes record = encodeRecord({point.x(), point.y()});
        bytes.append(record.data(), qsizetype(kRecordSize));
    }
    return bytes;
}

// The inverse of recordsOf. The length must be a multiple of kRecordSize, since each step decodes
// a whole record.
Points pointsOf(const QByteArray &records)
{
    Points points;
    for (qsizetype offset = 0; offset < records.size(); offset += qsizetype(kRecordSize)) {
        const TDrawPoint point = decodeRecord(records.constData() + offset);
        points.append({point.X, point.Y});
    }
    return points;
}

// The pad as the window draws it: every record in order, with the window's own dot, a
// clear record emptying it.
QImage drawn(const QByteArray &records)
{
    // A new, empty pad for each call, so that two streams are compared from the same start.
    PadImage picture(QSize(kPadWidth, kPadHeight));
    for (qsizetype offset = 0; offset < records.size(); offset += qsizetype(kRecordSize))
        picture.drawRecord(records.constData() + offset);
    return picture.image();
}

// Hands the whole stream to a new history in a single append.
QByteArray replayOf(const QByteArray &records)
{
    PadHistory history;
    history.append(records.constData(), std::size_t(records.size()));
    return history.replay();
}

// Every on-pad position once, in an order no drawing would take by chance.
QByteArray everyPosition()
{
    Points points;
    for (int y = PadHistory::kFirstY + int(PadHistory::kRows) - 1; y >= PadHistory::kFirstY; --y)
        for (int x = PadHistory::kFirstX; x < PadHistory::kFirstX + int(PadHistory::kColumns); ++x)
            points.append({x, y});
    return recordsOf(points);
}

// uordblks is glibc's count of the bytes in use in its heap arenas. The difference of two readings
// leaves out what was freed in between.
std::size_t heapInUse()
{
    return mallinfo2().uordblks;
}

} // namespace

class TestPadHistory : public QObject
{
    Q_OBJECT
private slots:
    void replayRedrawsThePicture_data();
    void replayRedrawsThePicture();
    void keepsTheLastRecordAtEachPosition_data();
    void keepsTheLastRecordAtEachPosition();
    void staysBoundedByThePad();
    void clearForgetsEverything();
};

void TestPadHistory::replayRedrawsThePicture_data()
{
    QTest::addColumn<QByteArray>("records");
    QByteArray stream;
    for (int batch = 0; batch < 50; ++batch)
        stream += recordBatch(7, batch, 4000);
    QTest::newRow("200,000 records around the pad") << stream;
    // Eight records at four positions. Kept by last drawing, they replay as (19,13), (16,12),
    // (10,10), (13,11).
    QTest::newRow("a drag back and forth over itself")
        << recordsOf({{10, 10}, {13, 11}, {16, 12}, {19, 13}, {16, 12}, {13, 11}, {10, 10}, {13, 11}});
    QTest::newRow("dots clipped at every edge and corner")
        << recordsOf({{-4, 100}, {-3, 100}, {325, 100}, {324, 100}, {100, -4}, {100, -3}, {100, 213},
                      {100, 212}, {-3, -3}, {325, 213}, {0, 0}, {320, 208}});
    // Only (55,52) and the second (50,50) should be left in the replay. The extreme coordinates
    // must be dropped without disturbing the points around them.
    QTest::newRow("points that cannot touch the pad between those that do")
        << recordsOf({{50, 50}, {-5, 50}, {326, 50}, {50, -5}, {50, 214}, {55, 52},
                      {std::numeric_limits<qint32>::min(), 50}, {50, std::numeric_limits<qint32>::max()},
                      {std::numeric_limits<qint32>::max(), std::numeric_limits<qint32>::min()}, {50, 50}});
    QTest::newRow("every position, bottom row first") << everyPosition();
    // The second drawing returns to positions the stream may have held before the clear, so
    // nothing remembered from then may affect their order.
    QTest::newRow("cleared between two drawings")
        << stream + recordsOf({kClear}) + recordsOf({{10, 10}, {13, 11}, {10, 10}, {-3, 100}});
    QTest::newRow("cleared in the middle of a drag")
        << recordsOf({{30, 30}, {33, 31}, kClear, {36, 32}, {39, 33}, {36, 32}});
}

void TestPadHistory::replayRedrawsThePicture()
{
    QFETCH(QByteArray, records);
    const QByteArray replay = replayOf(records);
    QCOMPARE(drawn(replay), drawn(records));
    // A replay is its own history: a late joiner's relay could pass it on unchanged.
    QCOMPARE(replayOf(replay), replay);
}

void TestPadHistory::keepsTheLastRecordAtEachPosition_data()
{
    QTest::addColumn<Points>("stream");
    QTest::addColumn<Points>("replay");
    QTest::newRow("empty") << Points{} << Points{};
    // The first (10,10) and the first (20,20) go, because both are drawn again later; (30,30)
    // keeps its place between the two that stay.
    QTest::newRow("a repeated position moves to where it was last drawn")
        << Points{{10, 10}, {20, 20}, {10, 10}, {30, 30}, {20, 20}} << Points{{10, 10}, {30, 30}, {20, 20}};
    QTest::newRow("the same position over and over") << Points{{7, 7}, {7, 7}, {7, 7}} << Points{{7, 7}};
    QTest::newRow("just off the pad on every side, dropped")
        << Points{{-5, 100}, {326, 100}, {100, -5}, {100, 214}, {-5, -5}, {326, 214}} << Points{};
    // Together with the row above, this fixes the kept range: x from -4 to 325 and y from -4 to
    // 213, both ends included.
    QTest::newRow("the reach's last positions on every side, kept")
        << Points{{-4, 100}, {325, 100}, {100, -4}, {100, 213}} << Points{{-4, 100}, {325, 100}, {100, -4}, {100, 213}};
    QTest::newRow("the ends of the 32-bit range, dropped")
        << Points{{std::numeric_limits<qint32>::min(), 0}, {0, std::numeric_limits<qint32>::max()},
                  {std::numeric_limits<qint32>::max(), std::numeric_limits<qint32>::max()}}
        << Points{};
    // A clear starts the picture afresh, and the replay with it, so that a joiner who
    // shows an older picture empties it first.
    QTest::newRow("a clear forgets what came before it")
        << Points{{10, 10}, {20, 20}, kClear, {30, 30}, {10, 10}} << Points{kClear, {30, 30}, {10, 10}};
    // The clear itself is kept though no dots are: cleared() is true while recordCount() is 0.
    QTest::newRow("a clear last: nothing but the clear") << Points{{10, 10}, kClear} << Points{kClear};
    QTest::newRow("a clear first, on an empty room") << Points{kClear, {5, 5}} << Points{kClear, {5, 5}};
    QTest::newRow("the last of several clears counts")
        << Points{kClear, {10, 10}, kClear, kClear, {20, 20}, {10, 10}} << Points{kClear, {20, 20}, {10, 10}};
    // A record is a clear only when both coordinates match. These two match in one, so they are
    // dropped as off the pad and (10,10) survives.
    QTest::newRow("a clear's neighbours on the 32-bit range draw no clear")
        << Points{{10, 10}, {kClear.x(), kClear.y() + 1}, {kClear.x() + 1, kClear.y()}} << Points{{10, 10}};
}

void TestPadHistory::keepsTheLastRecordAtEachPosition()
{
    QFETCH(Points, stream);
    QFETCH(Points, replay);
    PadHistory history;
    // The temporary byte array lives until the end of the statement, so the pointer is good for
    // the whole append.
    history.append(recordsOf(stream).constData(), std::size_t(stream.size()) * kRecordSize);
    QCOMPARE(pointsOf(history.replay()), replay);
    // A clear can only be the first record of a replay, and recordCount() leaves it out: clear,
    // (30,30), (10,10) counts 2.
    const bool cleared = !replay.isEmpty() && replay.first() == kClear;
    QCOMPARE(history.cleared(), cleared);
    QCOMPARE(history.recordCount(), std::size_t(replay.size()) - (cleared ? 1 : 0));
}

void TestPadHistory::staysBoundedByThePad()
{
    // Read before the history is made. The history is on the heap so that its own size counts
    // towards the growth too.
    const std::size_t heapBefore = heapInUse();
    auto history = std::make_unique<PadHistory>();
    // Millions of records, in the batches a relay would hand over.
    for (int batch = 0; batch < 1000; ++batch) {
        // Freed at the end of each pass, so the 3,000,000 records fed in do not count towards the
        // growth, only what the history keeps of them.
        const QByteArray records = recordBatch(11, batch, 3000);
        history->append(records.constData(), std::size_t(records.size()));
    }
    const std::size_t heapGrowth = heapInUse() - heapBefore;
    QVERIFY2(heapGrowth < std::size_t(1) << 20, qPrintable(QString::number(heapGrowth)));
    QVERIFY(history->recordCount() <= PadHistory::kPositions);

    // The fullest pad there can be: every position drawn.
    const QByteArray full = everyPosition();
    // Every position is drawn again, so no earlier record is the last at its place and the replay
    // is exactly this stream.
    history->append(full.constData(), std::size_t(full.size()));
    QCOMPARE(history->recordCount(), PadHistory::kPositions);
    QCOMPARE(history->replay(), full);
    // 330 columns by 218 rows make 71,940 positions, which at 8 bytes a record would take 575,520
    // bytes.
    QVERIFY2(history->replay().size() <= 600000, qPrintable(QString::number(history->replay().size())));
}

void TestPadHistory::clearForgetsEverything()
{
    PadHistory history;
    const QByteArray records = recordsOf({{1, 1}, kClear, {2, 2}});
    history.append(records.constData(), std::size_t(records.size()));
    // Unlike a clear record, which stays at the head of the replay, clear() drops that mark as
    // well and leaves the history as if new.
    history.clear();
    QCOMPARE(history.recordCount(), std::size_t(0));
    QVERIFY(!history.cleared());
    QCOMPARE(history.replay(), QByteArray());
    const QByteArray later = recordsOf({{3, 3}, {1, 1}});
    history.append(later.constData(), std::size_t(later.size()));
    QCOMPARE(history.replay(), later);
}

// Runs under a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestPadHistory)
#include "tst_padhistory.moc"
