// Draws a room file's picture into an image, with the window's own dot, or its film:
//   sketchpad-render FILE OUT.png    (or .jpg, .bmp: any kind Qt's image writers know)
//   sketchpad-render --film OUT.gif [--speed N] [--fps N] FILE
// Reads the file without changing it, so that it can look at a room a relay is using.
// The image is written whole or not at all, under a name whose suffix says its kind.

#include "app/commandlinemistake.h"
#include "app/filmcommand.h"
#include "net/drawpoint.h"
#include "net/padgeometry.h"
#include "pad/padimage.h"
#include "store/padhistory.h"
#include "store/roomcontents.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QImageWriter>
#include <QSaveFile>
#include <QStringList>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

namespace {

// Why the program stops: the line it says.
struct Mistake : std::runtime_error
{
    using std::runtime_error::runtime_error;
    explicit Mistake(const QString &line)
        : std::runtime_error(line.toStdString())
    {
    }
};

// What the command line asks for: a picture (image set) or a film (film set).
struct Request
{
    QString roomPath;
    QString imagePath;
    QString filmPath;
    QString speed;
    QString fps;
};

// The request, from the command line; --help and --version print and end the process.
Request readArguments(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Draws the picture of a sketchpad room file into an image, with the window's own dot, or its "
                       "film into an animated GIF.\n"
                       "Reads the file without changing it: it may be a room a relay is using."));
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The room file (sketchpad-relay --room FILE)."));
    parser.addPositionalArgument(QStringLiteral("OUT.png"),
                                 QStringLiteral("The image to write, replaced if it exists; its suffix says its kind "
                                                "(.png, .jpg, .bmp, ...)."));
    const QCommandLineOption film(QStringLiteral("film"),
                                  QStringLiteral("Writes the film of the room's drawing, an animated GIF, to OUT.gif "
                                                 "(replaced if it exists) instead of an image."),
                                  QStringLiteral("OUT.gif"));
    const QCommandLineOption speed(QStringLiteral("speed"),
                                   QStringLiteral("With --film: N times faster than drawn, from 0.01 up (default: "
                                                  "the whole film in at most 20 s)."),
                                   QStringLiteral("N"));
    const QCommandLineOption fps(QStringLiteral("fps"),
                                 QStringLiteral("With --film: frames per second, 1 to 50 (default 10)."),
                                 QStringLiteral("N"));
    parser.addOptions({film, speed, fps});
    if (!parser.parse(arguments))
        throw Mistake(commandLineMistake(parser, arguments));
    parser.process(arguments);
    const QStringList positional = parser.positionalArguments();
    if (parser.isSet(film)) {
        if (positional.size() > 1)
            throw Mistake(unexpectedArgument(positional.at(1)));
        if (positional.isEmpty())
            throw Mistake(QStringLiteral("usage: sketchpad-render --film OUT.gif [--speed N] [--fps N] FILE (see --help)"));
        return {positional.at(0), QString(), parser.value(film), parser.value(speed), parser.value(fps)};
    }
    if (parser.isSet(speed) || parser.isSet(fps))
        throw Mistake(QStringLiteral("--speed and --fps go with --film OUT.gif (see --help)"));
    if (positional.size() > 2)
        throw Mistake(unexpectedArgument(positional.at(2)));
    if (positional.size() < 2)
        throw Mistake(QStringLiteral("usage: sketchpad-render FILE OUT.png (see --help)"));
    return {positional.at(0), positional.at(1), QString(), QString(), QString()};
}

// The kind of image path's suffix names, if Qt can write it.
QByteArray imageFormat(const QString &path)
{
    const QByteArray suffix = QFileInfo(path).suffix().toLower().toLatin1();
    const QList<QByteArray> known = QImageWriter::supportedImageFormats();
    if (suffix.isEmpty() || !known.contains(suffix))
        throw Mistake(QStringLiteral("%1: cannot write images of the kind its name gives; give a name ending in .%2")
                          .arg(path, QString::fromLatin1(known.join(", ."))));
    return suffix;
}

// The history keeps one record per position, so a long room draws as fast as a short one.
QImage drawRoom(const QString &roomPath)
{
    const RoomContents contents = RoomContents::read(roomPath);
    if (contents.hasTornTail())
        renderSay(contents.tornTailNotice(roomPath));
    PadHistory history;
    history.append(contents.records.constData(), std::size_t(contents.records.size()));
    const QByteArray replay = history.replay();
    PadImage picture(QSize(kPadWidth, kPadHeight));
    for (qsizetype offset = 0; offset < replay.size(); offset += qsizetype(kRecordSize))
        picture.drawRecord(replay.constData() + offset);
    return picture.image();
}

void writeImage(const QImage &image, const QString &path, const QByteArray &format)
{
    const auto cannot = [&path](const QString &reason) {
        return Mistake(QStringLiteral("%1: cannot write the image: %2").arg(path, reason));
    };
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw cannot(file.errorString());
    QImageWriter writer(&file, format);
    if (!writer.write(image)) {
        // A failed write of the file says more than the writer, which sees only a device.
        const QString reason = file.error() != QFileDevice::NoError ? file.errorString() : writer.errorString();
        file.cancelWriting();
        throw cannot(reason);
    }
    if (!file.commit())
        throw cannot(file.errorString());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("sketchpad-render"));
    QCoreApplication::setApplicationVersion(QStringLiteral(SKETCHPAD_VERSION));
    try {
        const Request request = readArguments(QCoreApplication::arguments());
        if (!request.filmPath.isEmpty())
            return renderFilm(request.roomPath, request.filmPath, request.speed, request.fps);
        // Before the room is read: a name that cannot be written is said at once.
        const QByteArray format = imageFormat(request.imagePath);
        writeImage(drawRoom(request.roomPath), request.imagePath, format);
    } catch (const std::exception &failure) {
        renderSay(QString::fromUtf8(failure.what()));
        return 1;
    }
    return 0;
}
