#pragma once

#include "store/roomcontents.h"

#include <QIODevice>
#include <QRgb>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

// A film of a room: an animated GIF of its pad drawn record by record, at the times
// the room file kept (FilmTimeline), each frame the window's pad after the same
// records, stamped with the window's own dot. Frames are drawn one after another into
// one pad and written at once, each as the rectangle that changed since the frame
// before: memory is one pad and one GIF frame, whatever the room's length. A frame in
// which nothing changes is not written; the frame before it is shown longer. The last
// frame is held kHoldLast.
class RoomFilm
{
public:
    static constexpr int kDefaultFps = 10;
    // GIF times are hundredths of a second; faster than 50 a second, viewers slow down.
    static constexpr int kMaxFps = 50;
    // No frame may last longer than a GIF can say: a pause of the room shown at the
    // slowest speed stays under it.
    static constexpr double kMinSpeed = 0.01;
    static constexpr int kHoldLast = 300; // hundredths of a second

    struct Settings
    {
        std::optional<double> speed; // nothing: FilmTimeline's default
        int fps = kDefaultFps;

        // From the command line's words (empty: the default). Throws std::runtime_error
        // with the message for the user when a value is out of range.
        static Settings parse(const QString &speed, const QString &fps);
    };

    // How far the film is: frames done of frames in all.
    using Progress = std::function<void(qint64 done, qint64 total)>;

    // The colours of the pad: its background, then every colour the dot stamps.
    static QList<QRgb> palette();

    // Writes the film of contents into out (named what in errors). Throws
    // std::runtime_error when it cannot be written.
    static void write(const RoomContents &contents, const Settings &settings, QIODevice &out, const QString &what,
                      const Progress &progress = {});
    // The same into the file at path, written beside it and renamed over it once whole:
    // nothing is left half-way under its name.
    static void writeFile(const RoomContents &contents, const Settings &settings, const QString &path,
                          const Progress &progress = {});
};
