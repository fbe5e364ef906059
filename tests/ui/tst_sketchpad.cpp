/*
 * Checks SketchPad pixel by pixel: when its image comes into being, what a dot looks like, how
 * edges cut it, and how painting and mouse moves behave. The expected pictures come from QPainter,
 * which draws the same dots as plain ellipses in reference(), while drawnArea() reduces an image
 * to the rectangle that isn't white. Most tests work on a pad that is never shown; only the
 * repaint test needs an exposed window and a running event loop.
 */
#include "ui/sketchpad.h"

#include <QPainter>
#include <QtTest>

#include <limits>

namespace {

const QRgb kWhite = qRgb(255, 255, 255);
const QRgb kRed = qRgb(255, 0, 0);
const QRgb kBlack = qRgb(0, 0, 0);

// The pad as the ellipse primitive would leave it: white, with each dot drawn by
// QPainter itself, its bounding rectangle's right column and bottom row left out.
QImage reference(const QSize &size, const QList<QPoint> &dots)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(Qt::red);
    // A 9 by 9 rectangle outlined with a one-pixel pen covers 10 by 10 pixels: a dot at (100, 50)
    // fills columns 95 to 104 and rows 45 to 54.
    for (const QPoint &dot : dots)
        painter.drawEllipse(QRect(dot.x() - 5, dot.y() - 5, 9, 9));
    return image;
}

// The pixels that differ from white, as a bounding rectangle.
QRect drawnArea(const QImage &image)
{
    // Starts null and grows by one pixel at a time, so an all-white image yields QRect(), which
    // the tests compare against for "nothing drawn".
    QRect area;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != kWhite)
                area |= QRect(x, y, 1, 1);
    return area;
}

// Watches the pad from outside as an event filter. Returning false passes each event on; returning
// true would swallow the paint and leave the pad undrawn.
class PaintCounter : public QObject
{
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

} // namespace

class TestSketchPad : public QObject
{
    Q_OBJECT
private slots:
    void noImageBeforeFirstDot();
    void firstDotMakesWhiteImageOfPadSize();
    void dotPixelsAtCentre();
    void dotsMatchTheEllipse_data();
    void dotsMatchTheEllipse();
    void laterDotsCoverEarlierOnes();
    void manyDotsShareOneRepaint();
    void moveReportsShiftStateAndPosition_data();
    void moveReportsShiftStateAndPosition();
    void pictureIsWhatThePadShows();
};

void TestSketchPad::noImageBeforeFirstDot()
{
    SketchPad pad;
    pad.resize(321, 209);
    QVERIFY(pad.image().isNull());
    QVERIFY(!pad.autoFillBackground());
}

void TestSketchPad::firstDotMakesWhiteImageOfPadSize()
{
    SketchPad pad;
    pad.resize(321, 209);
    // A dot far off the pad still creates the image but leaves no mark on it, so the size and the
    // white ground can be checked alone.
    pad.drawDot(-100, -100);
    QCOMPARE(pad.image().size(), QSize(321, 209));
    QCOMPARE(drawnArea(pad.image()), QRect());
}

void TestSketchPad::dotPixelsAtCentre()
{
    SketchPad pad;
    pad.resize(321, 209);
    pad.drawDot(100, 50);
    const QImage &image = pad.image();
    // The disc is an even 10 pixels wide, so it can't be centred exactly: five columns lie left of
    // x = 100 and four lie right of it, and likewise for the rows.
    QCOMPARE(drawnArea(image), QRect(95, 45, 10, 10));
    QCOMPARE(image.pixel(100, 50), kRed);
    QCOMPARE(image.pixel(99, 49), kRed);
    // The rim runs along the square's edges at the middle rows and columns.
    QCOMPARE(image.pixel(95, 50), kBlack);
    QCOMPARE(image.pixel(104, 50), kBlack);
    QCOMPARE(image.pixel(100, 45), kBlack);
    QCOMPARE(image.pixel(100, 54), kBlack);
    // The corners are outside the disc.
    QCOMPARE(image.pixel(95, 45), kWhite);
    QCOMPARE(image.pixel(104, 54), kWhite);
    // Looks at a margin around the disc too, since smoothing would leave mixed colours along the
    // rim.
    for (int y = 40; y < 60; ++y)
        for (int x = 90; x < 110; ++x) {
            const QRgb pixel = image.pixel(x, y);
            QVERIFY2(pixel == kWhite || pixel == kRed || pixel == kBlack, "no blended pixels");
        }
}

void TestSketchPad::dotsMatchTheEllipse_data()
{
    QTest::addColumn<QPoint>("dot");
    QTest::addColumn<QRect>("area");
    QTest::newRow("inside") << QPoint(160, 100) << QRect(155, 95, 10, 10);
    // Columns -5 to 4 would be covered and only 0 to 4 exist, hence 5 by 5.
    QTest::newRow("top-left corner") << QPoint(0, 0) << QRect(0, 0, 5, 5);
    QTest::newRow("bottom-right corner") << QPoint(320, 208) << QRect(315, 203, 6, 6);
    QTest::newRow("left edge") << QPoint(2, 100) << QRect(0, 95, 7, 10);
    // The disc starts at row 207 and the pad ends at row 208. Only its two topmost rows show, and
    // the curve makes them 8 pixels wide instead of 10.
    QTest::newRow("bottom edge, top rows of the disc") << QPoint(50, 212) << QRect(46, 207, 8, 2);
    QTest::newRow("far outside, negative") << QPoint(-100, -100) << QRect();
    QTest::newRow("far outside, positive") << QPoint(1000, 1000) << QRect();
    // 326 - 5 = 321, one past the last column, 320.
    QTest::newRow("just outside the right edge") << QPoint(326, 100) << QRect();
    // Subtracting the radius from this value doesn't fit in 32 bits; a result that wrapped round
    // could put a dot on the pad.
    QTest::newRow("int32 minimum") << QPoint(std::numeric_limits<qint32>::min(), 5) << QRect();
    QTest::newRow("int32 maximum") << QPoint(5, std::numeric_limits<qint32>::max()) << QRect();
}

