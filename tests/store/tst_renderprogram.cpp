/*
 * Runs the renderer as a separate process on room files made here, and checks its exit code, its
 * messages and the pictures and films it leaves. Rooms are written through RoomFile, or block by
 * block where a test needs a certain layout, and the writer is gone before the program starts.
 * render runs the program and collects the result in a Run. The expected pixels come from drawn,
 * which puts the same records on a PadImage, and framesOf decodes a film into whole pictures with
 * their times. The tests of bad input change the process's current folder, because their arguments
 * are relative names.
 */
#include "pad/padimage.h"
#include "store/padhistory.h"
#include "store/roomfile.h"
#include "store/roomformat.h"
#include "tests/store/recordbatch.h"

#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <gif_lib.h>

namespace {

// The result of one run of the program. The exit code stays -1, with both texts empty, when the
// program did not start, crashed or ran out of time, so a comparison with 0 or 1 fails then.
struct Run
{
    int exitCode = -1;
    QString output;
    QString errors;
};

Run render(const QStringList &arguments)
{
    QProcess program;
    // RENDER_PATH is a string literal that the build has to define. The arguments go over as a
    // list, without a shell, so names need no quoting.
    program.start(QStringLiteral(RENDER_PATH), arguments);
    Run run;
    // waitForFinished is also false when the program could not be started. A program still running
    // after 30 seconds is killed when the QProcess is destroyed on return.
    if (!program.waitForFinished(30000) || program.exitStatus() != QProcess::NormalExit)
        return run;
    // QProcess has buffered both channels while waiting, so the whole output can be read now that
    // the program has ended.
    run.exitCode = program.exitCode();
    run.output = QString::fromLocal8Bit(program.readAllStandardOutput());
    run.errors = QString::fromLocal8Bit(program.readAllStandardError());
    return run;
}

// The expected picture: the given records drawn in order on an empty pad. With no records it is
// the empty pad itself, which the test of a clear relies on.
QImage drawn(const QByteArray &records)
{
    PadImage picture(QSize(kPadWidth, kPadHeight));
    for (qsizetype offset = 0; offset < records.size(); offset += qsizetype(kRecordSize))
        picture.drawRecord(records.constData() + offset);
    return picture.image();
}

// A file that cannot be opened reads as empty, so callers compare the result with contents that
// are not empty.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One frame of a GIF as a viewer shows it: the picture so far, from when, for how long
// (hundredths of a second).
struct Frame
{
    QImage picture;
    int start;
    int delay;
};

// Decodes a whole GIF with giflib and composes its frames, each drawn over the ones
// before it; nothing when it is not a GIF a viewer would show.
QList<Frame> framesOf(const QString &path)
{
    // giflib sets this on failure. It is not looked at: a file that does not open simply yields no
    // frames, which the callers' checks on the frames then catch.
    int error = 0;
    GifFileType *gif = DGifOpenFileName(QFile::encodeName(path).constData(), &error);
    if (!gif)
        return {};
    QList<Frame> frames;
    // DGifSlurp reads the whole file into memory. The colours below are looked up in the film's
    // global colour map, so a film without one yields no frames.
    if (DGifSlurp(gif) == GIF_OK && gif->SColorMap) {
        QImage picture(gif->SWidth, gif->SHeight, QImage::Format_RGB32);
        // Whatever the first frame does not cover stays black and would show up in the comparison
        // with the expected pad.
        picture.fill(Qt::black);
        int start = 0;
        for (int index = 0; index < gif->ImageCount; ++index) {
            const SavedImage &image = gif->SavedImages[index];
            const GifImageDesc &area = image.ImageDesc;
            GraphicsControlBlock control{};
            // Frames are laid over the picture so far and nothing is ever taken back, which is
            // right only for frames that are to be left in place. A frame with no control block,
            // or with another disposal, makes the whole film count as unreadable.
            if (DGifSavedExtensionToGCB(gif, index, &control) != GIF_OK || control.DisposalMode != DISPOSE_DO_NOT) {
                frames.clear();
                break;
            }
            for (int row = 0; row < area.Height; ++row)
                for (int column = 0; column < area.Width; ++column) {
                    // The raster holds one colour index per pixel, row after row over the frame's
                    // own area: in an area 10 wide, row 2, column 3 is entry 23.
                    const GifColorType colour =
                        gif->SColorMap->Colors[image.RasterBits[row * area.Width + column]];
                    // A frame may cover just a part of the pad, so its offset within the film is
                    // added.
                    picture.setPixel(area.Left + column, area.Top + row, qRgb(colour.Red, colour.Green, colour.Blue));
                }
            // The start is taken before this frame's own delay is added: delays of 50, 20 and 100
            // give starts of 0, 50 and 70.
            frames.append({picture.copy(), start, control.DelayTime});
            start += control.DelayTime;
        }
    }
    // This frees the saved images and the colour map, so it has to come after the last frame is
    // composed.
    DGifCloseFile(gif, &error);
    return frames;
}

// The times at which a test room's batches arrive, from the relay's start, and each
// batch's records.
struct TimedRoom
{
    QList<qint64> times;
    QList<QByteArray> batches;
};

// Writes a room whose batches carry chosen times, and returns the records so that a test can
// redraw any number of them. Times are in milliseconds from the opening of the room and need not
// rise.
TimedRoom writeTimedRoom(const QString &path, const QList<qint64> &times)
{
    TimedRoom room{times, {}};
    // A fixed moment instead of the real clock, so that every run writes the same times.
    const qint64 start = 1'700'000'000'000;
    qint64 now = start;
    PadHistory history;
    // The room file asks this function for the time. It reads now by reference, so now is declared
    // before the file and outlives it.
    RoomFile file(path, *SyncPolicy::parse(QStringLiteral("always")), history, [&] { return now; });
    file.open();
    for (int index = 0; index < times.size(); ++index) {
        // Set before the append, so that the batch is stamped with its own time. Going back to a
        // smaller value plays a clock that was set back.
        now = start + times.at(index);
        room.batches << recordBatch(31, index, 40);
        file.append(room.batches.last().constData(), std::size_t(room.batches.last().size()));
    }
    return room;
}

} // namespace

