// The installed icon is rendered from data/sketchpad.svg; the window draws its own in
// code. Both must show the same picture at the sizes the window draws.

#include "ui/appicon.h"

#include <QImage>
#include <QPixmap>
#include <QtTest>

namespace {

// Two renderers smooth edges differently: a pixel differs by at most this much in
// any channel, alpha included, and on average by far less. A dot moved, missing or
// of another colour differs by far more.
constexpr int kEdgeTolerance = 96;
constexpr double kMeanTolerance = 12;

} // namespace

class TestAppIcon : public QObject
{
    Q_OBJECT
private slots:
    void installedIconMatchesTheWindowIcon_data();
    void installedIconMatchesTheWindowIcon();
};

void TestAppIcon::installedIconMatchesTheWindowIcon_data()
{
    QTest::addColumn<int>("size");
    for (const int size : {16, 32, 64})
        QTest::addRow("%dx%d", size, size) << size;
}

void TestAppIcon::installedIconMatchesTheWindowIcon()
{
    QFETCH(int, size);
    const QImage installed
        = QImage(QStringLiteral(ICON_DIR "/%1x%1/" APP_ID ".png").arg(size)).convertToFormat(QImage::Format_ARGB32);
    QVERIFY2(!installed.isNull(), "the rendered icon cannot be read");
    const QImage drawn = appIcon().pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(installed.size(), QSize(size, size));
    QCOMPARE(drawn.size(), QSize(size, size));

    long total = 0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const QRgb a = installed.pixel(x, y);
            const QRgb b = drawn.pixel(x, y);
            const int difference = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                             std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            QVERIFY2(difference <= kEdgeTolerance,
                     qPrintable(QStringLiteral("pixel (%1,%2): %3 rendered, %4 drawn")
                                    .arg(x)
                                    .arg(y)
                                    .arg(a, 8, 16, QLatin1Char('0'))
                                    .arg(b, 8, 16, QLatin1Char('0'))));
            total += difference;
        }
    }
    const double mean = double(total) / (size * size);
    QVERIFY2(mean <= kMeanTolerance, qPrintable(QStringLiteral("mean difference %1").arg(mean)));
}

QTEST_MAIN(TestAppIcon)
#include "tst_appicon.moc"
