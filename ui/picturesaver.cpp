/*
 * Writes a picture as PNG to a path the user picks, or puts it on the clipboard. save() runs the
 * chain: proposedPath(), then askPath, then writePng(). Failures travel up as exceptions and
 * become an error report only in save(), so a direct caller of writePng() must catch them.
 */
#include "ui/picturesaver.h"

#include "ui/errorreport.h"

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImageWriter>
#include <QSaveFile>
#include <QStandardPaths>

#include <stdexcept>

namespace {

QString askWithFileDialog(QWidget *parent, const QString &proposed)
{
    QFileDialog dialog(parent, QStringLiteral("Save the picture"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter(QStringLiteral("PNG pictures (*.png)"));
    dialog.setDefaultSuffix(QStringLiteral("png"));
    dialog.selectFile(proposed);
    if (dialog.exec() != QDialog::Accepted)
        return QString();
    // An empty selection gives an empty string, which save() treats like a cancelled dialog.
    return dialog.selectedFiles().value(0);
}

[[noreturn]] void failToWrite(const QString &path, const QString &reason)
{
    throw std::runtime_error(
        QStringLiteral("Cannot save the picture to %1: %2").arg(QDir::toNativeSeparators(path), reason).toStdString());
}

} // namespace

PictureSaver::PictureSaver(QWidget *parent)
    : askPath(askWithFileDialog)
    , m_parent(parent)
{
}

QString PictureSaver::proposedPath(const QDateTime &now)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    // The location can be named without existing on disk, hence the second test.
    if (folder.isEmpty() || !QDir(folder).exists())
        folder = QDir::homePath();
    // Quoted parts are literal, so their letters are not read as date fields: 5 March 2024,
    // 14:07:09 gives sketchpad-20240305-140709.png.
    return QDir(folder).filePath(now.toString(QStringLiteral("'sketchpad-'yyyyMMdd-HHmmss'.png'")));
}

void PictureSaver::writePng(const QImage &image, const QString &path)
{
    // Data goes to a temporary file that replaces path only in commit(), so a failure before that
    // leaves an existing picture untouched.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        failToWrite(path, file.errorString());
    QImageWriter writer(&file, "png");
    if (!writer.write(image)) {
        // A failed write of the device says why in the file's error, not the writer's.
        const QString reason = file.error() != QFileDevice::NoError ? file.errorString() : writer.errorString();
        // The reason is read before this call, which sets an error of its own on the file.
        file.cancelWriting();
        failToWrite(path, reason);
    }
    if (!file.commit())
        failToWrite(path, file.errorString());
}

void PictureSaver::copy(const QImage &image)
{
    QGuiApplication::clipboard()->setImage(image);
}

void PictureSaver::save(const QImage &image) const
{
    const QString path = askPath(m_parent, proposedPath(QDateTime::currentDateTime()));
    if (path.isEmpty())
        return;
    try {
        writePng(image, path);
    } catch (const std::exception &failure) {
        ErrorReport::show(QString::fromUtf8(failure.what()));
    }
}
