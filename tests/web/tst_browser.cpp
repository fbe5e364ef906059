// The page in a real browser: Debian's headless Chromium joins a room served as
// sketchpad-relay --web serves it, is driven with real input events over the DevTools
// protocol, and its canvas is read back and held against the window's own drawing.

#include "pad/dotstamp.h"
#include "store/roomfile.h"
#include "tests/web/chromium.h"
#include "tests/web/roomsdirectory.h"
#include "tests/web/webroom.h"
#include "ui/form1.h"
#include "ui/sketchpad.h"
#include "web/filmroute.h"
#include "web/roomtimeline.h"

#include <QApplication>
#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <algorithm>
#include <memory>

using namespace webroom;

namespace {

// Points of a drag in pad pixels: inside, then out across the left and top edges and far
// beyond the right and bottom ones, as a held pointer may go.
const QList<QPoint> kDrag = {{20, 30}, {21, 30}, {40, 52}, {80, 90}, {3, 100}, {-7, 120},
                             {-30, -12}, {150, 60}, {318, 205}, {400, 300}, {200, 100}};

// The pad as the window draws these records.
QImage windowPad(const QList<QPoint> &dots)
{
    SketchPad pad;
    pad.resize(kPadSize);
    for (const QPoint &dot : dots)
        pad.drawDot(dot.x(), dot.y());
    return pad.image();
}

// What the window's pad shows before its first dot.
QImage windowEmptyPad()
{
    TForm1 form;
    return form.Image1->picture();
}

// A phone held upright: 390 by 844 CSS pixels, three device pixels to each.
const QJsonObject kPhone = {{QStringLiteral("width"), 390}, {QStringLiteral("height"), 844},
                            {QStringLiteral("deviceScaleFactor"), 3}, {QStringLiteral("mobile"), true}};

class BrowserFixture
{
public:
    explicit BrowserFixture(WebRoom::Memory kept = WebRoom::Memory::Recorder)
        : room(kept)
    {
    }

    // Opens the page, on a screen like screen when one is given, and waits until it has
    // joined the room.
    bool open(const QJsonObject &screen = QJsonObject())
    {
        if (!browser.start())
            return false;
        if (!screen.isEmpty())
            browser.call(QStringLiteral("Emulation.setDeviceMetricsOverride"), screen);
        browser.call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), room.url()}});
        return statusBecomes(QStringLiteral("connected")) && room.web->webParticipants() == 1;
    }

    QString status() { return browser.evaluate(QStringLiteral("document.getElementById('status').textContent")).toString(); }
    QString participants()
    {
        return browser.evaluate(QStringLiteral("document.getElementById('participants').textContent")).toString();
    }
    bool statusBecomes(const QString &expected)
    {
        return QTest::qWaitFor([&] { return status() == expected || !browser.error().isEmpty(); }, kWaitMs)
            && browser.error().isEmpty();
    }

    // The pad's box on the page, in CSS pixels.
    QRectF padBox()
    {
        const QJsonObject box = browser.evaluate(QStringLiteral(
            "(() => { const r = document.getElementById('pad').getBoundingClientRect();"
            " return {x: r.left, y: r.top, w: r.width, h: r.height}; })()")).toObject();
        return QRectF(box.value(QStringLiteral("x")).toDouble(), box.value(QStringLiteral("y")).toDouble(),
                      box.value(QStringLiteral("w")).toDouble(), box.value(QStringLiteral("h")).toDouble());
    }

    // What the page shows, in device pixels.
    QImage screenshot()
    {
        const QJsonObject shot = browser.call(QStringLiteral("Page.captureScreenshot"));
        return QImage::fromData(QByteArray::fromBase64(shot.value(QStringLiteral("data")).toString().toLatin1()), "PNG")
            .convertToFormat(QImage::Format_RGB32);
    }

    // Where a pad pixel's centre lies on the page, in CSS pixels.
    QPointF onPage(QPoint padPoint)
    {
        const QRectF box = padBox();
        return QPointF(box.x() + (padPoint.x() + 0.5) * box.width() / kPadSize.width(),
                       box.y() + (padPoint.y() + 0.5) * box.height() / kPadSize.height());
    }

    // The canvas's pixels, read back through the page's own 2D context.
    QImage canvas()
    {
        const QByteArray rgb = QByteArray::fromBase64(browser.evaluate(QStringLiteral(
            "(() => { const c = document.getElementById('pad');"
            " const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
            " let s = ''; for (let i = 0; i < d.length; i += 4) s += String.fromCharCode(d[i], d[i + 1], d[i + 2]);"
            " return btoa(s); })()")).toString().toLatin1());
        QImage image(kPadSize, QImage::Format_RGB32);
        if (rgb.size() != kPadSize.width() * kPadSize.height() * 3)
            return QImage();
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const char *p = rgb.constData() + (y * image.width() + x) * 3;
                image.setPixel(x, y, qRgb(uchar(p[0]), uchar(p[1]), uchar(p[2])));
            }
        }
        return image;
    }

    bool canvasBecomes(const QImage &expected)
    {
        return QTest::qWaitFor([&] { return canvas() == expected || !browser.error().isEmpty(); }, kWaitMs)
            && canvas() == expected;
    }

    // The text of the page's element with this id.
    QString text(const char *id)
    {
        return browser.evaluate(QStringLiteral("document.getElementById('%1').textContent").arg(QLatin1String(id)))
            .toString();
    }
    void pressReplay() { browser.evaluate(QStringLiteral("document.getElementById('replay-button').click(); true")); }
    // Moves the replay's slider to value, as a viewer's drag does; returns the speed it shows.
    QString slideReplaySpeed(const char *value)
    {
        browser.evaluate(QStringLiteral("(() => { const s = document.getElementById('replay-speed'); s.value = %1;"
                                        " s.dispatchEvent(new Event('input')); return true; })()")
                             .arg(QLatin1String(value)));
        return text("replay-speed-text");
    }

    QImage roomPicture()
    {
        return room.web->replayRecords ? QImage::fromData(roomPngBytes(), "PNG").convertToFormat(QImage::Format_RGB32)
                                       : QImage();
    }

    WebRoom room;
    Chromium browser;

