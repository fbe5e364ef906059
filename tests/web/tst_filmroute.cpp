/*
 * Checks how a FilmRoute turns requests into drawings and answers, and what RoomTimeline puts into
 * the bytes a replay reads. The route tests use a drawing that blocks on a semaphore, so the test
 * decides when it ends, and a collector that keeps the answers in the order they come. The
 * timeline tests build room files in memory, encode them and decode the result again to compare
 * steps, speed and records. The tests on the web port ask over HTTP instead, with a route hung
 * into a running room.
 */
#include "pad/padimage.h"
#include "store/padhistory.h"
#include "store/roomfile.h"
#include "store/roomformat.h"
#include "tests/web/webroom.h"
#include "web/filmroute.h"
#include "web/roompicture.h"
#include "web/roomtimeline.h"

#include <QSemaphore>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <gif_lib.h>
#include <stdexcept>

using namespace webroom;

namespace {

// A film drawn on the route's thread only when the test lets it, counting the drawings.
struct HeldRender
{
    // One permit lets one drawing finish. Permits are kept until used, so a test may release
    // before the request as well as after it.
    QSemaphore go;
    // Atomic because the drawings count on the route's thread while the test reads from its own.
    std::atomic<int> started{0};
    // Read after the permit is taken, so it must be set before go is released.
    std::atomic<bool> fails{false};

    // The function returned points back to this object, which therefore has to outlive the
    // drawings. The number is taken before the wait, so films are numbered in the order their
    // drawings started, not the order they ended.
    FilmRoute::Render render()
    {
        return [this] {
            const int number = ++started;
            go.acquire();
            if (fails)
                throw std::runtime_error("room.sketch: cannot read: No such file or directory");
            return QByteArray("GIF89a film ") + QByteArray::number(number);
        };
    }
};

// A status and its film have the same index in the two lists.
struct Answers
{
    QList<int> statuses;
    QList<QByteArray> films;

    // The lists have no lock, so the callback must run on the test's own thread, and this object
    // must still exist when it does.
    FilmRoute::Answer take()
    {
        return [this](int status, const QByteArray &gif) {
            statuses << status;
            films << gif;
        };
    }
};

// The last picture of a GIF, each frame drawn over those before it.
QImage lastFrameOf(const QByteArray &gif)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("film.gif"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(gif) != gif.size())
        return {};
    // giflib opens the file by its path, so the bytes have to be written out before that.
    file.close();
    int error = 0;
    GifFileType *decoded = DGifOpenFileName(QFile::encodeName(path).constData(), &error);
    if (!decoded)
        return {};
    QImage picture;
    // The colours are looked up in the map shared by all frames; a GIF without one gives a null
    // picture.
    if (DGifSlurp(decoded) == GIF_OK && decoded->SColorMap) {
        picture = QImage(decoded->SWidth, decoded->SHeight, QImage::Format_RGB32);
        for (int index = 0; index < decoded->ImageCount; ++index) {
            const SavedImage &image = decoded->SavedImages[index];
            const GifImageDesc &area = image.ImageDesc;
            for (int row = 0; row < area.Height; ++row)
                for (int column = 0; column < area.Width; ++column) {
                    const GifColorType colour =
                        decoded->SColorMap->Colors[image.RasterBits[row * area.Width + column]];
                    // A frame may cover just part of the picture, so its pixels are moved by its
                    // corner and the rest keeps what earlier frames drew. In a frame 4 wide at
                    // left 10, raster index 6 is row 1, column 2, and lands at x 12.
                    picture.setPixel(area.Left + column, area.Top + row, qRgb(colour.Red, colour.Green, colour.Blue));
                }
        }
    }
    // The picture holds its own pixels, so it outlives the decoder's data freed here.
    DGifCloseFile(decoded, &error);
    return picture;
}

// A room file's bytes: a snapshot, then journal blocks, each (time mark, records); of
// the first format, without the marks, when version is 1.
using Blocks = QList<QPair<qint64, QList<QPoint>>>;
QByteArray roomFileBytes(const Blocks &blocks, quint32 version = kRoomFormatVersion)
{
    QByteArray file = encodeRoomHeader(version);
    quint64 sequence = 0;
    for (const auto &[mark, dots] : blocks) {
        const QByteArray bytes = records(dots);
        // The first block, with sequence 0, is the snapshot even when it has no dots; those after
        // it are journal blocks numbered from 1. A test that wants a room with an empty start
        // passes an empty first block.
        const BlockKind kind = sequence == 0 ? BlockKind::Snapshot : BlockKind::Journal;
        if (version == 1)
            appendUntimedRoomBlock(file, kind, sequence, bytes.constData(), std::size_t(bytes.size()));
        else
            appendRoomBlock(file, kind, sequence, mark, bytes.constData(), std::size_t(bytes.size()));
        ++sequence;
    }
    return file;
}