class TestRenderProgram : public QObject
{
    Q_OBJECT
private slots:
    void drawsTheRoomLikeTheWindow();
    void writesTheKindItsNameSays_data();
    void writesTheKindItsNameSays();
    void filmEndsOnThePicture();
    void filmFramesFollowTheTimes_data();
    void filmFramesFollowTheTimes();
    void filmOfAnOldFile();
    void filmShowsAClear();
    void damagedFileIsRefusedAlike();
    void badFilmInput_data();
    void badFilmInput();
    void badInput_data();
    void badInput();
    void helpAndVersion_data();
    void helpAndVersion();
};

void TestRenderProgram::drawsTheRoomLikeTheWindow()
{
    QTemporaryDir dir;
    const QString room = dir.filePath(QStringLiteral("room.sketch"));
    QByteArray records;
    {
        // The block closes the room before bytes are added behind its back below.
        PadHistory history;
        RoomFile file(room, *SyncPolicy::parse(QStringLiteral("always")), history);
        file.open();
        for (int index = 0; index < 20; ++index) {
            const QByteArray batch = recordBatch(17, index, 500);
            records += batch;
            file.append(batch.constData(), std::size_t(batch.size()));
        }
    }
    // A torn tail is reported and left alone: the renderer only reads.
    {
        QFile file(room);
        QVERIFY(file.open(QIODevice::Append));
        // Four letters and one more byte: the 5 bytes that the message must report. They begin
        // like a journal block but are too short to be one.
        file.write("JRNL\x05");
    }
    // Read after the tail was added, so the comparison at the end shows that the renderer did not
    // cut it off.
    const QByteArray before = [&] {
        QFile file(room);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    const QString png = dir.filePath(QStringLiteral("room.png"));
    const Run run = render({room, png});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.errors.contains(QStringLiteral("dropped a torn tail of 5 bytes")), qPrintable(run.errors));
    QImage image(png);
    QCOMPARE(image.size(), QSize(kPadWidth, kPadHeight));
    // QImages of different formats compare as unequal, so the loaded picture is brought to RGB32
    // before its pixels are compared.
    QCOMPARE(image.convertToFormat(QImage::Format_RGB32), drawn(records));
    QFile after(room);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll(), before);
}

