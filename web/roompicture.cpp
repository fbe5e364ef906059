/*
 * Replays records in order onto a white image, one stamp or wipe per record, and encodes the
 * result as a PNG in memory.
 */
#include "web/roompicture.h"

#include "net/drawpoint.h"
#include "pad/dotstamp.h"

#include <QBuffer>

QImage paintRoom(const QByteArray &records)
{
    QImage picture(kPadSize, QImage::Format_RGB32);
    picture.fill(Qt::white);
    const DotStamp &dot = DotStamp::instance();
    // A trailing piece of a record is left out, since decoding it would read past the data: with
    // 8-byte records, 20 bytes give 16.
    const qsizetype whole = records.size() - records.size() % qsizetype(kRecordSize);
    for (qsizetype offset = 0; offset < whole; offset += qsizetype(kRecordSize)) {
        const TDrawPoint point = decodeRecord(records.constData() + offset);
        if (point == kClearPoint)
            picture.fill(Qt::white);
        else
            dot.stamp(picture, point.X, point.Y);
    }
    return picture;
}

QByteArray roomPng(const QByteArray &records)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    paintRoom(records).save(&buffer, "PNG");
    return png;
}
