#include "pad/dotstamp.h"

#include <QPainter>

#include <algorithm>

DotStamp::DotStamp()
{
    QImage shape(kSize, kSize, QImage::Format_ARGB32);
    shape.fill(Qt::transparent);
    {
        QPainter painter(&shape);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setPen(QPen(Qt::black, 1));
        painter.setBrush(Qt::red);
        // The bounding rectangle's right column and bottom row stay outside, as with
        // the classic ellipse primitive: the pen runs along x and y = 0 .. 9.
        painter.drawEllipse(QRect(0, 0, kSize - 1, kSize - 1));
    }
    for (int row = 0; row < kSize; ++row) {
        m_first[row] = kSize;
        m_last[row] = -1;
        for (int column = 0; column < kSize; ++column) {
            const QRgb pixel = shape.pixel(column, row);
            m_pixels[row][column] = pixel;
            if (qAlpha(pixel) != 0) {
                m_first[row] = std::min(m_first[row], column);
                m_last[row] = column;
            }
        }
    }
}

const DotStamp &DotStamp::instance()
{
    static const DotStamp stamp;
    return stamp;
}

QRect DotStamp::stamp(QImage &image, qint32 x, qint32 y) const
{
    // 64-bit corners: a point near the ends of the 32-bit range is simply far away.
    const qint64 left = qint64(x) - kRadius;
    const qint64 top = qint64(y) - kRadius;
    const qint64 firstRow = std::max<qint64>(top, 0);
    const qint64 endRow = std::min<qint64>(top + kSize, image.height());
    const qint64 firstColumn = std::max<qint64>(left, 0);
    const qint64 endColumn = std::min<qint64>(left + kSize, image.width());
    if (firstRow >= endRow || firstColumn >= endColumn)
        return QRect();
    // One detach check per dot, then at most ten short row copies.
    uchar *const bits = image.bits();
    const qsizetype stride = image.bytesPerLine();
    for (qint64 row = firstRow; row < endRow; ++row) {
        const int stampRow = int(row - top);
        const qint64 from = std::max<qint64>(firstColumn, left + m_first[stampRow]);
        const qint64 to = std::min<qint64>(endColumn, left + m_last[stampRow] + 1);
        auto *line = reinterpret_cast<QRgb *>(bits + row * stride);
        const QRgb *source = m_pixels[stampRow].data() - left;
        for (qint64 column = from; column < to; ++column)
            line[column] = source[column];
    }
    return QRect(int(firstColumn), int(firstRow), int(endColumn - firstColumn), int(endRow - firstRow));
}