void TestSketchPad::dotsMatchTheEllipse()
{
    QFETCH(QPoint, dot);
    QFETCH(QRect, area);
    SketchPad pad;
    pad.resize(321, 209);
    pad.drawDot(dot.x(), dot.y());
    QCOMPARE(drawnArea(pad.image()), area);
    // Rows that draw nothing are finished here. reference() subtracts 5 in plain int and would
    // itself overflow on the int32 minimum.
    if (!area.isNull())
        QCOMPARE(pad.image(), reference(pad.size(), {dot}));
}

void TestSketchPad::laterDotsCoverEarlierOnes()
{
    // The first dots are 4 pixels or less apart in each direction and overlap. (54, 53) comes back
    // after (58, 50), so an earlier dot must be able to end up on top again.
    const QList<QPoint> dots{{50, 50}, {54, 53}, {58, 50}, {54, 53}, {0, 0}, {320, 208}};
    SketchPad pad;
    pad.resize(321, 209);
    for (const QPoint &dot : dots)
        pad.drawDot(dot.x(), dot.y());
    QCOMPARE(pad.image(), reference(pad.size(), dots));
}

void TestSketchPad::manyDotsShareOneRepaint()
{
    SketchPad pad;
    pad.resize(321, 209);
    pad.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pad));
    // Installed only once the window is exposed, which keeps the paints that led up to that out of
    // the count.
    PaintCounter counter;
    pad.installEventFilter(&counter);
    // The loop never returns to the event loop, so the repaint requests pile up and can be merged.
    // The dots run along the rows: i = 320 is the end of row 0, i = 321 the start of row 1.
    for (int i = 0; i < 10000; ++i)
        pad.drawDot(i % 321, (i / 321) % 209);
    QTRY_VERIFY_WITH_TIMEOUT(counter.paints > 0, 5000);
    // Gives late paints time to arrive before the upper limit is checked; a few extra are
    // tolerated.
    QTest::qWait(50);
    QVERIFY2(counter.paints <= 3, qPrintable(QString::number(counter.paints)));
    // What the window shows is the image.
    QCOMPARE(pad.grab().toImage().convertToFormat(QImage::Format_RGB32), pad.image());
}

void TestSketchPad::moveReportsShiftStateAndPosition_data()
{
    QTest::addColumn<Qt::MouseButtons>("buttons");
    QTest::addColumn<Qt::KeyboardModifiers>("keys");
    QTest::addColumn<int>("shift");
    QTest::newRow("left") << Qt::MouseButtons(Qt::LeftButton) << Qt::KeyboardModifiers() << int(ssLeft);
    QTest::newRow("right") << Qt::MouseButtons(Qt::RightButton) << Qt::KeyboardModifiers() << int(ssRight);
    QTest::newRow("middle") << Qt::MouseButtons(Qt::MiddleButton) << Qt::KeyboardModifiers() << int(ssMiddle);
    QTest::newRow("left and right, shift ctrl alt")
        << (Qt::LeftButton | Qt::RightButton) << (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)
        << int(ssLeft | ssRight | ssShift | ssCtrl | ssAlt);
}

void TestSketchPad::moveReportsShiftStateAndPosition()
{
    QFETCH(Qt::MouseButtons, buttons);
    QFETCH(Qt::KeyboardModifiers, keys);
    QFETCH(int, shift);
    SketchPad pad;
    pad.resize(321, 209);
    // No row expects -1, so a handler that is never called fails the comparison.
    int seenShift = -1;
    QPoint seen;
    pad.OnMouseMove = [&](TShiftState state, int x, int y) {
        seenShift = int(state);
        seen = {x, y};
    };
    // A move has no button of its own, so the held ones travel in the buttons argument. The
    // position lies left of the pad and below it, and must be reported all the same.
    QMouseEvent move(QEvent::MouseMove, QPointF(-12.5, 300), QPointF(-12.5, 300), Qt::NoButton, buttons, keys);
    QApplication::sendEvent(&pad, &move);
    QCOMPARE(seenShift, shift);
    // -12.5 becomes -13; cutting off the fraction would give -12.
    QCOMPARE(seen, QPoint(-13, 300));
}

// Before the first dot the background shows through; after it, the dots on white.
void TestSketchPad::pictureIsWhatThePadShows()
{
    QWidget window;
    // The pad inherits this palette from its parent, so the grey expected below is the window's
    // colour, not one set on the pad.
    QPalette background = window.palette();
    background.setColor(QPalette::Window, QColor(212, 208, 200));
    window.setPalette(background);
    SketchPad pad(&window);
    pad.setGeometry(8, 8, 321, 209);
    QImage grey(321, 209, QImage::Format_RGB32);
    grey.fill(QColor(212, 208, 200));
    QCOMPARE(pad.picture(), grey);
    pad.drawDot(0, 0);
    pad.drawDot(160, 100);
    QCOMPARE(pad.picture(), reference(QSize(321, 209), {QPoint(0, 0), QPoint(160, 100)}));
}

QTEST_MAIN(TestSketchPad)
#include "tst_sketchpad.moc"
