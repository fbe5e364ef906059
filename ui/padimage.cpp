#include "padimage.h"

#include "padgeometry.h"

#include <QPainter>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace {

constexpr int kDotSize = 2 * kDotRadius;

// The dot as the ellipse primitive draws it, kept as one row span per line so that
// drawing a dot is ten short copies. A disc is convex, so each row is one span.
struct DotStamp
{
    std::array<std::array<QRgb, kDotSize>, kDotSize> pixels{};
    std::array<int, kDotSize> first{};
    std::array<int, kDotSize> last{};
};

DotStamp makeDotStamp()
{
    QImage shape(kDotSize, kDotSize, QImage::Format_ARGB32);
    shape.fill(Qt::transparent);
    {
        QPainter painter(&shape);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setPen(QPen(Qt::black, 1));
        painter.setBrush(Qt::red);
        // The bounding rectangle's right column and bottom row stay outside, as with
        // the classic ellipse primitive: the pen runs along x and y = 0 .. 9.
        painter.drawEllipse(QRect(0, 0, kDotSize - 1, kDotSize - 1));
    }
    DotStamp stamp;
    for (int row = 0; row < kDotSize; ++row) {
        stamp.first[row] = kDotSize;
        stamp.last[row] = -1;
        for (int column = 0; column < kDotSize; ++column) {
            const QRgb pixel = shape.pixel(column, row);
            stamp.pixels[row][column] = pixel;
            if (qAlpha(pixel) != 0) {
                stamp.first[row] = std::min(stamp.first[row], column);
                stamp.last[row] = column;
            }
        }
    }
    return stamp;
}

const DotStamp &dotStamp()
{
    static const DotStamp stamp = makeDotStamp();
    return stamp;
}

} // namespace

PadImage::PadImage(QSize size)
    : m_image(size, QImage::Format_RGB32)
{
    if (m_image.isNull())
        throw std::runtime_error("Out of system resources");
    m_image.fill(Qt::white);
}

QRect PadImage::drawDot(qint32 x, qint32 y)
{
    const DotStamp &stamp = dotStamp();
    // 64-bit corners: a point near the ends of the 32-bit range is simply far away.
    const qint64 left = qint64(x) - kDotRadius;
    const qint64 top = qint64(y) - kDotRadius;
    const qint64 firstRow = std::max<qint64>(top, 0);
    const qint64 endRow = std::min<qint64>(top + kDotSize, m_image.height());
    const qint64 firstColumn = std::max<qint64>(left, 0);
    const qint64 endColumn = std::min<qint64>(left + kDotSize, m_image.width());
    if (firstRow >= endRow || firstColumn >= endColumn)
        return {};
    // One detach check per dot, then at most ten short row copies.
    uchar *const bits = m_image.bits();
    const qsizetype stride = m_image.bytesPerLine();
    for (qint64 row = firstRow; row < endRow; ++row) {
        const int stampRow = int(row - top);
        const qint64 from = std::max<qint64>(firstColumn, left + stamp.first[stampRow]);
        const qint64 to = std::min<qint64>(endColumn, left + stamp.last[stampRow] + 1);
        auto *line = reinterpret_cast<QRgb *>(bits + row * stride);
        const QRgb *source = stamp.pixels[stampRow].data() - left;
        for (qint64 column = from; column < to; ++column)
            line[column] = source[column];
    }
    return QRect(int(firstColumn), int(firstRow), int(endColumn - firstColumn), int(endRow - firstRow));
}
