/*
 * Runs a private virtual X server for tests and looks at it from two sides: through its own Xlib
 * connection for windows, focus and close requests, and through short-lived child tools for input
 * and screenshots. Starting comes first, because the display number Xvfb reports is what both the
 * connection and the tools' environment are built from. Window queries return empty results while
 * there is no connection. Server and tools alike are tied to the test process, so that they do not
 * outlive it.
 */
#include "tests/support/xsession.h"

#include <QElapsedTimer>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Applies twice in a start: once to launching Xvfb and once more to waiting for its display
// number.
constexpr int kServerStartMs = 20000;
constexpr int kToolMs = 20000;

// Windows vanish while they are being looked at when a program ends; such errors
// are expected, and the default handler would end the test process.
int ignoreXError(Display *, XErrorEvent *)
{
    return 0;
}

// Takes the descriptor by reference and leaves -1 in it, so a second call cannot close a number
// the system has since given to something else.
void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

void endWithTest(QProcess &process)
{
    // Runs in the child between fork and exec, and the setting survives the exec; hence this must
    // be called before start(). Linux sends the signal when the thread that started the child
    // ends, not only when the whole process does.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

XSession::~XSession()
{
    stop();
}

// The caller must pass a valid error pointer: unlike in xdotool() and grab(), it is written
// without a test for null.
bool XSession::start(QString *error)
{
    // Xvfb writes the display number it took to this pipe once it accepts clients.
    int fds[2] = {-1, -1};
    if (::pipe(fds) != 0) {
        *error = QStringLiteral("pipe failed: %1").arg(errno);
        return false;
    }
    int readEnd = fds[0];
    int writeEnd = fds[1];
    ::fcntl(readEnd, F_SETFD, FD_CLOEXEC);

    m_server.setProgram(QStringLiteral("Xvfb"));
    // Xvfb gets the write end under the same descriptor number it has here. That end is therefore
    // left inheritable, while the read end is closed on exec.
    m_server.setArguments({QStringLiteral("-displayfd"), QString::number(writeEnd), QStringLiteral("-screen"),
                           QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                           QStringLiteral("tcp")});
    m_server.setStandardOutputFile(QProcess::nullDevice());
    m_server.setStandardErrorFile(QProcess::nullDevice());
    endWithTest(m_server);
    m_server.start();
    const bool started = m_server.waitForStarted(kServerStartMs);
    // Only after the child has its copy. Were ours kept open, the read below would never see end
    // of file if Xvfb died, and the loop would run to its time limit.
    closeFd(writeEnd);
    if (!started) {
        closeFd(readEnd);
        *error = QStringLiteral("Xvfb did not start: %1").arg(m_server.errorString());
        return false;
    }

    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    // The number may arrive in pieces, so only the newline ends it: "1" followed by "2\n" is
    // display 12. Polling in 200 ms slices lets the time limit be checked while nothing arrives.
    while (!answer.contains('\n') && timer.elapsed() < kServerStartMs) {
        pollfd waiting{readEnd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, 200);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char buffer[32];
        const ssize_t n = ::read(readEnd, buffer, sizeof buffer);
        if (n <= 0)
            break; // Xvfb closed the pipe without a number: it failed
        answer.append(buffer, n);
    }
    closeFd(readEnd);
    bool ok = false;
    m_number = answer.trimmed().toInt(&ok);
    if (!ok) {
        m_number = -1;
        *error = QStringLiteral("Xvfb reported no display number (got '%1')").arg(QString::fromLatin1(answer));
        stop();
        return false;
    }

    // The handler holds for the whole process, not just for this connection.
    XSetErrorHandler(ignoreXError);
    m_display = XOpenDisplay(displayName().toLatin1().constData());
    if (!m_display) {
        *error = QStringLiteral("cannot open display %1").arg(displayName());
        stop();
        return false;
    }
    return true;
}

// The connection goes before the server, since Xlib ends the process when a connection in use
// breaks. A repeated call finds nothing left to do, so the failure paths of start() and the
// destructor can both come here.
void XSession::stop()
{
    if (m_display) {
        XCloseDisplay(m_display);
        m_display = nullptr;
    }
    if (m_server.state() != QProcess::NotRunning) {
        m_server.terminate();
        if (!m_server.waitForFinished(5000)) {
            m_server.kill();
            m_server.waitForFinished(5000);
        }
    }
}

QProcessEnvironment XSession::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), displayName());
    // A toolkit that finds a Wayland display may prefer it to DISPLAY, and would then open its
    // windows outside this server.
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("XAUTHORITY"));
    return environment;
}

