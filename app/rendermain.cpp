// Draws a room file's picture into a PNG, with the window's own dot, or its film:
//   sketchpad-render FILE OUT.png
//   sketchpad-render --film OUT.gif [--speed N] [--fps N] FILE
// Reads the file without changing it, so that it can look at a room a relay is using.

#include "app/filmcommand.h"
#include "net/padgeometry.h"
#include "pad/padimage.h"
#include "store/padhistory.h"
#include "store/roomcontents.h"
#include "store/roomfileerror.h"

#include "net/drawpoint.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <exception>

namespace {

void say(const QString &line)
{
    std::fprintf(stderr, "sketchpad-render: %s\n", qPrintable(line));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("sketchpad-render"));
    QCoreApplication::setApplicationVersion(QStringLiteral(SKETCHPAD_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Draws the picture of a sketchpad room file into a PNG, with the window's own dot.\n"
        "Reads the file without changing it: it may be a room a relay is using."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The room file (sketchpad-relay --room FILE)."));
    parser.addPositionalArgument(QStringLiteral("OUT.png"), QStringLiteral("The PNG to write, replaced if it exists."));
    const QCommandLineOption film(QStringLiteral("film"),
                                  QStringLiteral("Writes the film of the room's drawing, an animated GIF, to OUT.gif "
                                                 "(replaced if it exists) instead of a PNG."),
                                  QStringLiteral("OUT.gif"));
    const QCommandLineOption speed(QStringLiteral("speed"),
                                   QStringLiteral("With --film: N times faster than drawn, from 0.01 up (default: "
                                                  "the whole film in at most 20 s)."),
                                   QStringLiteral("N"));
    const QCommandLineOption fps(QStringLiteral("fps"),
                                 QStringLiteral("With --film: frames per second, 1 to 50 (default 10)."),
                                 QStringLiteral("N"));
    parser.addOptions({film, speed, fps});
    parser.process(application);
    const QStringList arguments = parser.positionalArguments();
    if (parser.isSet(film)) {
        if (arguments.size() != 1) {
            say(QStringLiteral("usage: sketchpad-render --film OUT.gif [--speed N] [--fps N] FILE (draws a room's film)"));
            return 1;
        }
        return renderFilm(arguments.at(0), parser.value(film), parser.value(speed), parser.value(fps));
    }
    if (parser.isSet(speed) || parser.isSet(fps)) {
        say(QStringLiteral("--speed and --fps go with --film OUT.gif"));
        return 1;
    }
    if (arguments.size() != 2) {
        say(QStringLiteral("usage: sketchpad-render FILE OUT.png (draws a room file's picture)"));
        return 1;
    }
    const QString &roomPath = arguments.at(0);
    const QString &imagePath = arguments.at(1);
    try {
        const RoomContents contents = RoomContents::read(roomPath);
        if (contents.hasTornTail())
            say(contents.tornTailNotice(roomPath));
        // The history keeps one record per position, so a long room draws as fast as
        // a short one.
        PadHistory history;
        history.append(contents.records.constData(), std::size_t(contents.records.size()));
        const QByteArray replay = history.replay();
        PadImage picture(QSize(kPadWidth, kPadHeight));
        for (qsizetype offset = 0; offset < replay.size(); offset += qsizetype(kRecordSize)) {
            const TDrawPoint point = decodeRecord(replay.constData() + offset);
            picture.drawDot(point.X, point.Y);
        }
        if (!picture.image().save(imagePath, "PNG")) {
            say(QStringLiteral("%1: cannot write the PNG").arg(imagePath));
            return 1;
        }
    } catch (const std::exception &failure) {
        say(QString::fromUtf8(failure.what()));
        return 1;
    }
    return 0;
}
