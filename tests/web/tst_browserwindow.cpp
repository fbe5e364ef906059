// A browser and a real sketchpad window in one room: sketchpad-relay with its web port
// on 127.0.0.1, the window under Xvfb joined to it on port 51 (driven with xdotool,
// looked at with import), and headless Chromium on the relay's page (driven over the
// DevTools protocol). A drag in either shows in both, pixel for pixel.

#include "pad/dotstamp.h"
#include "tests/skiporfail.h"
#include "tests/support/e2eharness.h"
#include "tests/support/port51.h"
#include "tests/support/windowpixels.h"
#include "tests/web/chromium.h"
#include "ui/sketchpad.h"

#include <QApplication>
#include <QJsonObject>
#include <QPainter>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>

#include <cmath>

namespace {

constexpr int kWaitMs = 20000;

// Each record is eight bytes, x and then y as signed little-endian 32-bit numbers. Bytes of a
// record still on its way are left out, so this can be called while data arrives: 20 bytes give
// two points.
QList<QPoint> pointsOf(const QByteArray &bytes)
{
    QList<QPoint> result;
    for (qsizetype offset = 0; offset + 8 <= bytes.size(); offset += 8) {
        const auto *p = reinterpret_cast<const uchar *>(bytes.constData() + offset);
        result.append(QPoint(qFromLittleEndian<qint32>(p), qFromLittleEndian<qint32>(p + 4)));
    }
    return result;
}

// Draws the dots on a SketchPad made in this process, in the order given. Its image is the one
// reference for both the window on the screen and the canvas of the page.
QImage windowPad(const QList<QPoint> &dots)
{
    SketchPad pad;
    pad.resize(kPadSize);
    for (const QPoint &dot : dots)
        pad.drawDot(dot.x(), dot.y());
    return pad.image();
}

} // namespace

// The steps depend on each other: startRelay fills m_webPort before the browser opens the page,
// and startWindow fills m_form before windowPadShown or padOrigin can find the pad on the screen.
class TestBrowserWindow : public QObject, protected E2eHarness
{
    Q_OBJECT
private slots:
    void init();
    void browserAndWindowDrawTogether();
    void cleanup();

private:
    bool startRelay(QString *problem);
    bool startWindow(QString *problem);
    QImage windowPadShown() { return padOf(screen(), m_form); }
    QImage canvas();
    QPointF onPage(QPoint padPoint);

    // Zero stands for no page announced yet; startRelay reads the real number from the relay's
    // log.
    quint16 m_webPort = 0;
    TopLevel m_form;
    Chromium m_browser;
};

void TestBrowserWindow::init()
{
    // The port is fixed, so a busy one is found out before setUp starts anything.
    const QString busy = port51Problem();
    if (!busy.isEmpty())
        SKIP_OR_FAIL(qPrintable(busy));
    QString problem;
    QVERIFY2(setUp(&problem), qPrintable(problem));
}

bool TestBrowserWindow::startRelay(QString *problem)
{
    // Web port 0 lets the system pick a free port, so the number is known only once the relay has
    // written it to its log.
    QProcess *relay = E2eHarness::startRelay({QStringLiteral("--web"), QStringLiteral("127.0.0.1:0")}, problem);
    if (!relay)
        return false;
    static const QRegularExpression announced(QStringLiteral("web page at http://127\\.0\\.0\\.1:(\\d+)/"));
    (void)waitUntil([&] {
        const QRegularExpressionMatch match = announced.match(logOf(relay));
        m_webPort = match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
        // A relay that has ended will announce nothing more, so the wait stops then instead of
        // running its full 20 seconds.
        return m_webPort != 0 || relay->state() == QProcess::NotRunning;
    }, kWaitMs);
    // The port decides, not the result of the wait, and the log goes into the problem to show why
    // the relay gave up.
    if (m_webPort == 0)
        *problem = QStringLiteral("the relay did not serve its page: ") + logOf(relay);
    return m_webPort != 0;
}

bool TestBrowserWindow::startWindow(QString *problem)
{
    QProcess *window = launch();
    if (!window) {
        *problem = QStringLiteral("the program did not start");
        return false;
    }
    // An empty answer joins the relay on this machine's port 51.
    if (!answerPrompt(window->processId(), QString(), QStringLiteral("Return"), problem)) {
        *problem = QStringLiteral("the prompt did not take the answer ") + *problem;
        return false;
    }
    m_form = waitForWindow(QStringLiteral("Form1"), window->processId());
    if (!m_form.id)
        *problem = QStringLiteral("the window did not appear");
    return m_form.id != 0;
}