// Each row names an output and the kind of image that must be found in it.
void TestRenderProgram::writesTheKindItsNameSays_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("format");
    // Lossless kinds hold the window's pixels exactly.
    QTest::addColumn<bool>("exact");
    QTest::newRow("PNG") << "out.png" << QByteArray("png") << true;
    QTest::newRow("PNG, the suffix in capitals") << "OUT.PNG" << QByteArray("png") << true;
    QTest::newRow("BMP") << "out.bmp" << QByteArray("bmp") << true;
    // JPEG does not keep pixels exactly, so for these two rows only the kind and the size are
    // checked.
    QTest::newRow("JPEG as .jpg") << "out.jpg" << QByteArray("jpeg") << false;
    QTest::newRow("JPEG as .jpeg") << "out.jpeg" << QByteArray("jpeg") << false;
}

void TestRenderProgram::writesTheKindItsNameSays()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, format);
    QFETCH(bool, exact);
    QTemporaryDir dir;
    const QString room = dir.filePath(QStringLiteral("room.sketch"));
    const QByteArray records = recordBatch(5, 0, 200);
    {
        PadHistory history;
        RoomFile file(room, *SyncPolicy::parse(QStringLiteral("always")), history);
        file.open();
        file.append(records.constData(), std::size_t(records.size()));
    }
    const QString out = dir.filePath(name);
    const Run run = render({room, out});
    QCOMPARE(run.exitCode, 0);
    QImageReader reader(out);
    // By its content, not its name.
    reader.setDecideFormatFromContent(true);
    QCOMPARE(reader.format(), format);
    const QImage image = reader.read();
    QCOMPARE(image.size(), QSize(kPadWidth, kPadHeight));
    if (exact)
        QCOMPARE(image.convertToFormat(QImage::Format_RGB32), drawn(records));
}

// The film ends on the picture the PNG shows, pixel for pixel, and holds it.
void TestRenderProgram::filmEndsOnThePicture()
{
    QTemporaryDir dir;
    const QString room = dir.filePath(QStringLiteral("room.sketch"));
    // Batches 70 ms apart fall unevenly on frames 100 ms apart: those at 210 and 280 ms both show
    // at 300 ms. The last picture must still hold every record.
    QList<qint64> times;
    for (int index = 0; index < 30; ++index)
        times << index * 70;
    writeTimedRoom(room, times);
    const QString png = dir.filePath(QStringLiteral("room.png"));
    const QString gif = dir.filePath(QStringLiteral("room.gif"));
    QCOMPARE(render({room, png}).exitCode, 0);
    const Run run = render({QStringLiteral("--film"), gif, room});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.errors, QString()); // no progress when standard error is not a terminal
    const QList<Frame> frames = framesOf(gif);
    // More than one frame, so that a film made of the final picture alone would not pass.
    QVERIFY(frames.size() > 1);
    QCOMPARE(frames.last().picture, QImage(png).convertToFormat(QImage::Format_RGB32));
    // 300 hundredths: the last picture is held for three seconds.
    QCOMPARE(frames.last().delay, 300);
    // The exact list of files, hidden ones included, shows that no partly written film is left
    // over. The lock file is expected to stay beside the room.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             (QStringList{"room.gif", "room.png", "room.sketch", "room.sketch.lock"}));
}