private:
    QByteArray roomPngBytes()
    {
        return bodyOf(httpGet(room.webPort(), "/room.png"));
    }
};

// A room that remembers in a room file, whose blocks are marked with the time now
// holds, and whose web front serves its timeline as sketchpad-relay --room does.
class TimedRoom
{
public:
    explicit TimedRoom(WebRoom &room)
        : m_room(room)
    {
        const QString path = m_dir.filePath(QStringLiteral("room.sketch"));
        m_file = std::make_unique<RoomFile>(path, *SyncPolicy::parse(QStringLiteral("always")), room.memory.history(),
                                            [this] { return now; });
        m_file->open();
        room.memory.keepIn(m_file.get());
        room.web->timeline = new FilmRoute([path] { return RoomTimeline::ofRoomFile(path); },
                                           [&room] { return room.relay.room().counters().bytesIn; }, room.web.get());
    }
    ~TimedRoom() { m_room.memory.keepIn(nullptr); }

    qint64 now = 1'766'000'000'000;

private:
    WebRoom &m_room;
    QTemporaryDir m_dir;
    std::unique_ptr<RoomFile> m_file;
};

} // namespace

class TestBrowser : public QObject
{
    Q_OBJECT
private slots:
    void emptyPadLooksLikeTheWindows();
    void mouseDragReachesEveryone();
    void touchDragReachesEveryone();
    void tcpRecordsAppearOnThePage();
    void pageRejoinsAndRedraws();
    void clearEmptiesThePage();
    void rejoiningBacksOff();
    void acceptAndCloseIsAskedAsRefused();
    void phoneGetsThePadAcrossItsWidth();
    void replayPlaysTheRoomThenShowsItLive();
    void replayInParts();
    void aNamedRoomsPageIsThatRooms();
    void linksShowTheirRole();
};

// Before the first dot the pad shows the window's background, outlined so that it can
// be found; the first dot turns it white, as in the window, and the outline goes.
void TestBrowser::emptyPadLooksLikeTheWindows()
{
    BrowserFixture fixture;
    QVERIFY2(fixture.open(), qPrintable(fixture.browser.error()));
    const QImage emptyPad = windowEmptyPad();
    const QRgb background = emptyPad.pixel(0, 0);
    // At 800 by 600 the pad is drawn at twice its size, on whole pixels.
    const QRect box = fixture.padBox().toRect();
    QCOMPARE(box.size(), kPadSize * 2);
    const auto outline = [](const QImage &screen, const QRect &box) {
        QList<QRgb> ring;
        for (int x = box.left() - 1; x <= box.right() + 1; ++x)
            ring << screen.pixel(x, box.top() - 1) << screen.pixel(x, box.bottom() + 1);
        for (int y = box.top(); y <= box.bottom(); ++y)
            ring << screen.pixel(box.left() - 1, y) << screen.pixel(box.right() + 1, y);
        return ring;
    };

    QImage screen = fixture.screenshot();
    QCOMPARE(screen.copy(box), emptyPad.scaled(box.size()));
    const QList<QRgb> ring = outline(screen, box);
    QVERIFY(ring.front() != background);
    QCOMPARE(ring.count(ring.front()), ring.size());
    QCOMPARE(screen.pixel(box.left() - 3, box.center().y()), background);
    // The page sends nothing by itself.
    QTest::qWait(300);
    QCOMPARE(fixture.room.recorder->received, QByteArray());

    TcpPeer peer(fixture.room.tcpPort());
    QVERIFY(peer.waitConnected());
    const QList<QPoint> dots = {{100, 60}};
    peer.socket.write(records(dots));
    const QImage drawn = windowPad(dots);
    QVERIFY(fixture.canvasBecomes(drawn));
    screen = fixture.screenshot();
    QCOMPARE(screen.copy(box), drawn.scaled(box.size()));
    QCOMPARE(outline(screen, box), QList<QRgb>(ring.size(), background));
}

