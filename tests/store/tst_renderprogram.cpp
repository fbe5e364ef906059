#include "pad/padimage.h"
#include "store/padhistory.h"
#include "store/roomfile.h"
#include "tests/store/recordbatch.h"

#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct Run
{
    int exitCode = -1;
    QString output;
    QString errors;
};

Run render(const QStringList &arguments)
{
    QProcess program;
    program.start(QStringLiteral(RENDER_PATH), arguments);
    Run run;
    if (!program.waitForFinished(30000) || program.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = program.exitCode();
    run.output = QString::fromLocal8Bit(program.readAllStandardOutput());
    run.errors = QString::fromLocal8Bit(program.readAllStandardError());
    return run;
}

QImage drawn(const QByteArray &records)
{
    PadImage picture(QSize(kPadWidth, kPadHeight));
    for (qsizetype offset = 0; offset < records.size(); offset += qsizetype(kRecordSize)) {
        const TDrawPoint point = decodeRecord(records.constData() + offset);
        picture.drawDot(point.X, point.Y);
    }
    return picture.image();
}

} // namespace

class TestRenderProgram : public QObject
{
    Q_OBJECT
private slots:
    void drawsTheRoomLikeTheWindow();
    void writesTheKindItsNameSays_data();
    void writesTheKindItsNameSays();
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
        file.write("JRNL\x05");
    }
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
    QCOMPARE(image.convertToFormat(QImage::Format_RGB32), drawn(records));
    QFile after(room);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll(), before);
}

void TestRenderProgram::writesTheKindItsNameSays_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("format");
    // Lossless kinds hold the window's pixels exactly.
    QTest::addColumn<bool>("exact");
    QTest::newRow("PNG") << "out.png" << QByteArray("png") << true;
    QTest::newRow("PNG, the suffix in capitals") << "OUT.PNG" << QByteArray("png") << true;
    QTest::newRow("BMP") << "out.bmp" << QByteArray("bmp") << true;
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
        PadHistory history;
        RoomFile file(QStringLiteral("empty.sketch"), *SyncPolicy::parse(QStringLiteral("always")), history);
        file.open();
    }
    const QStringList before = QDir().entryList(QDir::Files);
    const Run run = render(arguments);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.errors.startsWith(QStringLiteral("sketchpad-render: ") + message), qPrintable(run.errors));
    // Nothing is left behind, not even a part.
    QCOMPARE(QDir().entryList(QDir::Files), before);
}

void TestRenderProgram::helpAndVersion_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("said");
    QTest::newRow("help") << "--help" << "sketchpad-render [options] FILE OUT.png";
    QTest::newRow("version") << "--version" << "sketchpad-render " VERSION;
}

void TestRenderProgram::helpAndVersion()
{
    QFETCH(QString, option);
    QFETCH(QString, said);
    const Run run = render({option});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.output.contains(said), qPrintable(run.output + run.errors));
}

QTEST_GUILESS_MAIN(TestRenderProgram)
#include "tst_renderprogram.moc"