// The times go in as milliseconds and the frame starts come out as hundredths of a second, so at
// speed 1 a batch at 700 ms starts a frame at 70. A time between two frames is moved up to the
// later one. Starts and shown have one entry for each frame expected.
void TestRenderProgram::filmFramesFollowTheTimes_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QList<qint64>>("times"); // when the batches came, in ms from the start
    QTest::addColumn<QList<int>>("starts");   // when each frame starts, in 1/100 s
    QTest::addColumn<QList<int>>("shown");    // how many batches each frame shows
    QTest::newRow("as drawn, 10 a second") << QStringList{"--speed", "1"} << QList<qint64>{0, 500, 700, 1700}
                                           << QList<int>{0, 50, 70, 170} << QList<int>{1, 2, 3, 4};
    // The 60,000 ms between the second and the third batch count as 1,000: 300 + 1,000 gives 130
    // hundredths, and the last batch follows 100 ms later at 140.
    QTest::newRow("a long pause is cut to a second")
        << QStringList{"--speed", "1"} << QList<qint64>{0, 300, 60'300, 60'400} << QList<int>{0, 30, 130, 140}
        << QList<int>{1, 2, 3, 4};
    // Times are halved: 400 ms becomes 200, or 20 hundredths, and 1,000 ms becomes 500, or 50.
    QTest::newRow("twice as fast") << QStringList{"--speed", "2"} << QList<qint64>{0, 400, 1000}
                                   << QList<int>{0, 20, 50} << QList<int>{1, 2, 3};
    // Frames are 100 ms apart by default. The batches at 120 and 140 ms both wait for the frame at
    // 200, which shows three batches at once. No frame is written at 100, where nothing changed.
    QTest::newRow("within one frame: drawn together") << QStringList{"--speed", "1"}
                                                      << QList<qint64>{0, 120, 140, 1000} << QList<int>{0, 20, 100}
                                                      << QList<int>{1, 3, 4};
    // At 4 frames a second the steps are 250 ms. The batch at 300 ms misses the frame at 250 and
    // shows at 500, together with the batch that arrives just then.
    QTest::newRow("a time between frames shows at the next")
        << QStringList{"--speed", "1", "--fps", "4"} << QList<qint64>{0, 300, 500} << QList<int>{0, 50}
        << QList<int>{1, 3};
    // The batch stamped 200 ms comes after the one at 800, so it counts as 800 and shares its
    // frame. The next one, at 1,200 ms, keeps its own time.
    QTest::newRow("a clock set back counts as the time before")
        << QStringList{"--speed", "1"} << QList<qint64>{0, 800, 200, 1200} << QList<int>{0, 80, 120}
        << QList<int>{1, 3, 4};
    // Without options a drawing of 1.5 seconds is not sped up.
    QTest::newRow("default: as drawn when it is short") << QStringList() << QList<qint64>{0, 500, 1500}
                                                        << QList<int>{0, 50, 150} << QList<int>{1, 2, 3};
    // 40 s of drawing, a batch a second: twice as fast, the film 20 s long.
    QList<qint64> everySecond;
    QList<int> everyHalfSecond;
    QList<int> oneMore;
    // 41 batches, from 0 to 40 seconds. The gaps are exactly one second, the most a pause may
    // last, so none is shortened and only the speed changes: batch 40 moves from 40 s to 20 s, or
    // 2,000 hundredths.
    for (int second = 0; second <= 40; ++second) {
        everySecond << second * 1000;
        everyHalfSecond << second * 50;
        oneMore << second + 1;
    }
    QTest::newRow("default: 20 seconds at most") << QStringList() << everySecond << everyHalfSecond << oneMore;
}

// Frame k is the pad after the records that came up to its time, and a frame is written
// only when records change the pad.
void TestRenderProgram::filmFramesFollowTheTimes()
{
    QFETCH(QStringList, options);
    QFETCH(QList<qint64>, times);
    QFETCH(QList<int>, starts);
    QFETCH(QList<int>, shown);
    QTemporaryDir dir;
    const QString room = dir.filePath(QStringLiteral("room.sketch"));
    const TimedRoom written = writeTimedRoom(room, times);
    const QString gif = dir.filePath(QStringLiteral("room.gif"));
    const Run run = render(QStringList{QStringLiteral("--film"), gif} + options + QStringList{room});
    QCOMPARE(run.exitCode, 0);
    const QList<Frame> frames = framesOf(gif);
    QList<int> frameStarts;
    for (const Frame &frame : frames)
        frameStarts << frame.start;
    // This has to come before the loop: a failed comparison leaves the test, so below there are as
    // many frames as expected starts and the index into shown is in range.
    QCOMPARE(frameStarts, starts);
    for (int index = 0; index < frames.size(); ++index) {
        // A frame is compared as the whole pad so far, not as the part it adds: with shown at 3,
        // batches 0, 1 and 2 are drawn in the order they were written, whatever their times.
        QByteArray records;
        for (int batch = 0; batch < shown.at(index); ++batch)
            records += written.batches.at(batch);
        QVERIFY2(frames.at(index).picture == drawn(records), qPrintable(QStringLiteral("frame %1").arg(index)));
    }
    // No later frame gives the last one its delay, so it has a fixed hold of three seconds.
    QCOMPARE(frames.last().delay, 300);
}

