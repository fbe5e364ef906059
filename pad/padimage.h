#pragma once

#include <QImage>
#include <QRect>
#include <QSize>

// The pad's picture: a white image that dots are stamped into. QtGui only, so that a
// program without a window draws exactly what the window draws.
class PadImage
{
public:
    // Throws when the image cannot be allocated.
    explicit PadImage(QSize size);

    // Stamps one red dot with a black rim centred on (x, y), clipped to the image,
    // and returns the pixels it may have changed (empty when the dot is off the image).
    QRect drawDot(qint32 x, qint32 y);
    // Draws one record: its dot, or, for the clear record (drawpoint.h), the image white
    // again. Returns the pixels it may have changed.
    QRect drawRecord(const char *record);
    const QImage &image() const { return m_image; }

private:
    QImage m_image;
};