void TestBrowser::mouseDragReachesEveryone()
{
    BrowserFixture fixture;
    QVERIFY2(fixture.open(), qPrintable(fixture.browser.error()));
    Chromium &browser = fixture.browser;
    const auto mouse = [&](const char *type, QPoint padPoint, bool held) {
        const QPointF at = fixture.onPage(padPoint);
        browser.call(QStringLiteral("Input.dispatchMouseEvent"),
                     {{QStringLiteral("type"), QLatin1String(type)}, {QStringLiteral("x"), at.x()},
                      {QStringLiteral("y"), at.y()}, {QStringLiteral("button"), held ? "left" : "none"},
                      {QStringLiteral("buttons"), held ? 1 : 0}, {QStringLiteral("clickCount"), held ? 1 : 0}});
    };
    // Hovering sends nothing; the press itself sends nothing; every held move sends its
    // point, outside the pad too; after the release nothing more goes.
    mouse("mouseMoved", {100, 100}, false);
    mouse("mousePressed", kDrag.front(), true);
    for (const QPoint &point : kDrag.mid(1))
        mouse("mouseMoved", point, true);
    mouse("mouseReleased", kDrag.back(), true);
    mouse("mouseMoved", {50, 50}, false);
    QVERIFY2(browser.error().isEmpty(), qPrintable(browser.error()));

    const QList<QPoint> sent = kDrag.mid(1);
    QVERIFY(fixture.room.recorded(sent.size()));
    QTest::qWait(200);
    QCOMPARE(points(fixture.room.recorder->received), sent);
    const QImage expected = windowPad(sent);
    QVERIFY(fixture.canvasBecomes(expected));
    QCOMPARE(fixture.roomPicture(), expected);
}

void TestBrowser::touchDragReachesEveryone()
{
    BrowserFixture fixture;
    QVERIFY2(fixture.open(), qPrintable(fixture.browser.error()));
    Chromium &browser = fixture.browser;
    browser.call(QStringLiteral("Emulation.setTouchEmulationEnabled"),
                 {{QStringLiteral("enabled"), true}, {QStringLiteral("maxTouchPoints"), 1}});
    const auto touch = [&](const char *type, const QList<QPoint> &padPoints) {
        QJsonArray touchPoints;
        for (const QPoint &padPoint : padPoints) {
            const QPointF at = fixture.onPage(padPoint);
            touchPoints.append(QJsonObject{{QStringLiteral("x"), at.x()}, {QStringLiteral("y"), at.y()},
                                           {QStringLiteral("id"), 1}});
        }
        browser.call(QStringLiteral("Input.dispatchTouchEvent"),
                     {{QStringLiteral("type"), QLatin1String(type)}, {QStringLiteral("touchPoints"), touchPoints}});
    };
    touch("touchStart", {kDrag.front()});
    for (const QPoint &point : kDrag.mid(1))
        touch("touchMove", {point});
    touch("touchEnd", {});
    QVERIFY2(browser.error().isEmpty(), qPrintable(browser.error()));

    const QList<QPoint> sent = kDrag.mid(1);
    QVERIFY(fixture.room.recorded(sent.size()));
    QTest::qWait(200);
    QCOMPARE(points(fixture.room.recorder->received), sent);
    QVERIFY(fixture.canvasBecomes(windowPad(sent)));
}

void TestBrowser::tcpRecordsAppearOnThePage()
{
    BrowserFixture fixture;
    QVERIFY2(fixture.open(), qPrintable(fixture.browser.error()));
    // The page counts who is in the room, the recorder included, and saves its picture
    // under the day's date.
    QVERIFY(QTest::qWaitFor([&] { return fixture.participants() == QStringLiteral("2 in the room \u00b7"); }, kWaitMs));
    const QJsonObject link = fixture.browser.evaluate(QStringLiteral(
        "(() => { const a = document.getElementById('save');"
        " a.addEventListener('click', (e) => e.preventDefault()); a.click();"
        " return {path: new URL(a.href).pathname, name: a.download}; })()")).toObject();
    QCOMPARE(link.value(QStringLiteral("path")).toString(), QStringLiteral("/room.png"));
    QCOMPARE(link.value(QStringLiteral("name")).toString(),
             QStringLiteral("sketchpad-%1.png").arg(QDate::currentDate().toString(Qt::ISODate)));
    TcpPeer peer(fixture.room.tcpPort());
    QVERIFY(peer.waitConnected());
    QVERIFY(QTest::qWaitFor([&] { return fixture.participants() == QStringLiteral("3 in the room \u00b7"); }, kWaitMs));
    // Cut inside records, so that the page's messages end mid-record too.
    const QList<QPoint> dots = {{0, 0}, {320, 208}, {-5, 104}, {160, 213}, {100, 50}, {101, 50}};
    const QByteArray bytes = records(dots);
    for (qsizetype from = 0; from < bytes.size(); from += 11) {
        peer.socket.write(bytes.mid(from, 11));
        peer.socket.flush();
        QTest::qWait(30);
    }
    const QImage expected = windowPad(dots);
    QVERIFY(fixture.canvasBecomes(expected));
    QVERIFY(fixture.room.recorded(dots.size()));
    QCOMPARE(fixture.roomPicture(), expected);
}

