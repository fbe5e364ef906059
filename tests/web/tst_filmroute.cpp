#include "pad/padimage.h"
#include "store/padhistory.h"
#include "store/roomfile.h"
#include "tests/web/webroom.h"
#include "web/filmroute.h"
#include "web/roompicture.h"

#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <gif_lib.h>
#include <stdexcept>

using namespace webroom;

namespace {

// A film drawn on the route's thread only when the test lets it, counting the drawings.
struct HeldRender
{
    QSemaphore go;
    std::atomic<int> started{0};
    std::atomic<bool> fails{false};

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

struct Answers
{
    QList<int> statuses;
    QList<QByteArray> films;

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
    file.close();
    int error = 0;
    GifFileType *decoded = DGifOpenFileName(QFile::encodeName(path).constData(), &error);
    if (!decoded)
        return {};
    QImage picture;
    if (DGifSlurp(decoded) == GIF_OK && decoded->SColorMap) {
        picture = QImage(decoded->SWidth, decoded->SHeight, QImage::Format_RGB32);
        for (int index = 0; index < decoded->ImageCount; ++index) {
            const SavedImage &image = decoded->SavedImages[index];
            const GifImageDesc &area = image.ImageDesc;
            for (int row = 0; row < area.Height; ++row)
                for (int column = 0; column < area.Width; ++column) {
                    const GifColorType colour =
                        decoded->SColorMap->Colors[image.RasterBits[row * area.Width + column]];
                    picture.setPixel(area.Left + column, area.Top + row, qRgb(colour.Red, colour.Green, colour.Blue));
                }
        }
    }
    DGifCloseFile(decoded, &error);
    return picture;
}

} // namespace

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
};

// Requests for the room as it is share one drawing, then its film; a change draws anew.
void TestFilmRoute::oneDrawingPerPosition()
{
    HeldRender held;
    quint64 position = 7;
    int caughtUp = 0;
    Answers answers;
    FilmRoute route(held.render(), [&] { return position; });
    route.catchUp = [&] { ++caughtUp; };
    route.request(answers.take());
    route.request(answers.take());
    QCOMPARE(answers.statuses, QList<int>());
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
    QCOMPARE(answers.statuses, QList<int>{503});
    // A request for a position being drawn still waits for it.
    position = 2;
    route.request(answers.take());
    QCOMPARE(answers.statuses, QList<int>{503});
    held.go.release(2);
    QTRY_COMPARE(answers.statuses.size(), 4);
    QCOMPARE(answers.statuses.count(200), 3);
    QCOMPARE(held.started.load(), 2);
}

void TestFilmRoute::failureIsNotKept()
{
    HeldRender held;
    held.fails = true;
    QStringList notices;
    Answers answers;
    FilmRoute route(held.render(), [] { return quint64(5); });
    route.notice = [&](const QString &line) { notices << line; };
    held.go.release();
    route.request(answers.take());
    QTRY_COMPARE(answers.statuses, QList<int>{500});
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
        QTRY_COMPARE(held.started.load(), 1);
        held.go.release();
    }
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
    RoomFile file(path, *SyncPolicy::parse(QStringLiteral("always")), history);
    file.open();
    for (int index = 0; index < 5; ++index) {
        const QByteArray batch = records({{10 + 40 * index, 20}, {300 - 30 * index, 150 + index}, {-3, 205}});
        file.append(batch.constData(), std::size_t(batch.size()));
    }
    Answers answers;
    FilmRoute route(FilmRoute::fromRoomFile(path), [] { return quint64(1); });
    route.request(answers.take());
    QTRY_COMPARE(answers.statuses, QList<int>{200});
    QCOMPARE(lastFrameOf(answers.films.first()), paintRoom(history.replay()).convertToFormat(QImage::Format_RGB32));
}

void TestFilmRoute::servedOnTheWebPort()
{
    WebRoom room;
    QVERIFY(httpGet(room.webPort(), "/film.gif").startsWith("HTTP/1.1 404 "));
    HeldRender held;
    quint64 position = 1;
    room.web->film = new FilmRoute(held.render(), [&] { return position; }, room.web.get());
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

QTEST_GUILESS_MAIN(TestFilmRoute)
#include "tst_filmroute.moc"