// A clear record in a room's journal starts a new picture: the film's pad empties at
// that moment, and the PNG and the film's last frame show only what came after it.
void TestRenderProgram::filmShowsAClear()
{
    QTemporaryDir dir;
    const QString room = dir.filePath(QStringLiteral("cleared.sketch"));
    const RecordBytes clear = encodeRecord(kClearPoint);
    const QByteArray clearRecord(clear.data(), qsizetype(clear.size()));
    const QByteArray first = recordBatch(34, 0, 60);
    const QByteArray second = recordBatch(34, 1, 60);
    const QByteArray third = recordBatch(34, 2, 60);
    const qint64 start = 1'700'000'000'000;
    // As a relay that kept the room in one journal would write it: the clear arrives
    // with the end of one drag (second) and is followed by a new one.
    const QList<std::pair<qint64, QByteArray>> blocks{
        {0, first}, {500, second + clearRecord}, {1000, third}, {1500, clearRecord}};
    // Put together by hand, so that the clear and the records before it surely share one block and
    // one time.
    QByteArray file = encodeRoomHeader();
    // The journal follows an empty snapshot with sequence number 0; its own blocks are numbered
    // from there, 1 to 4, without a gap.
    appendRoomBlock(file, BlockKind::Snapshot, 0, start, nullptr, 0);
    quint64 sequence = 1;
    for (const auto &[at, records] : blocks)
        appendRoomBlock(file, BlockKind::Journal, sequence++, start + at, records.constData(),
                        std::size_t(records.size()));
    {
        QFile out(room);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file);
    }
    const QString gif = dir.filePath(QStringLiteral("cleared.gif"));
    // The speed is fixed at 1 so that the starts are the block times divided by ten.
    QCOMPARE(render({QStringLiteral("--film"), gif, QStringLiteral("--speed"), QStringLiteral("1"), room}).exitCode,
             0);
    const QList<Frame> frames = framesOf(gif);
    QList<int> starts;
    for (const Frame &frame : frames)
        starts << frame.start;
    // The clear alone in the last block gets a frame of its own, since it changes the pad.
    QCOMPARE(starts, (QList<int>{0, 50, 100, 150}));
    QCOMPARE(frames.at(0).picture, drawn(first));
    // The second batch is never seen: the clear after it has the same time, so the frame already
    // shows the empty pad. The next line says the same without the records.
    QCOMPARE(frames.at(1).picture, drawn(first + second + clearRecord));
    QCOMPARE(frames.at(1).picture, drawn(QByteArray()));
    // Only the third batch: neither of the first two comes back after the clear.
    QCOMPARE(frames.at(2).picture, drawn(third));
    QCOMPARE(frames.at(3).picture, drawn(QByteArray()));

    // The PNG ends where the film does: on the empty pad.
    const QString png = dir.filePath(QStringLiteral("cleared.png"));
    QCOMPARE(render({room, png}).exitCode, 0);
    QCOMPARE(QImage(png).convertToFormat(QImage::Format_RGB32), frames.last().picture);
}

// A file of the first format has no times: its film is its picture, held.
void TestRenderProgram::filmOfAnOldFile()
{
    QTemporaryDir dir;
    const QString room = dir.filePath(QStringLiteral("old.sketch"));
    const QByteArray records = recordBatch(33, 0, 400);
    // A header with format version 1, which goes with blocks that carry no time.
    QByteArray old = encodeRoomHeader(1);
    appendUntimedRoomBlock(old, BlockKind::Snapshot, 0, nullptr, 0);
    appendUntimedRoomBlock(old, BlockKind::Journal, 1, records.constData(), std::size_t(records.size()));
    {
        QFile file(room);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(old);
    }
    const QString gif = dir.filePath(QStringLiteral("old.gif"));
    QCOMPARE(render({QStringLiteral("--film"), gif, room}).exitCode, 0);
    const QList<Frame> frames = framesOf(gif);
    // With no times to spread the records over, a single frame holds all 400 of them.
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames.first().picture, drawn(records));
    QCOMPARE(frames.first().delay, 300);
    // The renderer reads the old format as it is and does not rewrite the file in the newer one.
    QCOMPARE(readAll(room), old);
}

