#pragma once

// A sketchpad window's client area as screenshots show it: where the window and its pad
// sit, what a dot must look like pixel by pixel, the pad a stream of records must leave,
// and how two pictures differ, said in words a failed test can print. Pure image work on
// QImage, no X connection: cheap next to the screenshots it judges.

#include "net/drawpoint.h"
#include "pad/padimage.h"
#include "tests/support/xsession.h"

#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>

// Where the program puts its main window, and its pad inside the client area.
inline const QRect kFormGeometry(192, 112, 345, 257);
inline const QRect kPadInClient(8, 8, 321, 209);

inline const QRgb kWhite = qRgb(255, 255, 255);
inline const QRgb kRed = qRgb(255, 0, 0);
inline const QRgb kBlack = qRgb(0, 0, 0);

inline QString colourName(QRgb colour)
{
    return QStringLiteral("#%1").arg(colour & 0xFFFFFF, 6, 16, QLatin1Char('0'));
}

inline QString pointText(QPoint point)
{
    return QStringLiteral("(%1,%2)").arg(point.x()).arg(point.y());
}

inline QString pointsText(const QList<QPoint> &points)
{
    QStringList parts;
    for (const QPoint point : points)
        parts << pointText(point);
    return parts.join(QLatin1Char(' '));
}

// The pad after records, drawn with the window's own dot; a clear record starts it afresh.
inline QImage pictureOf(const QByteArray &records)
{
    PadImage picture(kPadInClient.size());
    for (qsizetype offset = 0; offset < records.size(); offset += qsizetype(kRecordSize))
        picture.drawRecord(records.constData() + offset);
    return picture.image();
}

inline QByteArray encodeClear()
{
    const RecordBytes record = encodeRecord(kClearPoint);
    return QByteArray(record.data(), qsizetype(record.size()));
}

inline bool hasRed(const QImage &pad)
{
    for (int y = 0; y < pad.height(); ++y) {
        for (int x = 0; x < pad.width(); ++x) {
            if (pad.pixel(x, y) == kRed)
                return true;
        }
    }
    return false;
}

// ---- what the pad shows -------------------------------------------------------------

// scale is the program's QT_SCALE_FACTOR: the screen shows scale by scale pixels for
// each of the pad's points.
inline QPoint padOrigin(const TopLevel &form, int scale = 1)
{
    return form.geometry.topLeft() + kPadInClient.topLeft() * scale;
}

inline QImage padOf(const QImage &screen, const TopLevel &form, int scale = 1)
{
    return screen.copy(QRect(padOrigin(form, scale), kPadInClient.size() * scale));
}

inline QPoint rootOf(const TopLevel &form, QPoint padPoint, int scale = 1)
{
    return padOrigin(form, scale) + padPoint * scale;
}

// One pixel of each scale by scale block: the pad as the program holds it.
inline QImage everyNth(const QImage &image, int scale)
{
    QImage result(image.size() / scale, QImage::Format_RGB32);
    for (int y = 0; y < result.height(); ++y)
        for (int x = 0; x < result.width(); ++x)
            result.setPixel(x, y, image.pixel(x * scale, y * scale));
    return result;
}

// The 10 by 10 square a dot centred on centre covers.
inline QRect dotSquare(QPoint centre)
{
    return QRect(centre - QPoint(5, 5), QSize(10, 10));
}

