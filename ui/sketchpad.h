#pragma once

#include "net/padgeometry.h"
#include "pad/padimage.h"
#include "ui/shiftstate.h"

#include <QImage>
#include <QRect>
#include <QWidget>

#include <functional>
#include <optional>

// The drawing area: reports pointer moves with their shift state and shows the
// dots drawn into its image. It has no image until the first dot, so until then
// the window's background shows through.
class SketchPad : public QWidget
{
    Q_OBJECT
public:
    // Half the dot's size: a dot covers the 10 by 10 pixels from (x - 5, y - 5).
    static constexpr int kDotRadius = ::kDotRadius;

    explicit SketchPad(QWidget *parent = nullptr);

    // Draws one red dot with a black rim centred on (x, y), clipped to the image, and
    // repaints the changed pixels at the next paint. Dots drawn before that paint
    // share one repaint.
    void drawDot(qint32 x, qint32 y);
    // Empties the pad: no image until the next dot, exactly as when the window opened.
    void clear();
    const QImage &image() const;
    // What the pad shows, one pixel per pad point whatever the screen's scale: the
    // dots on white, or the background before the first dot.
    QImage picture();

    std::function<void(TShiftState shift, int x, int y)> OnMouseMove;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void ensureImage();
    void markDirty(const QRect &rect);

    std::optional<PadImage> m_picture;
    QRect m_dirty;
    bool m_repaintQueued = false;
};