// The web port goes away and comes back: the page says it is rejoining, keeps trying
// while nothing answers, and once back shows the room's picture, what it missed
// included, drawn over what it had.
void TestBrowser::pageRejoinsAndRedraws()
{
    BrowserFixture fixture(WebRoom::Memory::Room);
    QVERIFY2(fixture.open(), qPrintable(fixture.browser.error()));
    TcpPeer artist(fixture.room.tcpPort());
    QVERIFY(artist.waitConnected());
    // Dots on top of each other, so that the picture's order differs from the room's.
    const QList<QPoint> before = {{50, 50}, {54, 52}, {50, 50}, {0, 0}, {320, 208}, {57, 49}};
    artist.socket.write(records(before));
    QVERIFY(fixture.canvasBecomes(windowPad(before)));

    const quint16 port = fixture.room.webPort();
    fixture.room.stopWeb();
    QVERIFY(fixture.statusBecomes(QStringLiteral("reconnecting")));
    // Meanwhile the port answers and hangs up at once, as a relay on its way up may.
    QTcpServer door;
    QVERIFY(door.listen(QHostAddress::LocalHost, port));
    int knocks = 0;
    QObject::connect(&door, &QTcpServer::newConnection, &door, [&] {
        while (QTcpSocket *socket = door.nextPendingConnection()) {
            ++knocks;
            socket->abort();
            socket->deleteLater();
        }
    });
    const QList<QPoint> meanwhile = {{52, 51}, {200, 100}, {-3, 104}};
    artist.socket.write(records(meanwhile));
    QVERIFY(fixture.room.recorded(before.size() + meanwhile.size()));
    QVERIFY(QTest::qWaitFor([&] { return knocks >= 2; }, kWaitMs));
    QCOMPARE(fixture.status(), QStringLiteral("reconnecting"));
    door.close();

    QVERIFY(fixture.room.startWeb(port));
    QVERIFY(fixture.statusBecomes(QStringLiteral("connected")));
    const QImage expected = windowPad(before + meanwhile);
    QVERIFY(fixture.canvasBecomes(expected));
    QCOMPARE(fixture.roomPicture(), expected);
    QCOMPARE(fixture.room.web->webParticipants(), 1);
}

// The wait before each try, after so many tries since a link last stood: drawn up to a
// cap from half a second, doubling, at most five seconds, with no end to the tries. A
// link stood when it carried a record both ways or stayed open three seconds.
// The room's clear empties the page's pad as it was when the page opened, and what is
// drawn after it shows; a page that was away while the room was cleared and drawn again
// comes back to exactly the room's picture, the old dots gone.
void TestBrowser::clearEmptiesThePage()
{
    BrowserFixture fixture(WebRoom::Memory::Room);
    QVERIFY2(fixture.open(), qPrintable(fixture.browser.error()));
    const QImage freshCanvas = fixture.canvas();
    const QRect box = fixture.padBox().toRect();
    const QImage freshScreen = fixture.screenshot().copy(box.adjusted(-1, -1, 1, 1));
    QCOMPARE(freshScreen.copy(1, 1, box.width(), box.height()), windowEmptyPad().scaled(box.size()));
    TcpPeer artist(fixture.room.tcpPort());
    QVERIFY(artist.waitConnected());
    const QList<QPoint> before = {{50, 50}, {54, 52}, {300, 200}};
    artist.socket.write(records(before));
    QVERIFY(fixture.canvasBecomes(windowPad(before)));

    fixture.room.relay.room().clear();
    QVERIFY(fixture.canvasBecomes(freshCanvas));
    // Outline and all, as when the page opened.
    QCOMPARE(fixture.screenshot().copy(box.adjusted(-1, -1, 1, 1)), freshScreen);
    const QList<QPoint> after = {{100, 100}, {10, 10}};
    artist.socket.write(records(after));
    QVERIFY(fixture.canvasBecomes(windowPad(after)));

    const quint16 port = fixture.room.webPort();
    fixture.room.stopWeb();
    QVERIFY(fixture.statusBecomes(QStringLiteral("reconnecting")));
    fixture.room.relay.room().clear();
    const QList<QPoint> whileAway = {{200, 150}};
    artist.socket.write(records(whileAway));
    QVERIFY(fixture.room.recorded(before.size() + after.size() + whileAway.size() + 2));
    QVERIFY(fixture.room.startWeb(port));
    QVERIFY(fixture.statusBecomes(QStringLiteral("connected")));
    QVERIFY(fixture.canvasBecomes(windowPad(whileAway)));
    QCOMPARE(fixture.roomPicture(), windowPad(whileAway));
}

void TestBrowser::rejoiningBacksOff()
{
    BrowserFixture fixture;
    QVERIFY2(fixture.open(), qPrintable(fixture.browser.error()));
    const auto evaluate = [&](const char *script) { return fixture.browser.evaluate(QLatin1String(script)).toArray(); };
    QCOMPARE(evaluate("[0, 1, 2, 3, 4, 5, 60, 5000].map((n) => retryDelay(n, () => 1))"),
             (QJsonArray{500, 1000, 2000, 4000, 5000, 5000, 5000, 5000}));
    QCOMPARE(evaluate("[0, 1, 2, 3, 4].map((n) => retryDelay(n, () => 0))"), (QJsonArray{0, 0, 0, 0, 0}));
    QCOMPARE(evaluate("[0, 1, 2, 3, 4].map((n) => retryDelay(n, () => 0.25))"),
             (QJsonArray{125, 250, 500, 1000, 1250}));
    // The browser's own draws stay under the cap and spread over it.
    const QJsonArray spread = evaluate(
        "[0, 4].map((n) => { const d = Array.from({length: 2000}, () => retryDelay(n));"
        " return [Math.min(...d), Math.max(...d)]; })");
    QVERIFY2(spread[0].toArray()[0].toDouble() >= 0 && spread[0].toArray()[0].toDouble() < 50
                 && spread[0].toArray()[1].toDouble() > 450 && spread[0].toArray()[1].toDouble() <= 500,
             qPrintable(QJsonDocument(spread).toJson(QJsonDocument::Compact)));
    QVERIFY2(spread[1].toArray()[0].toDouble() < 500 && spread[1].toArray()[1].toDouble() > 4500
                 && spread[1].toArray()[1].toDouble() <= 5000,
             qPrintable(QJsonDocument(spread).toJson(QJsonDocument::Compact)));

    // [open ms, sent a record, received a record]
    QCOMPARE(evaluate("[[10, true, true], [10, true, false], [10, false, true], [2999, false, false],"
                      " [3000, false, false], [0, false, false], [60000, false, true]]"
                      ".map(([ms, sent, received]) => linkStood(ms, sent, received))"),
             (QJsonArray{true, false, false, false, true, false, true}));
}

