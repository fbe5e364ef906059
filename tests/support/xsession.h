#pragma once

#include <QImage>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>

struct _XDisplay;

// Makes the process get SIGKILL when the test process ends, however it ends, so that
// no server or program outlives a test that was killed (by a CTest timeout, say).
void endWithTest(QProcess &process);

// A top-level window as the X server knows it. Without a window manager the
// top-level windows are the root's children and their geometry is the client area.
struct TopLevel
{
    unsigned long id = 0;
    QString name;
    qint64 pid = -1; // from _NET_WM_PID, -1 when the window has none
    bool viewable = false;
    QRect geometry; // in root coordinates
};

// One private Xvfb server for one test, with the few X requests the tests need:
// listing and closing windows, reading the focus, and driving the real pointer and
// keyboard through xdotool. Screenshots come from ImageMagick's import.
class XSession
{
public:
    XSession() = default;
    ~XSession();
    XSession(const XSession &) = delete;
    XSession &operator=(const XSession &) = delete;

    // Starts Xvfb on a free display number (it picks one itself and reports it).
    bool start(QString *error);
    // Closes the connection and ends the server; safe to call twice.
    void stop();

    QString displayName() const { return QStringLiteral(":%1").arg(m_number); }
    // The test's own environment with DISPLAY pointing at this server.
    QProcessEnvironment environment() const;

    QList<TopLevel> topLevels();
    // Viewable top-level windows whose title is exactly name; pid -1 matches any.
    QList<TopLevel> viewable(const QString &name, qint64 pid = -1);
    unsigned long focus();
    // What the window manager would send when the user closes the window.
    void sendDeleteWindow(unsigned long window);

    // Runs xdotool with args and waits for it (bounded).
    bool xdotool(const QStringList &args, QString *error = nullptr);
    // The whole screen as import sees it, in QImage::Format_RGB32; null on failure.
    QImage grab(QString *error = nullptr);

private:
    QString windowName(unsigned long window);
    qint64 windowPid(unsigned long window);

    QProcess m_server;
    int m_number = -1;
    _XDisplay *m_display = nullptr;
};
