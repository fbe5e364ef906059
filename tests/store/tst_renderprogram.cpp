#include "pad/padimage.h"
#include "store/padhistory.h"
#include "store/roomfile.h"
#include "tests/store/recordbatch.h"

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

void TestRenderProgram::badInput_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("no arguments") << QStringList() << "usage: sketchpad-render FILE OUT.png";
    QTest::newRow("one argument") << QStringList{"room"} << "usage: sketchpad-render FILE OUT.png";
    QTest::newRow("three arguments") << QStringList{"room", "out.png", "more"} << "usage: sketchpad-render FILE OUT.png";
    QTest::newRow("an unknown option") << QStringList{"--verbose", "room", "out.png"} << "Unknown option 'verbose'";
    QTest::newRow("a missing room") << QStringList{"missing.sketch", "out.png"} << "missing.sketch: cannot read";
    QTest::newRow("not a room") << QStringList{"text.txt", "out.png"} << "text.txt: not a sketchpad room file";
    QTest::newRow("an unwritable PNG") << QStringList{"empty.sketch", "text.txt/out.png"}
                                       << "text.txt/out.png: cannot write the PNG";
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
    const Run run = render(arguments);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.errors.startsWith(QStringLiteral("sketchpad-render: ") + message), qPrintable(run.errors));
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