// A damaged room gets the same one line from both, and neither writes anything.
void TestRenderProgram::damagedFileIsRefusedAlike()
{
    QTemporaryDir dir;
    const QString room = dir.filePath(QStringLiteral("room.sketch"));
    writeTimedRoom(room, {0, 100, 200});
    QByteArray bytes = readAll(room);
    // Flips one bit in the first block after the header. XOR with 0x10 changes the byte whatever
    // its value, so the damage is certain.
    bytes[int(kRoomHeaderSize) + 9] = char(bytes.at(int(kRoomHeaderSize) + 9) ^ 0x10);
    {
        QFile file(room);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // The message gives the place where the damaged block starts, right after the 16 bytes of the
    // header, and not the byte that was changed.
    const QString said = QStringLiteral("sketchpad-render: %1: damaged snapshot block at byte 16\n").arg(room);
    const Run picture = render({room, dir.filePath(QStringLiteral("out.png"))});
    QCOMPARE(picture.exitCode, 1);
    QCOMPARE(picture.errors, said);
    const Run film = render({QStringLiteral("--film"), dir.filePath(QStringLiteral("out.gif")), room});
    QCOMPARE(film.exitCode, 1);
    QCOMPARE(film.errors, said);
    // Neither out.png nor out.gif is there, so the damage was found before an output was left
    // under its name.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"room.sketch", "room.sketch.lock"}));
}

// Each row gives the arguments and how the message must begin after the program's name. The file
// names are relative to the folder that badFilmInput sets up: text.txt, folder, out.gif and
// room.sketch exist there, missing.sketch does not.
void TestRenderProgram::badFilmInput_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    const QString usage = QStringLiteral("usage: sketchpad-render --film OUT.gif");
    QTest::newRow("no room") << QStringList{"--film", "out.gif"} << usage;
    QTest::newRow("two rooms") << QStringList{"--film", "out.gif", "room.sketch", "room.sketch"}
                               << "unexpected argument 'room.sketch' (see --help)";
    // The option comes last, so there is nothing after it to take as its value.
    QTest::newRow("no output") << QStringList{"room.sketch", "--film"} << "missing value after '--film' (see --help)";
    QTest::newRow("speed 0") << QStringList{"--film", "out.gif", "--speed", "0", "room.sketch"} << "--speed 0: give";
    QTest::newRow("negative speed") << QStringList{"--film", "out.gif", "--speed", "-2", "room.sketch"}
                                    << "--speed -2: give";
    QTest::newRow("speed not a number") << QStringList{"--film", "out.gif", "--speed", "fast", "room.sketch"}
                                        << "--speed fast: give";
    // A number above zero, but still refused: the speed has a lower limit as well.
    QTest::newRow("speed too slow") << QStringList{"--film", "out.gif", "--speed", "0.001", "room.sketch"}
                                    << "--speed 0.001: give";
    QTest::newRow("fps 0") << QStringList{"--film", "out.gif", "--fps", "0", "room.sketch"} << "--fps 0: give";
    QTest::newRow("fps too high") << QStringList{"--film", "out.gif", "--fps", "51", "room.sketch"} << "--fps 51: give";
    QTest::newRow("fps not whole") << QStringList{"--film", "out.gif", "--fps", "2.5", "room.sketch"}
                                   << "--fps 2.5: give";
    // The timing options mean nothing for a single picture, so they are refused and not ignored.
    QTest::newRow("speed without a film") << QStringList{"--speed", "2", "room.sketch", "out.png"}
                                          << "--speed and --fps go with --film OUT.gif";
    QTest::newRow("not a room") << QStringList{"--film", "out.gif", "text.txt"} << "text.txt: not a sketchpad room file";
    QTest::newRow("a missing room") << QStringList{"--film", "out.gif", "missing.sketch"}
                                    << "missing.sketch: cannot read";
    // text.txt is a plain file, so nothing can be created below it.
    QTest::newRow("an unwritable output") << QStringList{"--film", "text.txt/out.gif", "room.sketch"}
                                          << "text.txt/out.gif: cannot write";
    QTest::newRow("a folder as output") << QStringList{"--film", "folder", "room.sketch"} << "folder: cannot write";
}

// One line, exit 1, and the output's name untouched: an older film there stays whole.
void TestRenderProgram::badFilmInput()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QTemporaryDir dir;
    // The program inherits the current folder of this process, so the relative names in the rows
    // lead into the temporary folder.
    QVERIFY(QDir::setCurrent(dir.path()));
    QVERIFY(QDir().mkdir(QStringLiteral("folder")));
    {
        // The block closes both files, which puts their contents on disk before the program runs.
        QFile text(QStringLiteral("text.txt"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("a shopping list\n");
        QFile film(QStringLiteral("out.gif"));
        QVERIFY(film.open(QIODevice::WriteOnly));
        film.write("an older film\n");
    }
    writeTimedRoom(QStringLiteral("room.sketch"), {0, 100});
    const Run run = render(arguments);
    QCOMPARE(run.exitCode, 1);
    // Only the beginning is compared, so a row can leave out the rest of the line, such as a list
    // of allowed values.
    QVERIFY2(run.errors.startsWith(QStringLiteral("sketchpad-render: ") + message), qPrintable(run.errors));
    // The one line feed is what shows that the message is a single line, with no usage text or
    // second error after it.
    QCOMPARE(run.errors.count(QLatin1Char('\n')), 1);
    QCOMPARE(readAll(QStringLiteral("out.gif")), QByteArray("an older film\n"));
    // Everything in the folder is listed, hidden files and folders too, so a leftover part of a
    // film would show under any name.
    QCOMPARE(QDir().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{"folder", "out.gif", "room.sketch", "room.sketch.lock", "text.txt"}));
}

