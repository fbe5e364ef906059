/*
 * Paints one picture, a bordered sheet with four dots, at 16, 32 and 64 pixels into a single
 * QIcon.
 */
#include "ui/appicon.h"

#include <QPainter>
#include <QPixmap>

QIcon appIcon()
{
    QIcon icon;
    for (const int size : {16, 32, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // All coordinates are on a 16-unit grid; at size 32 a unit is 2 pixels, so the sheet spans
        // 2 to 30.
        const qreal unit = size / 16.0;
        painter.setPen(QPen(Qt::black, unit * 0.75));
        painter.setBrush(Qt::white);
        painter.drawRect(QRectF(unit, unit, 14 * unit, 14 * unit));
        painter.setBrush(Qt::red);
        for (const QPointF centre : {QPointF(4.5, 10.5), QPointF(7, 7.5), QPointF(9.5, 6), QPointF(12, 4.5)})
            painter.drawEllipse(centre * unit, 1.8 * unit, 1.8 * unit);
        icon.addPixmap(pixmap);
    }
    return icon;
}