// /timeline's answer read back; steps are (end record, ms).
struct Timeline
{
    // True only if the length is exactly what the two counts in the header call for; otherwise
    // steps and records stay empty.
    bool whole = false;
    double speed = 0;
    QList<QPair<int, int>> steps;
    QByteArray records;
};

// The header holds the record count at byte 0, the step count at 4 and the speed as a double at 8.
// The steps follow, two 32-bit numbers each, and then the records of 8 bytes.
Timeline decodeTimeline(const QByteArray &bytes)
{
    Timeline timeline;
    if (bytes.size() < RoomTimeline::kHeaderSize)
        return timeline;
    const quint32 count = qFromLittleEndian<quint32>(bytes.constData());
    const quint32 steps = qFromLittleEndian<quint32>(bytes.constData() + 4);
    timeline.speed = qFromLittleEndian<double>(bytes.constData() + 8);
    // The counts are widened before multiplying, so that large ones do not wrap at 32 bits and
    // match the length by chance.
    const qsizetype recordsAt = RoomTimeline::kHeaderSize + RoomTimeline::kStepSize * qsizetype(steps);
    timeline.whole = bytes.size() == recordsAt + 8 * qsizetype(count);
    // The counts are proved against the length first, so the loop below cannot read past the end.
    if (!timeline.whole)
        return timeline;
    for (quint32 step = 0; step < steps; ++step) {
        const char *at = bytes.constData() + RoomTimeline::kHeaderSize + RoomTimeline::kStepSize * step;
        timeline.steps.append({int(qFromLittleEndian<quint32>(at)), int(qFromLittleEndian<quint32>(at + 4))});
    }
    timeline.records = bytes.mid(recordsAt);
    return timeline;
}

// Each dot depends on its index alone, so blocks can carry on one drawing: dots(2) and then
// dots(1, 2) are the same three points as dots(3). Index 3 gives (11, 29). The coordinates start
// at -10, so some dots lie off the pad.
QList<QPoint> dots(int count, int from = 0)
{
    QList<QPoint> result;
    for (int index = from; index < from + count; ++index)
        result.append(QPoint(index * 7 % 340 - 10, index * 13 % 230 - 10));
    return result;
}

} // namespace

// There is no fixture and there are no fields: each test makes its own route or room, so their
// order does not matter.
class TestFilmRoute : public QObject
{
    Q_OBJECT
private slots:
    void oneDrawingPerPosition();
    void atMostTwoDrawingsAtOnce();
    void failureIsNotKept();
    void goneWhileDrawing();
    void filmOfARoomFileEndsOnItsPicture();
    void servedOnTheWebPort();
    void timelineOfARoom_data();
    void timelineOfARoom();
    void timelineIsBounded();
    void timelineOnTheWebPort();
};

// Requests for the room as it is share one drawing, then its film; a change draws anew.
void TestFilmRoute::oneDrawingPerPosition()
{
    HeldRender held;
    quint64 position = 7;
    int caughtUp = 0;
    Answers answers;
    // The route asks for the position through this function, so assigning to the variable stands
    // for a change in the room.
    FilmRoute route(held.render(), [&] { return position; });
    route.catchUp = [&] { ++caughtUp; };
    route.request(answers.take());
    route.request(answers.take());
    QCOMPARE(answers.statuses, QList<int>());
    // A single permit answers both requests, which shows that they wait for the same drawing; a
    // second one would still be blocked.
    held.go.release();
    QTRY_COMPARE(answers.statuses, (QList<int>{200, 200}));
    QCOMPARE(answers.films, (QList<QByteArray>{"GIF89a film 1", "GIF89a film 1"}));
    route.request(answers.take()); // kept: answered at once
    QCOMPARE(answers.films.last(), QByteArray("GIF89a film 1"));
    position = 8;
    held.go.release();
    route.request(answers.take());
    QTRY_COMPARE(answers.films.size(), 4);
    QCOMPARE(answers.films.last(), QByteArray("GIF89a film 2"));
    QCOMPARE(held.started.load(), 2);
    // Four requests led to two drawings, and catchUp ran as often as that: not for the request
    // that joined a drawing, nor for the one answered from the kept film.
    QCOMPARE(caughtUp, 2);
}