// A relay that takes the page's WebSocket and closes it at once, as one that refuses by
// admission: the page's links open but never stand, so it waits as if refused. The
// page's draws are made the whole cap, so its tries come 0.5, 1.5 and 3.5 s after the
// loss and no sooner; a page that took an open link for a stand came every half second.
void TestBrowser::acceptAndCloseIsAskedAsRefused()
{
    constexpr int kWatchMs = 4000;
    BrowserFixture fixture;
    QVERIFY2(fixture.open(), qPrintable(fixture.browser.error()));
    fixture.browser.evaluate(QStringLiteral("Math.random = () => 1; true"));
    const quint16 port = fixture.room.webPort();
    QWebSocketServer door(QStringLiteral("door"), QWebSocketServer::NonSecureMode);
    int opened = 0;
    QObject::connect(&door, &QWebSocketServer::newConnection, &door, [&] {
        while (QWebSocket *socket = door.nextPendingConnection()) {
            ++opened;
            socket->close();
            socket->deleteLater();
        }
    });
    QElapsedTimer clock;
    fixture.room.stopWeb();
    clock.start();
    QVERIFY(door.listen(QHostAddress::LocalHost, port));
    QTest::qWait(kWatchMs);
    const qint64 watched = clock.elapsed();

    // Tries come late on a busy machine, never early.
    const QJsonArray waits = fixture.browser.evaluate(QStringLiteral("[0, 1, 2, 3, 4, 5].map((n) => retryDelay(n))"))
                                 .toArray();
    int allowed = 0;
    double at = 0;
    for (const QJsonValue wait : waits) {
        at += wait.toDouble();
        if (at <= double(watched))
            ++allowed;
    }
    QVERIFY2(opened <= allowed && opened >= 2,
             qPrintable(QStringLiteral("%1 links opened in %2 ms, at most %3 expected").arg(opened).arg(watched).arg(allowed)));
}

// A page at /r/NAME joins room NAME through /r/NAME/ws, names it, saves its picture,
// opens another room through its form, and shows why a room is refused.
void TestBrowser::aNamedRoomsPageIsThatRooms()
{
    RoomsDirectory directory(1);
    BrowserFixture fixture;
    fixture.room.web->setRooms(&directory);
    QVERIFY(fixture.browser.start());
    fixture.browser.call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), fixture.room.url("/r/attic")}});
    QVERIFY2(fixture.statusBecomes(QStringLiteral("connected")), qPrintable(fixture.browser.error()));
    QCOMPARE(directory.rooms.size(), std::size_t(1));
    QCOMPARE(directory.rooms.at("attic")->room.memberCount(), std::size_t(1));
    QCOMPARE(fixture.browser.evaluate(QStringLiteral("document.title")).toString(), QString::fromUtf8("attic \u00b7 sketchpad"));
    QCOMPARE(fixture.browser.evaluate(QStringLiteral("document.getElementById('roomname').textContent")).toString(),
             QStringLiteral("room attic"));
    QCOMPARE(fixture.browser.evaluate(QStringLiteral("new URL(document.getElementById('save').href).pathname")).toString(),
             QStringLiteral("/r/attic/room.png"));

    // What is drawn in the attic reaches the page, and nothing of it the default room.
    const QList<QPoint> dots = {{50, 60}, {51, 60}, {52, 61}};
    WebClient drawer(fixture.room.webPort(), QString(), QStringLiteral("/r/attic/ws"));
    QVERIFY(drawer.waitConnected());
    drawer.socket().sendBinaryMessage(records(dots));
    QVERIFY(fixture.canvasBecomes(windowPad(dots)));
    QVERIFY(fixture.room.recorder->received.isEmpty());

    // Another room, through the form: the directory holds one room at most, so the
    // cellar is refused, and the page says why.
    fixture.browser.evaluate(QStringLiteral("document.getElementById('another').value = 'cellar';"
                                            " document.getElementById('rooms').requestSubmit(); true"));
    QVERIFY(QTest::qWaitFor([&] {
        return fixture.browser.evaluate(QStringLiteral("location.pathname")).toString() == QStringLiteral("/r/cellar");
    }, kWaitMs));
    QVERIFY2(fixture.statusBecomes(QStringLiteral("all 1 rooms are taken")), qPrintable(fixture.status()));
    QCOMPARE(directory.rooms.size(), std::size_t(1));
}

