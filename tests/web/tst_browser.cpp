// The page in a real browser: Debian's headless Chromium joins a room served as
// sketchpad-relay --web serves it, is driven with real input events over the DevTools
// protocol, and its canvas is read back and held against the window's own drawing.

#include "chromium.h"
#include "dotstamp.h"
#include "sketchpad.h"
#include "webroom.h"

#include <QApplication>
#include <QJsonArray>
#include <QtTest>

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

class BrowserFixture
{
public:
    // Opens the page and waits until it has joined the room.
    bool open()
    {
        if (!browser.start())
            return false;
        browser.call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), room.url()}});
        return QTest::qWaitFor([this] { return status() == QLatin1String("connected") || !browser.error().isEmpty(); },
                               kWaitMs)
            && browser.error().isEmpty() && room.web->webParticipants() == 1;
    }

    QString status() { return browser.evaluate(QStringLiteral("document.getElementById('status').textContent")).toString(); }

    // Where a pad pixel's centre lies on the page, in CSS pixels.
    QPointF onPage(QPoint padPoint)
    {
        const QJsonObject box = browser.evaluate(QStringLiteral(
            "(() => { const r = document.getElementById('pad').getBoundingClientRect();"
            " return {x: r.left, y: r.top, w: r.width, h: r.height}; })()")).toObject();
        const double scaleX = box.value(QStringLiteral("w")).toDouble() / kPadSize.width();
        const double scaleY = box.value(QStringLiteral("h")).toDouble() / kPadSize.height();
        return QPointF(box.value(QStringLiteral("x")).toDouble() + (padPoint.x() + 0.5) * scaleX,
                       box.value(QStringLiteral("y")).toDouble() + (padPoint.y() + 0.5) * scaleY);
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

} // namespace

class TestBrowser : public QObject
{
    Q_OBJECT
private slots:
    void pageJoinsTheRoom();
    void mouseDragReachesEveryone();
    void touchDragReachesEveryone();
    void tcpRecordsAppearOnThePage();
    void lostLinkIsShown();
};

void TestBrowser::pageJoinsTheRoom()
{
    BrowserFixture fixture;
    QVERIFY2(fixture.open(), qPrintable(fixture.browser.error()));
    // The page is white until a record comes back, and sends nothing by itself.
    QImage white(kPadSize, QImage::Format_RGB32);
    white.fill(Qt::white);
    QCOMPARE(fixture.canvas(), white);
    QTest::qWait(300);
    QCOMPARE(fixture.room.recorder->received, QByteArray());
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
    TcpPeer peer(fixture.room.tcpPort());
    QVERIFY(peer.waitConnected());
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

void TestBrowser::lostLinkIsShown()
{
    BrowserFixture fixture;
    QVERIFY2(fixture.open(), qPrintable(fixture.browser.error()));
    fixture.room.web.reset();
    QVERIFY(QTest::qWaitFor([&] { return fixture.status() == QLatin1String("link lost"); }, kWaitMs));
}

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    TestBrowser test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_browser.moc"
