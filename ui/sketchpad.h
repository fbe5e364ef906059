#pragma once

#include "dotstamp.h"
#include "shiftstate.h"

#include <QImage>
#include <QRect>
#include <QWidget>

#include <functional>

// The drawing area: reports pointer moves with their shift state and shows the
// dots drawn into its image. It has no image until the first dot, so until then
// the window's background shows through.
class SketchPad : public QWidget
{
    Q_OBJECT
public:
    // Half the dot's size: a dot covers the 10 by 10 pixels from (x - 5, y - 5).
    static constexpr int kDotRadius = DotStamp::kRadius;

    explicit SketchPad(QWidget *parent = nullptr);

    // Draws one red dot with a black rim centred on (x, y), clipped to the image, and
    // repaints the changed pixels at the next paint. Dots drawn before that paint
    // share one repaint.
    void drawDot(qint32 x, qint32 y);
    const QImage &image() const { return m_image; }

    std::function<void(TShiftState shift, int x, int y)> OnMouseMove;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void ensureImage();
    void markDirty(const QRect &rect);

    QImage m_image;
    QRect m_dirty;
    bool m_repaintQueued = false;
};
