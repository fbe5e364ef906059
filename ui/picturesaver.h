#pragma once

#include <QDateTime>
#include <QImage>
#include <QString>

#include <functional>

class QWidget;

// Keeps the pad's picture beyond the window: saves it as a PNG file the user picks,
// or puts it on the clipboard.
class PictureSaver
{
public:
    // Asks where to save, offering proposed; an empty answer means the user cancelled.
    using AskPath = std::function<QString(QWidget *parent, const QString &proposed)>;

    explicit PictureSaver(QWidget *parent);

    // sketchpad-YYYYMMDD-HHMMSS.png in the Pictures folder, or in the home folder when
    // there is no Pictures folder.
    static QString proposedPath(const QDateTime &now);
    // Replaces the file at path with image as PNG, whole or not at all. Throws
    // std::runtime_error naming the file and the reason.
    static void writePng(const QImage &image, const QString &path);
    static void copy(const QImage &image);

    // Asks for a file and writes image there; a failure is reported, not thrown.
    void save(const QImage &image) const;

    // The system's save dialog; tests answer for the user instead.
    AskPath askPath;

private:
    QWidget *m_parent;
};
