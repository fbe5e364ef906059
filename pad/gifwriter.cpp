/*
 * Encodes RGB images as the indexed frames of one GIF, passing giflib's output on to a QIODevice.
 * The constructor opens the handle and writes the head, addFrame() follows once per frame, and
 * finish() gives up the handle, so nothing may be added after it. Failures reported by giflib go
 * through fail(), which throws.
 */
#include "pad/gifwriter.h"

#include <gif_lib.h>

#include <algorithm>
#include <stdexcept>

namespace {

// giflib takes a returned count other than size as a failed write, which covers the -1 of a device
// error.
int writeTo(GifFileType *gif, const GifByteType *bytes, int size)
{
    auto *out = static_cast<QIODevice *>(gif->UserData);
    return int(out->write(reinterpret_cast<const char *>(bytes), size));
}

// The smallest colour table that holds count colours: a power of two, at least 2.
int tableSize(qsizetype count)
{
    // Three colours need a table of 4, eleven one of 16.
    int size = 2;
    while (size < count)
        size *= 2;
    return size;
}

} // namespace

GifWriter::GifWriter(QIODevice &out, const QString &what, QSize size, const QList<QRgb> &palette)
    : m_what(what)
    , m_palette(palette)
    , m_line(std::size_t(size.width()))
{
    if (palette.size() < 2 || palette.size() > 256)
        throw std::runtime_error(QStringLiteral("%1: a GIF holds 2 to 256 colours").arg(what).toStdString());
    m_gif = open(out);
    // The destructor does not run for an object whose constructor throws, so the handle is closed
    // in the catch.
    try {
        std::vector<GifColorType> colours(std::size_t(tableSize(palette.size())), GifColorType{0, 0, 0});
        for (qsizetype index = 0; index < palette.size(); ++index)
            colours[std::size_t(index)] = {GifByteType(qRed(palette[index])), GifByteType(qGreen(palette[index])),
                                           GifByteType(qBlue(palette[index]))};
        ColorMapObject *map = GifMakeMapObject(int(colours.size()), colours.data());
        if (!map)
            fail(E_GIF_ERR_NOT_ENOUGH_MEM);
        // Extension blocks belong to GIF89a, and the version goes out with the screen description,
        // so it is set first.
        EGifSetGifVersion(m_gif, true);
        const int described = EGifPutScreenDesc(m_gif, size.width(), size.height(), 8, 0, map);
        // The screen description keeps its own copy of the map, so this one is freed whether or
        // not the call succeeded.
        GifFreeMapObject(map);
        if (described != GIF_OK)
            fail(m_gif->Error);
        // Loop for ever (the application extension every viewer knows).
        static const GifByteType kApplication[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
        static const GifByteType kLoopForEver[] = {1, 0, 0};
        if (EGifPutExtensionLeader(m_gif, APPLICATION_EXT_FUNC_CODE) != GIF_OK
            || EGifPutExtensionBlock(m_gif, sizeof kApplication, kApplication) != GIF_OK
            || EGifPutExtensionBlock(m_gif, sizeof kLoopForEver, kLoopForEver) != GIF_OK
            || EGifPutExtensionTrailer(m_gif) != GIF_OK)
            fail(m_gif->Error);
    } catch (...) {
        EGifCloseFile(m_gif, nullptr);
        throw;
    }
}

GifWriter::~GifWriter()
{
    // Null after finish(); otherwise the result is ignored, since a destructor must not throw.
    if (m_gif)
        EGifCloseFile(m_gif, nullptr);
}

GifFileType *GifWriter::open(QIODevice &out)
{
    int error = 0;
    GifFileType *gif = EGifOpen(&out, writeTo, &error);
    if (!gif)
        fail(error);
    return gif;
}

void GifWriter::fail(int error) const
{
    const char *words = GifErrorString(error);
    throw std::runtime_error(
        QStringLiteral("%1: cannot write the GIF (%2)").arg(m_what, QString::fromUtf8(words ? words : "unknown error"))
            .toStdString());
}

// Alpha is masked out, so 0xffff0000 and 0x00ff0000 match the same entry; the constructor's limit
// of 256 colours keeps the index within a quint8.
quint8 GifWriter::indexOf(QRgb pixel) const
{
    // A handful of colours: a scan beats a hash.
    for (qsizetype index = 0; index < m_palette.size(); ++index)
        if (((m_palette[index] ^ pixel) & RGB_MASK) == 0)
            return quint8(index);
    throw std::runtime_error(
        QStringLiteral("%1: colour #%2 is not in the film's palette").arg(m_what).arg(pixel & RGB_MASK, 6, 16, QLatin1Char('0'))
            .toStdString());
}

void GifWriter::addFrame(const QImage &pixels, QPoint at, int delay)
{
    GraphicsControlBlock control{};
    control.DisposalMode = DISPOSE_DO_NOT;
    control.UserInputFlag = false;
    control.DelayTime = std::clamp(delay, 0, kMaxDelay);
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType extension[4];
    const size_t extensionSize = EGifGCBToExtension(&control, extension);
    if (EGifPutExtension(m_gif, GRAPHICS_EXT_FUNC_CODE, int(extensionSize), extension) != GIF_OK
        || EGifPutImageDesc(m_gif, at.x(), at.y(), pixels.width(), pixels.height(), false, nullptr) != GIF_OK)
        fail(m_gif->Error);
    for (int row = 0; row < pixels.height(); ++row) {
        const auto *line = reinterpret_cast<const QRgb *>(pixels.constScanLine(row));
        // m_line is as wide as the GIF, so pixels must not be wider.
        for (int column = 0; column < pixels.width(); ++column)
            m_line[std::size_t(column)] = indexOf(line[column]);
        if (EGifPutLine(m_gif, m_line.data(), pixels.width()) != GIF_OK)
            fail(m_gif->Error);
    }
}

void GifWriter::finish()
{
    int error = 0;
    GifFileType *gif = m_gif;
    // Cleared before closing, so that the destructor does not close the handle again when fail()
    // throws.
    m_gif = nullptr;
    if (EGifCloseFile(gif, &error) != GIF_OK)
        fail(error);
}
