/*
 * Turns mouse moves into OnMouseMove calls and paints an image that is created at the first dot.
 * Drawing collects changed areas in m_dirty, and one queued call passes them to update(), which
 * leads to paintEvent(). Everything here runs on the widget's thread, so the shared state needs no
 * lock.
 */
#include "ui/sketchpad.h"

#include "pad/dotstamp.h"
#include "ui/errorreport.h"

#include <QMouseEvent>
#include <QPainter>
#include <QtMath>

SketchPad::SketchPad(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

const QImage &SketchPad::image() const
{
    static const QImage none;
    return m_picture ? m_picture->image() : none;
}

void SketchPad::ensureImage()
{
    if (m_picture)
        return;
    m_picture.emplace(size());
    markDirty(rect());
}

void SketchPad::drawDot(qint32 x, qint32 y)
{
    ensureImage();
    const QRect changed = m_picture->drawDot(x, y);
    if (!changed.isEmpty())
        markDirty(changed);
}

void SketchPad::clear()
{
    if (!m_picture)
        return;
    m_picture.reset();
    // The whole pad shows the background again; nothing is left to draw of the old image.
    m_dirty = QRect();
    update();
}

void SketchPad::markDirty(const QRect &rect)
{
    // Unites into one bounding rectangle, so dots in two opposite corners repaint everything
    // between them.
    m_dirty |= rect;
    if (m_repaintQueued)
        return;
    m_repaintQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Reset before the next markDirty(), which then queues a new call. After a clear()
            // this call still runs, with an empty rectangle unless something was drawn since.
            m_repaintQueued = false;
            update(m_dirty);
            m_dirty = QRect();
        },
        Qt::QueuedConnection);
}

QImage SketchPad::picture()
{
    QImage shown(size(), QImage::Format_RGB32);
    render(&shown);
    return shown;
}

void SketchPad::mousePressEvent(QMouseEvent *event)
{
    // Accepting the press keeps the pointer with the pad until the button is released.
    event->accept();
}

void SketchPad::mouseMoveEvent(QMouseEvent *event)
{
    if (!OnMouseMove)
        return;
    const QPointF position = event->position();
    try {
        // Flooring keeps pixels even across zero: -0.5 becomes -1, where a cast would give 0.
        OnMouseMove(shiftStateOf(*event), qFloor(position.x()), qFloor(position.y()));
    } catch (const std::exception &failure) {
        // Copied now, because the exception is gone when the queued call runs.
        const QString message = QString::fromUtf8(failure.what());
        QMetaObject::invokeMethod(this, [message] { ErrorReport::show(message); }, Qt::QueuedConnection);
    }
}

void SketchPad::paintEvent(QPaintEvent *event)
{
    if (!m_picture)
        return;
    QPainter painter(this);
    painter.drawImage(event->rect().topLeft(), m_picture->image(), event->rect());
}