// On a phone the pad spans the screen's width, a finger's position maps to the pad point
// under it exactly as the window floors its own, and the page may be zoomed.
void TestBrowser::phoneGetsThePadAcrossItsWidth()
{
    BrowserFixture fixture;
    QVERIFY2(fixture.open(kPhone), qPrintable(fixture.browser.error()));
    Chromium &browser = fixture.browser;
    QCOMPARE(browser.evaluate(QStringLiteral("window.innerWidth")).toInt(), 390);
    const QRectF box = fixture.padBox();
    // The width less the margins, in steps of 1/64 CSS pixel per pad pixel.
    const double steps = box.width() * 64 / kPadSize.width();
    QCOMPARE(steps, std::floor(steps));
    QCOMPARE(box.height() * 64 / kPadSize.height(), steps);
    QVERIFY2(box.width() <= 390 - 16 && box.width() > 390 - 16 - kPadSize.width() / 64.0,
             qPrintable(QString::number(box.width())));

    // Each touch lies on the first or the last 1/64 CSS pixel of a pad pixel, or just
    // off the pad's left or top edge.
    const int step = int(steps);
    const QList<QPoint> pixels = {{20, 30}, {20, 30}, {21, 30}, {0, 0}, {320, 208}, {-1, 100}, {160, -1}, {100, 104}};
    const QList<QPoint> within = {{0, 0}, {step - 1, step - 1}, {0, step - 1}, {0, 0}, {step - 1, step - 1},
                                  {step - 1, 0}, {0, step - 1}, {step - 1, 0}};
    QList<QPoint> sent;
    const auto touch = [&](const char *type, const QList<QPoint> &at64ths) {
        QJsonArray touchPoints;
        for (const QPoint &at : at64ths) {
            touchPoints.append(QJsonObject{{QStringLiteral("x"), box.x() + at.x() / 64.0},
                                           {QStringLiteral("y"), box.y() + at.y() / 64.0},
                                           {QStringLiteral("id"), 1}});
        }
        browser.call(QStringLiteral("Input.dispatchTouchEvent"),
                     {{QStringLiteral("type"), QLatin1String(type)}, {QStringLiteral("touchPoints"), touchPoints}});
    };
    touch("touchStart", {QPoint(100 * step, 100 * step)});
    for (qsizetype i = 0; i < pixels.size(); ++i) {
        const QPoint at = pixels[i] * step + within[i];
        touch("touchMove", {at});
        // What the window sends for this spot: its position in pad pixels, floored.
        sent.append(QPoint(int(std::floor(double(at.x()) / step)), int(std::floor(double(at.y()) / step))));
    }
    touch("touchEnd", {});
    QVERIFY2(browser.error().isEmpty(), qPrintable(browser.error()));
    QCOMPARE(sent, pixels);
    QVERIFY(fixture.room.recorded(sent.size()));
    QTest::qWait(200);
    QCOMPARE(points(fixture.room.recorder->received), sent);

    // Headless Chromium synthesizes no pinch; the page at least puts no bound on zooming.
    const QString viewport = browser.evaluate(QStringLiteral("document.querySelector('meta[name=viewport]').content")).toString();
    QVERIFY2(viewport.contains(QLatin1String("width=device-width")) && !viewport.contains(QLatin1String("user-scalable"))
                 && !viewport.contains(QLatin1String("maximum-scale")),
             qPrintable(viewport));
}

