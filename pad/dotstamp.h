#pragma once

#include "net/padgeometry.h"

#include <QImage>
#include <QRect>
#include <QSize>

#include <array>

// The pad every participant draws on, in pad pixels: the window's pad, the page's
// canvas and the room's picture all have this size.
inline constexpr QSize kPadSize(kPadWidth, kPadHeight);

// The window's dot, as the ellipse primitive draws it, kept as one row span per line so
// that stamping a dot is ten short copies. A disc is convex, so each row is one span.
// Whatever draws the room's picture, in the window or for a browser, draws this shape.
class DotStamp
{
public:
    // Half the dot's size: a dot covers the 10 by 10 pixels from (x - 5, y - 5).
    static constexpr int kRadius = kDotRadius;
    static constexpr int kSize = 2 * kRadius;

    static const DotStamp &instance();

    // The dot's pixel at (column, row) of its square; alpha 0 outside the dot.
    QRgb pixel(int column, int row) const { return m_pixels[row][column]; }
    // Draws the dot centred on (x, y) into image (Format_RGB32), clipped to it; returns
    // the pixels it changed, empty when the dot lies outside.
    QRect stamp(QImage &image, qint32 x, qint32 y) const;

private:
    DotStamp();

    std::array<std::array<QRgb, kSize>, kSize> m_pixels{};
    std::array<int, kSize> m_first{};
    std::array<int, kSize> m_last{};
};
