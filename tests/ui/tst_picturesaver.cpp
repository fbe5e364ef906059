/*
 * Exercises PictureSaver in throwaway folders: the path it proposes for a new picture, the PNG it
 * writes, and the exception it throws when it can't write. Each test has a partner ending in
 * _data, and Qt Test runs the body once for each row that partner adds. The write tests share one
 * small picture and list the folder afterwards, so stray files count as failures too.
 */
#include "ui/picturesaver.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

namespace {

// Red marks the first pixel and black the last, (320, 208) in a 321 by 209 image, so a picture
// that comes back cropped, shifted or flipped no longer compares equal.
QImage sample()
{
    QImage image(321, 209, QImage::Format_RGB32);
    image.fill(Qt::white);
    image.setPixel(0, 0, qRgb(255, 0, 0));
    image.setPixel(320, 208, qRgb(0, 0, 0));
    return image;
}

} // namespace

class TestPictureSaver : public QObject
{
    Q_OBJECT
private slots:
    void proposedPath_data();
    void proposedPath();
    void writesPng_data();
    void writesPng();
    void failureNamesFileAndReason_data();
    void failureNamesFileAndReason();
};

void TestPictureSaver::proposedPath_data()
{
    QTest::addColumn<bool>("picturesExists");
    QTest::addColumn<QString>("folder"); // relative to the home folder
    QTest::newRow("Pictures folder") << true << QStringLiteral("Pictures");
    QTest::newRow("no Pictures folder: home") << false << QString();
}

void TestPictureSaver::proposedPath()
{
    QFETCH(bool, picturesExists);
    QFETCH(QString, folder);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    if (picturesExists)
        QVERIFY(QDir(home.path()).mkdir(QStringLiteral("Pictures")));
    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral(".config")).toLocal8Bit());
    // The month, day and time fields are all single digits, so the expected name also proves the
    // zero padding: 5, 6, 7 must become 050607.
    const QString path = PictureSaver::proposedPath(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7)));
    // Put back before the comparison, because a failing QCOMPARE returns at once and would leave
    // the next row with a home folder that is gone.
    qputenv("HOME", oldHome);
    qputenv("XDG_CONFIG_HOME", oldConfig);
    QCOMPARE(path, QDir(home.filePath(folder)).filePath(QStringLiteral("sketchpad-20260304-050607.png")));
}

void TestPictureSaver::writesPng_data()
{
    QTest::addColumn<bool>("existing");
    QTest::newRow("new file") << false;
    QTest::newRow("replaces a file") << true;
}

void TestPictureSaver::writesPng()
{
    QFETCH(bool, existing);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("pad.png"));
    if (existing) {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly) && old.write(QByteArray(100000, 'x')) == 100000);
    }
    PictureSaver::writePng(sample(), path);
    QImage read(path, "PNG");
    QVERIFY(!read.isNull());
    // QImage equality also looks at the format, and the PNG reader picks its own, hence the
    // conversion.
    QCOMPARE(read.convertToFormat(QImage::Format_RGB32), sample());
    // The file is replaced whole: nothing beside it is left behind.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("pad.png")});
}

void TestPictureSaver::failureNamesFileAndReason_data()
{
    QTest::addColumn<QString>("name"); // inside a temporary folder that holds a file "plain"
    QTest::addColumn<QString>("reason");
    QTest::newRow("folder missing") << QStringLiteral("missing/pad.png") << QStringLiteral("No such file or directory");
    QTest::newRow("a file where a folder must be")
        << QStringLiteral("plain/pad.png") << QStringLiteral("Not a directory");
    QTest::newRow("a folder where the file must be") << QStringLiteral("folder") << QStringLiteral("directory");
}

void TestPictureSaver::failureNamesFileAndReason()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);
    QTemporaryDir folder;
    QFile plain(folder.filePath(QStringLiteral("plain")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("folder")));
    const QString path = folder.filePath(name);
    // Stays empty if writePng() throws nothing, and then the check for the path fails.
    QString message;
    try {
        PictureSaver::writePng(sample(), path);
    } catch (const std::runtime_error &failure) {
        message = QString::fromUtf8(failure.what());
    }
    QVERIFY2(message.contains(path), qPrintable(message));
    QVERIFY2(message.contains(reason, Qt::CaseInsensitive), qPrintable(message));
    // Hidden entries are listed as well, so a leftover temporary file or a newly made "missing"
    // folder would show. The listing is sorted by name.
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             (QStringList{QStringLiteral("folder"), QStringLiteral("plain")}));
}

QTEST_MAIN(TestPictureSaver)
#include "tst_picturesaver.moc"