// The page plays the room back from its file's times, a second between blocks, over
// the live pad: each moment shows the room as it was, never a record that came since,
// and at the end the live pad shows again, what was drawn meanwhile included.
void TestBrowser::replayPlaysTheRoomThenShowsItLive()
{
    BrowserFixture fixture(WebRoom::Memory::Room);
    TimedRoom timed(fixture.room);
    QVERIFY2(fixture.open(), qPrintable(fixture.browser.error()));
    // Dots over each other, so that a picture drawn out of order would differ.
    const QList<QList<QPoint>> drawn = {{{40, 40}, {44, 42}}, {{48, 44}, {160, 100}}, {{42, 41}}, {{300, 200}, {0, 0}}};
    QList<QImage> moments{QImage(kPadSize, QImage::Format_RGB32)};
    moments.first().fill(Qt::black); // a canvas that holds nothing reads as black
    QList<QPoint> before;
    {
        TcpPeer artist(fixture.room.tcpPort());
        QVERIFY(artist.waitConnected());
        for (const QList<QPoint> &block : drawn) {
            artist.socket.write(records(block));
            before += block;
            QVERIFY(fixture.room.recorded(before.size()));
            moments.append(windowPad(before));
            timed.now += 1000;
        }
    }
    QVERIFY(fixture.canvasBecomes(moments.last()));

    const auto button = [&] { return fixture.text("replay-button"); };
    fixture.pressReplay();
    QVERIFY(QTest::qWaitFor([&] { return button() == QStringLiteral("Stop"); }, kWaitMs));
    QCOMPARE(fixture.text("replay-speed-text"), QStringLiteral("1\u00d7"));
    TcpPeer artist(fixture.room.tcpPort());
    QVERIFY(artist.waitConnected());
    const QList<QPoint> meanwhile = {{100, 150}};
    artist.socket.write(records(meanwhile));
    QList<int> seen;
    QElapsedTimer clock;
    clock.start();
    while (button() == QStringLiteral("Stop") && clock.elapsed() < kWaitMs) {
        const int moment = int(moments.indexOf(fixture.canvas()));
        if (button() != QStringLiteral("Stop"))
            break; // ended between the two looks
        QVERIFY2(moment >= 0, "the replay showed a pad the room never had");
        if (seen.isEmpty() || seen.last() != moment)
            seen.append(moment);
    }
    QCOMPARE(button(), QStringLiteral("Replay"));
    // The moments come in order, and at least one between the start and the end was seen.
    QStringList shown;
    for (const int moment : seen)
        shown << QString::number(moment);
    const auto between = [&](int moment) { return moment > 0 && moment < moments.size() - 1; };
    QVERIFY2(std::is_sorted(seen.begin(), seen.end()) && std::any_of(seen.begin(), seen.end(), between),
             qPrintable(QStringLiteral("moments seen: ") + shown.join(QLatin1Char(' '))));
    const QImage live = windowPad(before + meanwhile);
    QVERIFY(fixture.canvasBecomes(live));
    QCOMPARE(fixture.roomPicture(), live);

    // As fast as the slider goes, the record drawn meanwhile included; and stopped at once.
    QCOMPARE(fixture.slideReplaySpeed("s.max"), QStringLiteral("64\u00d7"));
    // Pressed, and waited for until it has shown and ended, however fast that was.
    QCOMPARE(fixture.browser.evaluate(QStringLiteral(
                 "new Promise((resolve) => { const b = document.getElementById('replay-button'); let shown = false;"
                 " const watch = new MutationObserver(() => {"
                 "   if (b.textContent === 'Stop') shown = true;"
                 "   else if (shown) { watch.disconnect(); resolve(true); } });"
                 " watch.observe(b, {childList: true, characterData: true, subtree: true}); b.click(); })")),
             QJsonValue(true));
    QCOMPARE(fixture.canvas(), live);
    QCOMPARE(fixture.slideReplaySpeed("0"), QStringLiteral("1\u00d7"));
    fixture.pressReplay();
    QVERIFY(QTest::qWaitFor([&] { return button() == QStringLiteral("Stop"); }, kWaitMs));
    fixture.pressReplay();
    QCOMPARE(button(), QStringLiteral("Replay"));
    QCOMPARE(fixture.canvas(), live);
}

// The replay's parts in the page, as tables: where the timeline is, which steps are
// due, which answers are refused, the clear record; and a relay that keeps no times.
void TestBrowser::replayInParts()
{
    BrowserFixture fixture;
    QVERIFY2(fixture.open(), qPrintable(fixture.browser.error()));
    Chromium &browser = fixture.browser;
    const auto evaluate = [&](const char *script) { return browser.evaluate(QLatin1String(script)); };
    QCOMPARE(evaluate("['/', '/r/lab', '/r/lab/', '/r/a-b_9'].map(timelineUrl)").toArray(),
             (QJsonArray{"/timeline", "/r/lab/timeline", "/r/lab/timeline", "/r/a-b_9/timeline"}));
    // [next, ms] on the steps' times [0, 0, 400, 1400]
    QCOMPARE(evaluate("[[0, -1], [0, 0], [0, 399], [2, 400], [3, 1399], [3, 1400], [4, 99999]]"
                      ".map(([next, ms]) => dueStep([0, 0, 400, 1400], next, ms))").toArray(),
             (QJsonArray{0, 2, 2, 3, 3, 4, 4}));
    QCOMPARE(evaluate("[0, 1, 3, 6].map(speedOf)").toArray(), (QJsonArray{1, 2, 8, 64}));

    // An answer of records, steps and a speed; null where it does not hold together.
    QCOMPARE(evaluate("(() => {"
                      " const make = (count, steps, speed, size) => {"
                      "   const v = new DataView(new ArrayBuffer(size ?? 16 + 8 * steps.length + 8 * count));"
                      "   v.setUint32(0, count, true); v.setUint32(4, steps.length, true);"
                      "   v.setFloat64(8, speed, true);"
                      "   steps.forEach(([end, ms], i) => {"
                      "     v.setUint32(16 + 8 * i, end, true); v.setUint32(20 + 8 * i, ms, true); });"
                      "   return v.buffer; };"
                      " const t = parseTimeline(make(2, [[1, 0], [2, 700]], 1.5));"
                      " return [JSON.stringify([t.count, t.ends, t.times, t.speed, t.records.byteLength]),"
                      "   parseTimeline(new ArrayBuffer(15)), parseTimeline(make(2, [[1, 0]], 1, 41)),"
                      "   parseTimeline(make(2, [[3, 0]], 1)), parseTimeline(make(2, [[2, 0], [1, 5]], 1)),"
                      "   parseTimeline(make(2, [[1, 5], [2, 0]], 1))]; })()").toArray(),
             (QJsonArray{"[2,[1,2],[0,700],1.5,16]", QJsonValue::Null, QJsonValue::Null, QJsonValue::Null,
                         QJsonValue::Null, QJsonValue::Null}));

    // A clear record empties the replay's pad; what follows is drawn on a fresh one.
    QCOMPARE(evaluate("(() => {"
                      " const pad = () => ({image: new ImageData(W, H), blank: true});"
                      " const cleared = pad(), fresh = pad(), emptied = pad();"
                      " [[50, 50], [CLEAR, CLEAR], [60, 70]].forEach(([x, y]) => replayRecord(cleared, x, y));"
                      " replayRecord(fresh, 60, 70);"
                      " [[50, 50], [CLEAR, 7], [CLEAR, CLEAR]].forEach(([x, y]) => replayRecord(emptied, x, y));"
                      " const same = cleared.image.data.every((v, i) => v === fresh.image.data[i]);"
                      " return [cleared.blank, same, emptied.blank]; })()")
                 .toArray(),
             (QJsonArray{false, true, true}));

    // Without a room file the relay has no times: the page says so and shows the live pad.
    TcpPeer peer(fixture.room.tcpPort());
    QVERIFY(peer.waitConnected());
    peer.socket.write(records({{100, 60}}));
    const QImage live = windowPad({{100, 60}});
    QVERIFY(fixture.canvasBecomes(live));
    fixture.pressReplay();
    QVERIFY(QTest::qWaitFor([&] { return !fixture.text("replay-note").isEmpty(); }, kWaitMs));
    QCOMPARE(fixture.text("replay-note"), QStringLiteral("no replay: the relay keeps no times for this room"));
    QCOMPARE(fixture.text("replay-button"), QStringLiteral("Replay"));
    QCOMPARE(fixture.canvas(), live);
}