// The page packs red, green and blue of each pixel into a string and sends it as base64, since the
// result of evaluate is a JSON value and cannot hold raw bytes. Alpha is dropped.
QImage TestBrowserWindow::canvas()
{
    const QByteArray rgb = QByteArray::fromBase64(m_browser.evaluate(QStringLiteral(
        "(() => { const c = document.getElementById('pad');"
        " const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
        " let s = ''; for (let i = 0; i < d.length; i += 4) s += String.fromCharCode(d[i], d[i + 1], d[i + 2]);"
        " return btoa(s); })()")).toString().toLatin1());
    // A failed script or a canvas of another size gives a null image. That never equals the
    // expected picture, so a caller that polls keeps waiting.
    if (rgb.size() != kPadSize.width() * kPadSize.height() * 3)
        return QImage();
    QImage image(kPadSize, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const char *p = rgb.constData() + (y * image.width() + x) * 3;
            image.setPixel(x, y, qRgb(uchar(p[0]), uchar(p[1]), uchar(p[2])));
        }
    }
    return image;
}

// Scales a pad pixel to the page by the canvas's box as it is at this moment. The half aims at the
// middle of the pixel, away from its neighbours: with the box at 10 and twice the pad's width, pad
// x 30 gives 10 + 30.5 * 2 = 71. Points off the pad work alike, -4 giving 3.
QPointF TestBrowserWindow::onPage(QPoint padPoint)
{
    const QJsonObject box = m_browser.evaluate(QStringLiteral(
        "(() => { const r = document.getElementById('pad').getBoundingClientRect();"
        " return {x: r.left, y: r.top, w: r.width, h: r.height}; })()")).toObject();
    return QPointF(box.value(QStringLiteral("x")).toDouble()
                       + (padPoint.x() + 0.5) * box.value(QStringLiteral("w")).toDouble() / kPadSize.width(),
                   box.value(QStringLiteral("y")).toDouble()
                       + (padPoint.y() + 0.5) * box.value(QStringLiteral("h")).toDouble() / kPadSize.height());
}

// A failed check returns from the test function at once; Qt Test still calls this, so the harness
// is torn down on that path too.
void TestBrowserWindow::cleanup()
{
    tearDown();
}