void TestFilmRoute::atMostTwoDrawingsAtOnce()
{
    HeldRender held;
    quint64 position = 1;
    Answers answers;
    FilmRoute route(held.render(), [&] { return position; });
    route.request(answers.take());
    position = 2;
    route.request(answers.take());
    position = 3;
    route.request(answers.take());
    // Compared without waiting: the refusal comes within the request itself, while both drawings
    // are still held.
    QCOMPARE(answers.statuses, QList<int>{503});
    // A request for a position being drawn still waits for it.
    position = 2;
    route.request(answers.take());
    QCOMPARE(answers.statuses, QList<int>{503});
    held.go.release(2);
    QTRY_COMPARE(answers.statuses.size(), 4);
    // One answer for position 1 and two for position 2; the refused request is the fourth and
    // started no drawing.
    QCOMPARE(answers.statuses.count(200), 3);
    QCOMPARE(held.started.load(), 2);
}

void TestFilmRoute::failureIsNotKept()
{
    HeldRender held;
    held.fails = true;
    QStringList notices;
    Answers answers;
    // The position stays at 5 throughout, so the second request can succeed only if the failure
    // was not kept as the answer for it.
    FilmRoute route(held.render(), [] { return quint64(5); });
    route.notice = [&](const QString &line) { notices << line; };
    held.go.release();
    route.request(answers.take());
    QTRY_COMPARE(answers.statuses, QList<int>{500});
    // The line is the route's own beginning followed by the text of the exception, and it is
    // written once.
    QCOMPARE(notices, QStringList{"web port: cannot make the room's film: room.sketch: cannot read: No such file or directory"});
    held.fails = false;
    held.go.release();
    route.request(answers.take());
    QTRY_COMPARE(answers.statuses, (QList<int>{500, 200}));
}

void TestFilmRoute::goneWhileDrawing()
{
    HeldRender held;
    Answers answers;
    {
        FilmRoute route(held.render(), [] { return quint64(1); });
        route.request(answers.take());
        // Makes sure the drawing is under way before the route goes; otherwise the test could pass
        // without one having begun.
        QTRY_COMPARE(held.started.load(), 1);
        // Released while the route still exists, so the drawing can end even if the route's
        // destructor waits for it.
        held.go.release();
    }
    // Runs the event loop for a moment so that a late answer would have time to arrive and be
    // seen.
    QTest::qWait(50);
    QCOMPARE(answers.statuses, QList<int>());
}

// The film a relay serves is drawn from its room file, as sketchpad-render draws it,
// and ends on the picture /room.png shows.
void TestFilmRoute::filmOfARoomFileEndsOnItsPicture()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("room.sketch"));
    PadHistory history;
    // The test puts nothing into history itself; what it replays at the end came through this
    // file's appends.
    RoomFile file(path, *SyncPolicy::parse(QStringLiteral("always")), history);
    file.open();
    for (int index = 0; index < 5; ++index) {
        // Five blocks of three dots, the third dot always left of the pad.
        const QByteArray batch = records({{10 + 40 * index, 20}, {300 - 30 * index, 150 + index}, {-3, 205}});
        file.append(batch.constData(), std::size_t(batch.size()));
    }
    Answers answers;
    FilmRoute route(FilmRoute::fromRoomFile(path), [] { return quint64(1); });
    route.request(answers.take());
    QTRY_COMPARE(answers.statuses, QList<int>{200});
    // QImage compares the format as well as the pixels, so the painted room is brought to the one
    // lastFrameOf uses.
    QCOMPARE(lastFrameOf(answers.films.first()), paintRoom(history.replay()).convertToFormat(QImage::Format_RGB32));
}