// Checks that the dot centred on centre, drawn well inside the pad, looks as a dot
// must: a red disc with a closed black rim filling exactly its 10 by 10 square, with
// white all around. Returns the problems found.
inline QStringList dotProblems(const QImage &pad, QPoint centre)
{
    QStringList problems;
    const QRect square = dotSquare(centre);
    const auto expect = [&](QPoint point, QRgb colour, const char *what) {
        const QRgb actual = pad.pixel(point);
        if (actual != colour) {
            problems << QStringLiteral("%1 at %2 is %3, expected %4")
                            .arg(QLatin1String(what), pointText(point), colourName(actual), colourName(colour));
        }
    };
    for (int y = square.top(); y <= square.bottom(); ++y) {
        for (int x = square.left(); x <= square.right(); ++x) {
            const QRgb colour = pad.pixel(x, y);
            if (colour != kWhite && colour != kRed && colour != kBlack)
                problems << QStringLiteral("pixel %1 is %2, neither red, black nor white")
                                .arg(pointText({x, y}), colourName(colour));
            if (colour != kRed)
                continue;
            // The rim is closed: red never touches the white around the disc.
            for (const QPoint step : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
                const QPoint next = QPoint(x, y) + step;
                if (!square.contains(next) || pad.pixel(next) == kWhite)
                    problems << QStringLiteral("red pixel %1 has no rim towards %2")
                                    .arg(pointText({x, y}), pointText(next));
            }
        }
    }
    for (int dy = -3; dy <= 2; ++dy) {
        for (int dx = -3; dx <= 2; ++dx)
            expect(centre + QPoint(dx, dy), kRed, "inside of the disc");
    }
    // The disc's extreme points touch the square's four sides...
    expect(centre + QPoint(-5, 0), kBlack, "left edge of the rim");
    expect(centre + QPoint(4, 0), kBlack, "right edge of the rim");
    expect(centre + QPoint(0, -5), kBlack, "top edge of the rim");
    expect(centre + QPoint(0, 4), kBlack, "bottom edge of the rim");
    // ... its corners stay untouched, being outside a disc ...
    for (const QPoint corner : {square.topLeft(), square.topRight(), square.bottomLeft(), square.bottomRight()})
        expect(corner, kWhite, "corner of the square");
    // ... and nothing spills over the square.
    const QRect ring = square.adjusted(-1, -1, 1, 1);
    for (int x = ring.left(); x <= ring.right(); ++x) {
        expect(QPoint(x, ring.top()), kWhite, "pixel just above the square");
        expect(QPoint(x, ring.bottom()), kWhite, "pixel just below the square");
    }
    for (int y = ring.top(); y <= ring.bottom(); ++y) {
        expect(QPoint(ring.left(), y), kWhite, "pixel just left of the square");
        expect(QPoint(ring.right(), y), kWhite, "pixel just right of the square");
    }
    return problems;
}

// The pad as it must look: white, with the stamp (a dot cut from a real screenshot
// after dotProblems passed) at every point, cut off at the pad's edges.
inline QImage expectedPad(const QImage &stamp, const QList<QPoint> &dots)
{
    QImage pad(kPadInClient.size(), QImage::Format_RGB32);
    pad.fill(kWhite);
    for (const QPoint centre : dots) {
        const QRect square = dotSquare(centre);
        for (int y = 0; y < stamp.height(); ++y) {
            for (int x = 0; x < stamp.width(); ++x) {
                const QPoint target = square.topLeft() + QPoint(x, y);
                if (pad.rect().contains(target) && stamp.pixel(x, y) != kWhite)
                    pad.setPixel(target, stamp.pixel(x, y));
            }
        }
    }
    return pad;
}

// Empty when the images show the same colours, else how they differ. Pixel by pixel:
// whatever a screenshot leaves in the unused alpha byte does not count.
inline QString difference(const QImage &actual, const QImage &expected)
{
    if (actual.size() != expected.size())
        return QStringLiteral("size %1x%2 instead of %3x%4")
            .arg(actual.width())
            .arg(actual.height())
            .arg(expected.width())
            .arg(expected.height());
    int count = 0;
    QString first;
    for (int y = 0; y < actual.height(); ++y) {
        for (int x = 0; x < actual.width(); ++x) {
            if (actual.pixel(x, y) == expected.pixel(x, y))
                continue;
            if (count++ == 0) {
                first = QStringLiteral("%1 is %2, expected %3")
                            .arg(pointText({x, y}), colourName(actual.pixel(x, y)), colourName(expected.pixel(x, y)));
            }
        }
    }
    if (count == 0)
        return QString();
    return QStringLiteral("%1 pixels differ, first %2").arg(count).arg(first);
}

// Pixels of the window's client area outside the pad that are not the background.
inline QString backgroundProblem(const QImage &screen, const TopLevel &form, QRgb background)
{
    const QRect client(QPoint(0, 0), form.geometry.size());
    for (int y = 0; y < client.height(); ++y) {
        for (int x = 0; x < client.width(); ++x) {
            if (kPadInClient.contains(x, y))
                continue;
            const QRgb colour = screen.pixel(form.geometry.topLeft() + QPoint(x, y));
            if (colour != background)
                return QStringLiteral("window background at client %1 is %2, expected %3")
                    .arg(pointText({x, y}), colourName(colour), colourName(background));
        }
    }
    return QString();
}

// Whether the window's whole client area, pad included, is one button-face grey, as
// before the first dot. A window not painted yet is black, the root's colour.
inline bool showsOnlyBackground(const QImage &screen, const TopLevel &form, QRgb *background)
{
    *background = screen.pixel(form.geometry.topLeft());
    const QRgb grey = *background;
    if (qRed(grey) != qGreen(grey) || qGreen(grey) != qBlue(grey) || grey == kWhite || grey == kBlack)
        return false;
    for (int y = form.geometry.top(); y <= form.geometry.bottom(); ++y) {
        for (int x = form.geometry.left(); x <= form.geometry.right(); ++x) {
            if (screen.pixel(x, y) != grey)
                return false;
        }
    }
    return true;
}