// The list drawn grows with each drag and is checked three ways: against the records the peer
// received, the pixels of the window and the pixels of the canvas.
void TestBrowserWindow::browserAndWindowDrawTogether()
{
    QString problem;
    QVERIFY2(startRelay(&problem), qPrintable(problem));
    QVERIFY2(startWindow(&problem), qPrintable(problem));
    // A raw TCP peer of the same room sees the one order of records.
    QTcpSocket peer;
    QByteArray seen;
    connect(&peer, &QTcpSocket::readyRead, this, [&] { seen += peer.readAll(); });
    // The peer joins before anything is drawn and keeps all it receives, so its bytes can be
    // compared with the whole of drawn, not just the latest drag.
    peer.connectToHost(QHostAddress::LocalHost, kPort);
    QVERIFY(peer.waitForConnected(kWaitMs));
    QVERIFY2(m_browser.start(), qPrintable(m_browser.error()));
    m_browser.call(QStringLiteral("Page.navigate"),
                   {{QStringLiteral("url"), QStringLiteral("http://127.0.0.1:%1/").arg(m_webPort)}});
    QVERIFY(QTest::qWaitFor([&] {
        return m_browser.evaluate(QStringLiteral("document.getElementById('status').textContent")).toString()
            == QLatin1String("connected");
    }, kWaitMs));

    // A drag in the browser, partly off the pad.
    const QList<QPoint> browserDrag = {{30, 40}, {31, 41}, {60, 70}, {-4, 90}, {330, 100}, {160, 120}};
    // The page at a phone's landscape size, where the pad is drawn at twice its size.
    m_browser.call(QStringLiteral("Emulation.setDeviceMetricsOverride"),
                   {{QStringLiteral("width"), 700}, {QStringLiteral("height"), 480},
                    {QStringLiteral("deviceScaleFactor"), 1}, {QStringLiteral("mobile"), false}});
    // The box is measured again for each event through onPage, so the points follow the size set
    // just above.
    const auto mouse = [&](const char *type, QPoint padPoint) {
        const QPointF at = onPage(padPoint);
        m_browser.call(QStringLiteral("Input.dispatchMouseEvent"),
                       {{QStringLiteral("type"), QLatin1String(type)}, {QStringLiteral("x"), at.x()},
                        {QStringLiteral("y"), at.y()}, {QStringLiteral("button"), "left"},
                        {QStringLiteral("buttons"), 1}, {QStringLiteral("clickCount"), 1}});
    };
    mouse("mousePressed", browserDrag.front());
    for (const QPoint &point : browserDrag.mid(1))
        mouse("mouseMoved", point);
    mouse("mouseReleased", browserDrag.back());
    QVERIFY2(m_browser.error().isEmpty(), qPrintable(m_browser.error()));
    // The press itself sends no record, only the moves do: six points give five dots. The points
    // off the pad stay in the list with their own coordinates.
    QList<QPoint> drawn = browserDrag.mid(1);
    // Waiting for at least the count lets a surplus record end the wait too; the comparison after
    // it then shows both lists.
    QVERIFY(QTest::qWaitFor([&] { return pointsOf(seen).size() >= drawn.size(); }, kWaitMs));
    QCOMPARE(pointsOf(seen), drawn);
    QImage expected = windowPad(drawn);
    // Window and page take in the records in their own time, so each is polled until its picture
    // matches.
    QVERIFY(QTest::qWaitFor([&] { return difference(windowPadShown(), expected).isEmpty(); }, kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return canvas() == expected; }, kWaitMs));

    // A drag in the window, one move at a time so that no two moves merge into one.
    const QList<QPoint> windowDrag = {{200, 150}, {210, 150}, {250, 30}, {316, 204}};
    // The colons are needed: the variable being declared already hides the function of the same
    // name.
    const QPoint padOrigin = ::padOrigin(m_form);
    const auto moveTo = [&](QPoint padPoint) {
        const QPoint root = padOrigin + padPoint;
        return x().xdotool({QStringLiteral("mousemove"), QString::number(root.x()), QString::number(root.y())});
    };
    QVERIFY(moveTo(windowDrag.front()));
    QVERIFY(x().xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}));
    for (const QPoint &point : windowDrag.mid(1)) {
        QVERIFY(moveTo(point));
        drawn.append(point);
        // The point is in drawn before the wait, so its own record is waited for: the first move
        // here waits for six, five from the browser and one from the window.
        QVERIFY(QTest::qWaitFor([&] { return pointsOf(seen).size() >= drawn.size(); }, kWaitMs));
    }
    QVERIFY(x().xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}));
    QCOMPARE(pointsOf(seen), drawn);
    expected = windowPad(drawn);
    QVERIFY(QTest::qWaitFor([&] { return canvas() == expected; }, kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return difference(windowPadShown(), expected).isEmpty(); }, kWaitMs));

    // SKETCHPAD_WEB_SHOT=<file.png> keeps a picture of the page beside the window, for
    // the README: a ring drawn in the browser and a wave drawn in the window.
    const QString shot = qEnvironmentVariable("SKETCHPAD_WEB_SHOT");
    if (shot.isEmpty())
        return;
    QList<QPoint> ring;
    // Steps of 4 degrees; the last, at 360, falls on the first point (160, 105) and closes the
    // ring.
    for (int i = 0; i <= 90; ++i)
        ring.append(QPoint(100 + qRound(60 * std::cos(i * M_PI / 45)), 105 + qRound(60 * std::sin(i * M_PI / 45))));
    mouse("mousePressed", ring.front());
    for (const QPoint &point : ring.mid(1))
        mouse("mouseMoved", point);
    mouse("mouseReleased", ring.back());
    drawn += ring.mid(1);
    QVERIFY(moveTo({190, 105}));
    QVERIFY(x().xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}));
    // Inside this loop x is the number and hides the harness's x(), which moveTo still reaches
    // from its own scope. The last point is at 298.
    for (int x = 194; x <= 300; x += 4) {
        const QPoint point(x, 105 + qRound(45 * std::sin((x - 190) * M_PI / 55)));
        QVERIFY(moveTo(point));
        drawn.append(point);
        QVERIFY(QTest::qWaitFor([&] { return pointsOf(seen).size() >= drawn.size(); }, kWaitMs));
    }
    QVERIFY(x().xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}));
    // The button is up by now, so taking the pointer away from the drawing adds no dot.
    QVERIFY(moveTo({400, 400}));
    expected = windowPad(drawn);
    QVERIFY(QTest::qWaitFor([&] { return canvas() == expected; }, kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return difference(windowPadShown(), expected).isEmpty(); }, kWaitMs));
    const QImage window = x().grab().copy(m_form.geometry);
    const QImage page = QImage::fromData(QByteArray::fromBase64(
        m_browser.call(QStringLiteral("Page.captureScreenshot")).value(QStringLiteral("data")).toString().toLatin1()));
    QVERIFY(!window.isNull() && !page.isNull());
    // Three margins of 16 pixels across (left, between, right) and two down make up the 48 and the
    // 32.
    QImage both(window.width() + page.width() + 48, std::max(window.height(), page.height()) + 32, QImage::Format_RGB32);
    both.fill(QColor(0x50, 0x50, 0x50));
    QPainter painter(&both);
    painter.drawImage(16, 16, window);
    painter.drawImage(window.width() + 32, 16, page);
    painter.end();
    QVERIFY(both.save(shot));
}

int main(int argc, char *argv[])
{
    // Declared before the test so that it exists before windowPad makes a SketchPad and is
    // destroyed last.
    QApplication application(argc, argv);
    TestBrowserWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_browserwindow.moc"
