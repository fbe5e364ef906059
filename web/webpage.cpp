/*
 * Reads the page from the program's Qt resources on each call, flattens the dot stamp row by row
 * into one comma-separated list, and fills the placeholders by plain text replacement.
 */
#include "web/webpage.h"

#include "pad/dotstamp.h"

#include <QFile>

#include <stdexcept>

QByteArray loadWebPage()
{
    QFile file(QStringLiteral(":/web/index.html"));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("the web page is missing from the program");
    QByteArray page = file.readAll();
    const DotStamp &dot = DotStamp::instance();
    QByteArray mask;
    for (int row = 0; row < DotStamp::kSize; ++row) {
        for (int column = 0; column < DotStamp::kSize; ++column) {
            const QRgb pixel = dot.pixel(column, row);
            // A fully transparent pixel becomes -1, because 0 is already black; the others lose
            // their alpha, so opaque red, 0xFFFF0000, is written as 16711680.
            mask += QByteArray::number(qAlpha(pixel) == 0 ? -1 : int(pixel & 0xFFFFFF)) + ',';
        }
    }
    mask.chop(1);
    page.replace("__PAD_WIDTH__", QByteArray::number(kPadSize.width()));
    page.replace("__PAD_HEIGHT__", QByteArray::number(kPadSize.height()));
    page.replace("__DOT_RADIUS__", QByteArray::number(DotStamp::kRadius));
    page.replace("__DOT_SIZE__", QByteArray::number(DotStamp::kSize));
    page.replace("__DOT_MASK__", mask);
    return page;
}