void TestFilmRoute::servedOnTheWebPort()
{
    WebRoom room;
    // Until a film route is set, the path is simply not found.
    QVERIFY(httpGet(room.webPort(), "/film.gif").startsWith("HTTP/1.1 404 "));
    HeldRender held;
    quint64 position = 1;
    room.web->film = new FilmRoute(held.render(), [&] { return position; }, room.web.get());
    // Released first because httpGet returns with the answer, and there is none before the drawing
    // ends.
    held.go.release();
    const QByteArray answer = httpGet(room.webPort(), "/film.gif");
    QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"), answer.constData());
    QVERIFY(answer.contains("\r\nContent-Type: image/gif\r\n"));
    QCOMPARE(bodyOf(answer), QByteArray("GIF89a film 1"));
    // Two drawings held: a third position is refused, to be asked again.
    QTcpSocket first;
    QTcpSocket second;
    for (QTcpSocket *socket : {&first, &second}) {
        ++position;
        socket->connectToHost(QHostAddress::LocalHost, room.webPort());
        QVERIFY(socket->waitForConnected(kWaitMs));
        socket->write("GET /film.gif HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(room.webPort()) + "\r\n\r\n");
        const int before = held.started.load();
        // Each request has to be drawing before the next is sent; only then do positions 2 and 3
        // fill both places and position 4 is refused.
        QTRY_COMPARE(held.started.load(), before + 1);
    }
    ++position;
    const QByteArray refused = httpGet(room.webPort(), "/film.gif");
    QVERIFY2(refused.startsWith("HTTP/1.1 503 "), refused.constData());
    QVERIFY(refused.contains("\r\nRetry-After: 1\r\n"));
    held.go.release(2);
    QTRY_VERIFY(first.bytesAvailable() > 0 || first.state() != QAbstractSocket::ConnectedState);
    QVERIFY(first.readAll().startsWith("HTTP/1.1 200 OK\r\n"));
}

using Steps = QList<QPair<int, int>>;

// The page's replay takes its times from the film's rule: long pauses shortened to a
// second, a clock set back taken as standing still, a room of the first format at one
// instant, and a default speed that fits the whole into 20 s.
void TestFilmRoute::timelineOfARoom_data()
{
    QTest::addColumn<Blocks>("blocks");
    QTest::addColumn<quint32>("version");
    QTest::addColumn<Steps>("steps");
    QTest::addColumn<double>("speed");

    constexpr qint64 t = 1'766'000'000'000;
    QTest::newRow("one block") << Blocks{{t, dots(3)}} << kRoomFormatVersion << Steps{{3, 0}} << 1.0;
    // No records means no steps, and the speed stays at 1.
    QTest::newRow("empty room") << Blocks{{t, {}}} << kRoomFormatVersion << Steps{} << 1.0;
    // The pause from 400 to 5400 counts as 1000 ms, so the next step is at 1400. The blocks of two
    // and one dots at that instant make one step ending at record 6, and the empty block adds
    // none.
    QTest::newRow("long pause shortened, same instants merged")
        << Blocks{{t, dots(2)}, {t + 400, dots(1, 2)}, {t + 5400, dots(2, 3)}, {t + 5400, dots(1, 5)}, {t + 5400, {}}}
        << kRoomFormatVersion << Steps{{2, 0}, {3, 400}, {6, 1400}} << 1.0;
    // Time starts at the first block with a dot. The mark at 500 lies before 1000, so its dot
    // joins the step at 0. The last is measured from the latest mark reached, 1700 - 1000 = 700,
    // not from 500.
    QTest::newRow("clock set back")
        << Blocks{{t, {}}, {t + 1000, dots(1)}, {t + 500, dots(1, 1)}, {t + 1700, dots(1, 2)}} << kRoomFormatVersion
        << Steps{{2, 0}, {3, 700}} << 1.0;
    Blocks minute{{t, {}}};
    Steps seconds;
    // One dot a second from 0 to 40 s. A pause of exactly a second is not shortened, so the whole
    // lasts 40 s, and 40 / 20 gives speed 2.
    for (int second = 0; second <= 40; ++second) {
        minute.append({t + 1000 * second, dots(1, second)});
        seconds.append({second + 1, 1000 * second});
    }
    QTest::newRow("40 s of drawing plays at 2x") << minute << kRoomFormatVersion << seconds << 2.0;
    QTest::newRow("first format") << Blocks{{0, dots(4)}, {0, dots(3, 4)}} << quint32(1) << Steps{{7, 0}} << 1.0;
}

void TestFilmRoute::timelineOfARoom()
{
    QFETCH(Blocks, blocks);
    QFETCH(quint32, version);
    QFETCH(Steps, steps);
    QFETCH(double, speed);
    const RoomContents contents = RoomContents::parse(roomFileBytes(blocks, version), QStringLiteral("room.sketch"));
    const Timeline timeline = decodeTimeline(RoomTimeline::encode(contents));
    // Checked first, because a timeline that is not whole has no steps and would pass for the
    // empty room in the next comparison.
    QVERIFY(timeline.whole);
    QCOMPARE(timeline.steps, steps);
    QCOMPARE(timeline.speed, speed);
    QCOMPARE(timeline.records, contents.records);
}

// Past kMaxTimedRecords, the oldest records come as the picture they draw, at the time
// of the block they end in: the answer stays under its bound and the replay still ends
// on the room's picture.
void TestFilmRoute::timelineIsBounded()
{
    constexpr int kPerBlock = 4096;
    constexpr qint64 t = 1'766'000'000'000;
    // The cut falls half-way through the fourth block.
    const int count = int(RoomTimeline::kMaxTimedRecords) + 3 * kPerBlock + kPerBlock / 2;
    // Rounded up, so a shorter last block is counted too.
    const int journal = (count + kPerBlock - 1) / kPerBlock;
    Blocks blocks{{t, {}}};
    for (int from = 0; from < count; from += kPerBlock)
        blocks.append({t + 100 * (from / kPerBlock), dots(std::min(kPerBlock, count - from), from)});
    const RoomContents contents = RoomContents::parse(roomFileBytes(blocks), QStringLiteral("room.sketch"));
    const QByteArray answer = RoomTimeline::encode(contents);
    QVERIFY2(answer.size() <= RoomTimeline::kMaxSize, qPrintable(QString::number(answer.size())));
    const Timeline timeline = decodeTimeline(answer);
    QVERIFY(timeline.whole);
    const qsizetype timed = RoomTimeline::kMaxTimedRecords * 8;
    // The newest records must come through byte for byte; only those before them may be replaced.
    QCOMPARE(timeline.records.right(timed), contents.records.right(timed));
    PadHistory picture;
    // Builds the expected picture from just the old part, 3.5 blocks or 14336 records. Its record
    // count is what the answer should hold in their place.
    picture.append(contents.records.constData(), std::size_t(contents.records.size() - timed));
    const int pictureCount = int(picture.recordCount());
    QCOMPARE(timeline.records.size(), pictureCount * 8 + timed);
    QCOMPARE(paintRoom(timeline.records), paintRoom(contents.records));
    // The picture shows with the rest of the block it was cut in, at that block's time,
    // then the blocks after it 100 ms apart.
    QCOMPARE(timeline.steps.size(), journal - 3);
    // Three blocks vanish into the picture. The fourth gives its other 2048 records, so the first
    // step ends that far behind the picture, at time 0.
    QCOMPARE(timeline.steps.first(), qMakePair(pictureCount + kPerBlock / 2, 0));
    // There are journal - 3 steps and the first is at 0, which leaves journal - 4 gaps of 100 ms.
    QCOMPARE(timeline.steps.last(), qMakePair(int(timeline.records.size() / 8), 100 * (journal - 4)));
}

void TestFilmRoute::timelineOnTheWebPort()
{
    WebRoom room;
    const auto ask = [&](const QByteArray &method) {
        return httpAsk(room.webPort(), method, "/timeline", "Content-Length: 0\r\n");
    };
    // A relay without a room file knows no times.
    QVERIFY(ask("GET").startsWith("HTTP/1.1 404 "));
    // The method is refused although no timeline is set yet, so that check does not depend on the
    // route.
    const QByteArray refused = ask("POST");
    QVERIFY2(refused.startsWith("HTTP/1.1 405 ") && refused.contains("\r\nAllow: GET\r\n"), refused.constData());

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("room.sketch"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(roomFileBytes({{1000, dots(5)}, {1500, dots(2, 5)}}));
    file.close();
    quint64 position = 1;
    // The same kind of route serves any bytes its function returns, here the encoded timeline in
    // place of a film.
    room.web->timeline = new FilmRoute([path] { return RoomTimeline::ofRoomFile(path); }, [&] { return position; },
                                       room.web.get());
    const QByteArray answer = ask("GET");
    QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"), answer.constData());
    QVERIFY(answer.contains("\r\nContent-Type: application/octet-stream\r\n"));
    QCOMPARE(bodyOf(answer), RoomTimeline::ofRoomFile(path));
    // A file that cannot be read is the relay's failure, said in its log.
    QStringList notices;
    room.web->timeline->what = QStringLiteral("the room's timeline");
    room.web->timeline->notice = [&](const QString &line) { notices << line; };
    QVERIFY(QFile::remove(path));
    // The answer for the old position is kept and would still be served without the file; a new
    // position forces a fresh reading.
    ++position;
    QVERIFY(ask("GET").startsWith("HTTP/1.1 500 "));
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices.first().startsWith(QStringLiteral("web port: cannot make the room's timeline: ")),
             qPrintable(notices.first()));
}

// Sockets and the waits need an event loop but no display; QImage works without one.
QTEST_GUILESS_MAIN(TestFilmRoute)
#include "tst_filmroute.moc"
