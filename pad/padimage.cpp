/*
 * Applies records to one white image and hands back the rectangle each may have changed, so that a
 * caller can copy only that.
 */
#include "pad/padimage.h"

#include "pad/dotstamp.h"

#include "net/drawpoint.h"

#include <stdexcept>

PadImage::PadImage(QSize size)
    : m_image(size, QImage::Format_RGB32)
{
    // QImage reports a failed allocation as a null image, not an exception.
    if (m_image.isNull())
        throw std::runtime_error("Out of system resources");
    m_image.fill(Qt::white);
}

QRect PadImage::drawDot(qint32 x, qint32 y)
{
    return DotStamp::instance().stamp(m_image, x, y);
}

QRect PadImage::drawRecord(const char *record)
{
    const TDrawPoint point = decodeRecord(record);
    if (point == kClearPoint) {
        m_image.fill(Qt::white);
        return m_image.rect();
    }
    return drawDot(point.X, point.Y);
}