// The same layout as for bad film input. A message that ends in a line feed fixes the line to its
// end; the others fix only its beginning.
void TestRenderProgram::badInput_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("no arguments") << QStringList() << "usage: sketchpad-render FILE OUT.png";
    QTest::newRow("one argument") << QStringList{"room"} << "usage: sketchpad-render FILE OUT.png";
    QTest::newRow("three arguments") << QStringList{"room", "out.png", "more"}
                                     << "unexpected argument 'more' (see --help)\n";
    QTest::newRow("an unknown option") << QStringList{"--verbose", "room", "out.png"}
                                       << "unknown option '--verbose' (see --help)\n";
    // The message stops at the first dot because the endings after it depend on the image formats
    // that Qt can write where the test runs.
    QTest::newRow("a kind of image Qt cannot write") << QStringList{"empty.sketch", "out.txt"}
                                                     << "out.txt: cannot write images of the kind its name gives; "
                                                        "give a name ending in .";
    QTest::newRow("a name without a kind") << QStringList{"empty.sketch", "out"}
                                           << "out: cannot write images of the kind its name gives";
    QTest::newRow("a missing room") << QStringList{"missing.sketch", "out.png"} << "missing.sketch: cannot read";
    QTest::newRow("not a room") << QStringList{"text.txt", "out.png"} << "text.txt: not a sketchpad room file";
    // The system's own reason.
    QTest::newRow("a PNG in a file, not a folder") << QStringList{"empty.sketch", "text.txt/out.png"}
                                                   << "text.txt/out.png: cannot write the image: Not a directory\n";
    QTest::newRow("a PNG in a folder that does not exist")
        << QStringList{"empty.sketch", "missing/out.png"}
        << "missing/out.png: cannot write the image: No such file or directory\n";
}

void TestRenderProgram::badInput()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(QDir::setCurrent(dir.path()));
    {
        QFile text(QStringLiteral("text.txt"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("a shopping list\n");
    }
    {
        // Opening a room that does not exist is enough to create it; with nothing appended it is a
        // valid room with no records.
        PadHistory history;
        RoomFile file(QStringLiteral("empty.sketch"), *SyncPolicy::parse(QStringLiteral("always")), history);
        file.open();
    }
    // Listed after the setup, so that the files made here, the room's own among them, are not
    // taken for something the program left.
    const QStringList before = QDir().entryList(QDir::Files);
    const Run run = render(arguments);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.errors.startsWith(QStringLiteral("sketchpad-render: ") + message), qPrintable(run.errors));
    // Nothing is left behind, not even a part.
    QCOMPARE(QDir().entryList(QDir::Files), before);
}

// Two rows ask for the same help text, one to find the usage line and one to find the film option
// in it.
void TestRenderProgram::helpAndVersion_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("said");
    QTest::newRow("help") << "--help" << "sketchpad-render [options] FILE OUT.png";
    QTest::newRow("help on films") << "--help" << "--film <OUT.gif>";
    // VERSION is a string literal from the build, joined here to the program's name by the
    // compiler.
    QTest::newRow("version") << "--version" << "sketchpad-render " VERSION;
}

void TestRenderProgram::helpAndVersion()
{
    QFETCH(QString, option);
    QFETCH(QString, said);
    const Run run = render({option});
    // Help and version must succeed with no room or output named.
    QCOMPARE(run.exitCode, 0);
    // The text is looked for on standard output; what came on standard error is added only to the
    // message of a failed check.
    QVERIFY2(run.output.contains(said), qPrintable(run.output + run.errors));
}

// The test itself only loads and compares images, which Qt can do under a QCoreApplication without
// a display.
QTEST_GUILESS_MAIN(TestRenderProgram)
#include "tst_renderprogram.moc"
