#include "pad/roomfilm.h"

#include "pad/dotstamp.h"
#include "pad/filmtimeline.h"
#include "pad/gifwriter.h"
#include "pad/padimage.h"

#include "net/drawpoint.h"

#include <QSaveFile>

#include <cmath>
#include <stdexcept>

namespace {

[[noreturn]] void refuse(const QString &message)
{
    throw std::runtime_error(message.toStdString());
}

// The frame at which a step of the timeline shows: the first whose time is not before it.
qint64 frameOf(double filmMs, int fps)
{
    return qint64(std::ceil(filmMs * fps / 1000.0 - 1e-9));
}

// When frame starts, in the GIF's hundredths of a second: rounded from the frame's
// exact time, so that delays do not drift.
qint64 startOf(qint64 frame, int fps)
{
    return (frame * 100 + fps / 2) / fps;
}

} // namespace

RoomFilm::Settings RoomFilm::Settings::parse(const QString &speed, const QString &fps)
{
    Settings settings;
    if (!speed.isEmpty()) {
        bool ok = false;
        const double value = speed.toDouble(&ok);
        if (!ok || !std::isfinite(value) || value < kMinSpeed)
            refuse(QStringLiteral("--speed %1: give how many times faster than drawn, a number from %2 up "
                                  "(1 is as drawn)")
                       .arg(speed)
                       .arg(kMinSpeed));
        settings.speed = value;
    }
    if (!fps.isEmpty()) {
        bool ok = false;
        settings.fps = fps.toInt(&ok);
        if (!ok || settings.fps < 1 || settings.fps > kMaxFps)
            refuse(QStringLiteral("--fps %1: give the frames per second, a whole number from 1 to %2").arg(fps).arg(kMaxFps));
    }
    return settings;
}

QList<QRgb> RoomFilm::palette()
{
    QList<QRgb> colours{qRgb(255, 255, 255)};
    const DotStamp &stamp = DotStamp::instance();
    for (int row = 0; row < DotStamp::kSize; ++row)
        for (int column = 0; column < DotStamp::kSize; ++column) {
            // Whatever the stamp copies, its alpha aside: a pad has none.
            const QRgb colour = stamp.pixel(column, row) | 0xff000000u;
            if (qAlpha(stamp.pixel(column, row)) != 0 && !colours.contains(colour))
                colours.append(colour);
        }
    return colours;
}

void RoomFilm::write(const RoomContents &contents, const Settings &settings, QIODevice &out, const QString &what,
                     const Progress &progress)
{
    const qsizetype records = contents.records.size() / qsizetype(kRecordSize);
    const FilmTimeline timeline(contents.times, records, settings.speed);
    const std::vector<FilmTimeline::Step> &steps = timeline.steps();
    const qint64 lastFrame = steps.empty() ? 0 : frameOf(steps.back().filmMs, settings.fps);

    PadImage pad(kPadSize);
    GifWriter gif(out, what, kPadSize, palette());
    std::size_t step = 0;
    qsizetype drawn = 0;
    // Draws the steps of one frame; returns the pixels they may have changed.
    const auto drawFrame = [&](qint64 frame) {
        QRect changed;
        for (; step < steps.size() && frameOf(steps[step].filmMs, settings.fps) == frame; ++step)
            for (; drawn < steps[step].endRecord; ++drawn)
                changed |= pad.drawRecord(contents.records.constData() + drawn * qsizetype(kRecordSize));
        return changed;
    };
    // A frame is written once the next frame that changes something shows how long it
    // lasts; meanwhile its rectangle waits, copied, since the next one draws over it.
    // The first frame is the whole pad.
    drawFrame(0);
    QImage waiting = pad.image().copy();
    QPoint waitingAt(0, 0);
    qint64 waitingFrame = 0;
    while (step < steps.size()) {
        const qint64 frame = frameOf(steps[step].filmMs, settings.fps);
        const QRect changed = drawFrame(frame);
        if (changed.isEmpty())
            continue; // records that missed the pad: the frame before goes on
        gif.addFrame(waiting, waitingAt, int(startOf(frame, settings.fps) - startOf(waitingFrame, settings.fps)));
        waiting = pad.image().copy(changed);
        waitingAt = changed.topLeft();
        waitingFrame = frame;
        if (progress)
            progress(frame, lastFrame);
    }
    gif.addFrame(waiting, waitingAt, kHoldLast);
    gif.finish();
}

void RoomFilm::writeFile(const RoomContents &contents, const Settings &settings, const QString &path,
                         const Progress &progress)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        refuse(QStringLiteral("%1: cannot write (%2)").arg(path, file.errorString()));
    write(contents, settings, file, path, progress);
    if (!file.commit())
        refuse(QStringLiteral("%1: cannot write (%2)").arg(path, file.errorString()));
}