// A page does what its link's key lets it: a refused link says why and does not join, a
// viewer's page says so and sends nothing on a drag, a moderator's page clears the room
// behind a confirmation.
void TestBrowser::linksShowTheirRole()
{
    BrowserFixture fixture;
    const AccessKeys keys(QByteArray(AccessKeys::kSecretSize, 'p'), AccessKeys::Role::Draw);
    fixture.room.web->setAccessKeys(keys);
    QList<QByteArray> cleared;
    fixture.room.web->clearRoom = [&](QByteArrayView room) {
        cleared.append(room.toByteArray());
        return true;
    };
    Chromium &browser = fixture.browser;
    QVERIFY2(browser.start(), qPrintable(browser.error()));
    const auto openLink = [&](const QByteArray &key) {
        // Through another page: a change of fragment alone would not load the page again.
        browser.call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), QStringLiteral("about:blank")}});
        browser.call(QStringLiteral("Page.navigate"),
                     {{QStringLiteral("url"), fixture.room.url(QStringLiteral("/#key=") + QString::fromLatin1(key))}});
    };
    const auto text = [&](const char *expression) { return browser.evaluate(QLatin1String(expression)).toString(); };

    openLink(QByteArray(AccessKeys::kKeySize, 'A'));
    QVERIFY(fixture.statusBecomes(QStringLiteral("the link's key is not this room's: ask for a new link")));
    QCOMPARE(fixture.room.web->webParticipants(), 0);

    openLink(keys.key({}, AccessKeys::Role::View));
    QVERIFY(fixture.statusBecomes(QStringLiteral("connected")));
    QCOMPARE(text("document.getElementById('role').textContent"), QStringLiteral("view only \u00b7"));
    QCOMPARE(text("String(document.getElementById('clear').hidden)"), QStringLiteral("true"));
    const auto mouse = [&](const char *type, QPoint padPoint) {
        const QPointF at = fixture.onPage(padPoint);
        browser.call(QStringLiteral("Input.dispatchMouseEvent"),
                     {{QStringLiteral("type"), QLatin1String(type)}, {QStringLiteral("x"), at.x()},
                      {QStringLiteral("y"), at.y()}, {QStringLiteral("button"), "left"},
                      {QStringLiteral("buttons"), 1}, {QStringLiteral("clickCount"), 1}});
    };
    mouse("mousePressed", kDrag.front());
    for (const QPoint &point : kDrag.mid(1))
        mouse("mouseMoved", point);
    mouse("mouseReleased", kDrag.back());
    QCOMPARE(text("String(sentOne)"), QStringLiteral("false"));
    // What others draw still shows on it.
    fixture.room.recorder->socket.write(records({{20, 30}}));
    QVERIFY(fixture.canvasBecomes(windowPad({{20, 30}})));
    QCOMPARE(fixture.room.relay.room().counters().bytesDroppedViewer, 0u);

    openLink(keys.key({}, AccessKeys::Role::Moderate));
    QVERIFY(fixture.statusBecomes(QStringLiteral("connected")));
    QCOMPARE(text("document.getElementById('role').textContent"), QString());
    QCOMPARE(text("String(document.getElementById('clear').hidden)"), QStringLiteral("false"));
    // Called off first, then confirmed: one clear.
    browser.evaluate(QStringLiteral("window.confirm = () => false; document.getElementById('clear').click();"));
    browser.evaluate(QStringLiteral("window.confirm = () => true; document.getElementById('clear').click();"));
    QVERIFY(QTest::qWaitFor([&] { return !cleared.isEmpty(); }, kWaitMs));
    QCOMPARE(cleared, QList<QByteArray>{"default"});
    QVERIFY2(browser.error().isEmpty(), qPrintable(browser.error()));
}

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    TestBrowser test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_browser.moc"