QString XSession::windowName(unsigned long window)
{
    const Atom netWmName = XInternAtom(m_display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    QString name;
    // The length is counted in units of four bytes, so 1024 reads at most 4096 bytes of the title.
    if (XGetWindowProperty(m_display, window, netWmName, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data)
            == Success
        && data && type == utf8 && format == 8) {
        name = QString::fromUtf8(reinterpret_cast<const char *>(data), int(count));
    }
    if (data)
        XFree(data);
    // Null, not empty: a window whose UTF-8 title is set but empty keeps that empty name, and only
    // one without such a title falls back to the older property.
    if (!name.isNull())
        return name;
    char *plain = nullptr;
    if (XFetchName(m_display, window, &plain) && plain) {
        name = QString::fromLocal8Bit(plain);
        XFree(plain);
    }
    return name;
}

qint64 XSession::windowPid(unsigned long window)
{
    const Atom netWmPid = XInternAtom(m_display, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    qint64 pid = -1;
    if (XGetWindowProperty(m_display, window, netWmPid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data)
            == Success
        && data && format == 32 && count == 1) {
        // Xlib hands out 32-bit properties as an array of long, which is 8 bytes wide on 64-bit
        // Linux, so the cast must be to long and not to a 32-bit type.
        pid = qint64(*reinterpret_cast<const unsigned long *>(data));
    }
    if (data)
        XFree(data);
    return pid;
}

QList<TopLevel> XSession::topLevels()
{
    QList<TopLevel> result;
    if (!m_display)
        return result;
    XSync(m_display, False);
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count))
        return result;
    for (unsigned int i = 0; i < count; ++i) {
        // A window can also vanish after this check; it is then still listed, with an empty name
        // and pid -1.
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(m_display, children[i], &attributes))
            continue; // gone meanwhile
        TopLevel window;
        window.id = children[i];
        window.name = windowName(children[i]);
        window.pid = windowPid(children[i]);
        window.viewable = attributes.map_state == IsViewable;
        // The parent is the root window, so these are screen coordinates and can be used directly
        // on a screenshot.
        window.geometry = QRect(attributes.x, attributes.y, attributes.width, attributes.height);
        result.append(window);
    }
    if (children)
        XFree(children);
    return result;
}

// A negative pid matches every process. A window that states no pid has -1, so asking for a
// particular process, say 1234, leaves it out.
QList<TopLevel> XSession::viewable(const QString &name, qint64 pid)
{
    QList<TopLevel> result;
    for (const TopLevel &window : topLevels()) {
        if (window.viewable && window.name == name && (pid < 0 || window.pid == pid))
            result.append(window);
    }
    return result;
}

unsigned long XSession::focus()
{
    if (!m_display)
        return 0;
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(m_display, &focused, &revert);
    // Not necessarily a window: X also reports 0 for no focus and 1 for focus that follows the
    // pointer.
    return focused;
}

void XSession::sendDeleteWindow(unsigned long window)
{
    if (!m_display)
        return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window. XSync then makes sure the server has handled the request, not that the program has
    // reacted to it.
    XSendEvent(m_display, window, False, NoEventMask, &event);
    XSync(m_display, False);
}

bool XSession::xdotool(const QStringList &args, QString *error)
{
    QProcess tool;
    tool.setProcessEnvironment(environment());
    tool.setProcessChannelMode(QProcess::MergedChannels);
    endWithTest(tool);
    tool.start(QStringLiteral("xdotool"), args);
    bool ok = tool.waitForStarted(kToolMs) && tool.waitForFinished(kToolMs)
              && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    if (!ok) {
        if (error) {
            *error = QStringLiteral("xdotool %1 failed: %2 %3")
                         .arg(args.join(QLatin1Char(' ')), tool.errorString(), QString::fromLocal8Bit(tool.readAll()));
        }
        // Matters when the tool overran its time: it must be gone before the QProcess is destroyed
        // at the end of this function.
        tool.kill();
        tool.waitForFinished(5000);
    }
    return ok;
}

// The output channels stay separate here, since standard output carries the image and a warning
// mixed into it would spoil the PNG.
QImage XSession::grab(QString *error)
{
    QProcess import;
    import.setProcessEnvironment(environment());
    endWithTest(import);
    import.start(QStringLiteral("import"),
                 {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("png:-")});
    if (!import.waitForStarted(kToolMs) || !import.waitForFinished(kToolMs) || import.exitCode() != 0) {
        if (error) {
            *error = QStringLiteral("import failed: %1 %2")
                         .arg(import.errorString(), QString::fromLocal8Bit(import.readAllStandardError()));
        }
        import.kill();
        import.waitForFinished(5000);
        return QImage();
    }
    QImage image = QImage::fromData(import.readAllStandardOutput(), "PNG");
    if (image.isNull()) {
        if (error)
            *error = QStringLiteral("import gave no PNG image");
        return image;
    }
    // In this format pixel() reports full alpha, as qRgb() does, so colours can be compared with
    // ==.
    return image.convertToFormat(QImage::Format_RGB32);
}
