#pragma once

#include <QImage>
#include <QIODevice>
#include <QList>
#include <QPoint>
#include <QSize>
#include <QtGlobal>

#include <vector>

struct GifFileType;

// An animated GIF written frame by frame through giflib into a device, so that a film
// of any length needs memory for one frame only. Every frame is a rectangle of the
// picture drawn over the frames before it (nothing is disposed): a frame carries only
// what changed. The palette is fixed: each pixel must be one of its colours (alpha
// aside), which keeps the frames exact. The film loops for ever.
class GifWriter
{
public:
    // The longest time one frame can be shown, in hundredths of a second.
    static constexpr int kMaxDelay = 65535;

    // Writes the GIF's head to out. Throws std::runtime_error, naming what, when giflib
    // fails or the device does not take the bytes; the palette holds 2 to 256 colours.
    GifWriter(QIODevice &out, const QString &what, QSize size, const QList<QRgb> &palette);
    ~GifWriter();

    GifWriter(const GifWriter &) = delete;
    GifWriter &operator=(const GifWriter &) = delete;

    // Adds pixels (Format_RGB32, within the GIF's size once placed) with their top left
    // corner at at, shown for delay hundredths of a second (cut to kMaxDelay). Throws as
    // the constructor does, and when a pixel is not in the palette.
    void addFrame(const QImage &pixels, QPoint at, int delay);
    // Writes the GIF's end. Throws as the constructor does.
    void finish();

private:
    [[noreturn]] void fail(int error) const;
    GifFileType *open(QIODevice &out);
    quint8 indexOf(QRgb pixel) const;

    QString m_what;
    QList<QRgb> m_palette;
    GifFileType *m_gif = nullptr;
    std::vector<quint8> m_line;
};
