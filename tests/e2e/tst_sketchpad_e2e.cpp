// End-to-end tests of the real sketchpad program: each case runs the built program on
// its own Xvfb server, drives it with the real pointer and keyboard (xdotool), looks
// at the screen (ImageMagick's import) and closes its windows the way a window
// manager would. The program always uses TCP port 51 on loopback, and so does the
// sketchpad-relay that serves a room to the windows in the last case.

#include "drawpoint.h"
#include "padimage.h"
#include "skiporfail.h"
#include "xsession.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLineF>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr quint16 kPort = 51;
const QRect kFormGeometry(192, 112, 345, 257);
const QRect kPadInClient(8, 8, 321, 209);
// Where tests with several windows put them side by side.
constexpr int kColumns[] = {0, 400, 800};
constexpr int kWindowTimeoutMs = 20000;
constexpr int kDrawTimeoutMs = 10000;
constexpr int kExitTimeoutMs = 15000;
// How long a room's relay may take to send a big drawing round, and a window to draw
// what it was sent: generous, for a loaded machine.
constexpr int kFloodTimeoutMs = 60000;
constexpr int kSettleTimeoutMs = 60000;
// Screenshots that show the same pads for this long: the windows have drawn everything
// they were sent. Longer for a pad that shows no dot at all.
constexpr int kSettledMs = 1000;
constexpr int kBlankSettledMs = 20000;
// How long the tests watch for something that must not happen (an error box, a dot).
constexpr int kQuietMs = 1500;

const QRgb kWhite = qRgb(255, 255, 255);
const QRgb kRed = qRgb(255, 0, 0);
const QRgb kBlack = qRgb(0, 0, 0);

template <typename Condition>
bool waitUntil(Condition condition, int timeoutMs, int pollMs = 50)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (condition())
            return true;
        if (timer.elapsed() >= timeoutMs)
            return false;
        QTest::qWait(pollMs);
    }
}

QString colourName(QRgb colour)
{
    return QStringLiteral("#%1").arg(colour & 0xFFFFFF, 6, 16, QLatin1Char('0'));
}

QString pointText(QPoint point)
{
    return QStringLiteral("(%1,%2)").arg(point.x()).arg(point.y());
}

QString pointsText(const QList<QPoint> &points)
{
    QStringList parts;
    for (const QPoint point : points)
        parts << pointText(point);
    return parts.join(QLatin1Char(' '));
}

// ---- port 51 ---------------------------------------------------------------------

sockaddr_in loopback(quint16 port, quint32 address = INADDR_LOOPBACK)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = htonl(address);
    return result;
}

// Why the program could not listen on port 51 here, or an empty string. The program
// sets SO_REUSEADDR, so connections of earlier runs still in TIME_WAIT do not count.
QString port51Problem()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QStringLiteral("socket() failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = loopback(kPort);
    QString problem;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        problem = QStringLiteral("cannot bind 127.0.0.1:51 (%1): these tests need port 51 free and the right to "
                                 "bind it (root or CAP_NET_BIND_SERVICE)")
                      .arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
    ::close(fd);
    return problem;
}

bool somethingListensOnPort51()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in address = loopback(kPort);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Holds 0.0.0.0:51 bound without listening, so that the program can neither listen
// there nor reach anything. SO_REUSEADDR is on only while binding, to get past
// connections of earlier runs in TIME_WAIT; once it is off again the program's own
// bind conflicts with this socket.
int blockPort51(QString *problem)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *problem = QStringLiteral("socket() failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
    }
    int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    const sockaddr_in address = loopback(kPort, INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        *problem = QStringLiteral("cannot bind 0.0.0.0:51: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return -1;
    }
    reuse = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    return fd;
}

// A plain client of the relay that only listens: it sees every record the relay
// sends to its clients, in order.
class RelayObserver
{
public:
    ~RelayObserver() { close(); }

    bool open()
    {
        close();
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        const sockaddr_in address = loopback(kPort);
        if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            close();
            return false;
        }
        return true;
    }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Takes whatever has arrived, waiting at most waitMs for the first byte.
    void read(int waitMs = 0)
    {
        if (m_fd < 0)
            return;
        pollfd waiting{m_fd, POLLIN, 0};
        if (::poll(&waiting, 1, waitMs) <= 0)
            return;
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            return;
        m_pending.append(buffer, int(n));
        while (m_pending.size() >= 8) {
            const auto *bytes = reinterpret_cast<const uchar *>(m_pending.constData());
            records.append(QPoint(qFromLittleEndian<qint32>(bytes), qFromLittleEndian<qint32>(bytes + 4)));
            m_pending.remove(0, 8);
        }
    }

    bool waitForCount(int count, int timeoutMs)
    {
        return waitUntil(
            [&] {
                read(20);
                return records.size() >= count;
            },
            timeoutMs, 1);
    }

    QList<QPoint> records;

private:
    int m_fd = -1;
    QByteArray m_pending;
};

// A peer of the relay that draws without a window: it sends records and reads back
// their echo, as a window does, so that the relay never takes it for a reader that
// stopped.
class RoomPainter
{
public:
    ~RoomPainter()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool open()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(kPort);
        return m_fd >= 0 && ::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    }

    // Sends records and waits until their echo has come back whole.
    bool draw(const QByteArray &records, int timeoutMs, QString *problem)
    {
        return exchange(records, true, timeoutMs, problem);
    }
    // Sends records without waiting for their echo: in a room with history the picture
    // comes first, and there is no telling where it ends.
    bool send(const QByteArray &records, int timeoutMs, QString *problem)
    {
        return exchange(records, false, timeoutMs, problem);
    }

    const QByteArray &echo() const { return m_echo; }

private:
    bool exchange(const QByteArray &records, bool waitForEcho, int timeoutMs, QString *problem)
    {
        const qsizetype echoEnd = m_echo.size() + records.size();
        qsizetype sent = 0;
        QElapsedTimer timer;
        timer.start();
        while (sent < records.size() || (waitForEcho && m_echo.size() < echoEnd)) {
            if (timer.elapsed() > timeoutMs) {
                *problem = QStringLiteral("after %1 ms %2 of %3 bytes were sent and %4 came back")
                               .arg(timer.elapsed())
                               .arg(sent)
                               .arg(records.size())
                               .arg(m_echo.size());
                return false;
            }
            pollfd waiting{m_fd, short(POLLIN | (sent < records.size() ? POLLOUT : 0)), 0};
            if (::poll(&waiting, 1, 100) <= 0)
                continue;
            if (waiting.revents & POLLOUT) {
                const ssize_t n = ::send(m_fd, records.constData() + sent, std::size_t(records.size() - sent),
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0)
                    sent += n;
                else if (errno != EAGAIN && errno != EINTR)
                    return failed(problem, "send");
            }
            if (waiting.revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[65536];
                const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0) {
                    *problem = QStringLiteral("the relay closed the connection after %1 bytes of echo")
                                   .arg(m_echo.size());
                    return false;
                }
                if (n > 0)
                    m_echo.append(buffer, int(n));
                else if (errno != EAGAIN && errno != EINTR)
                    return failed(problem, "recv");
            }
        }
        return true;
    }

    static bool failed(QString *problem, const char *call)
    {
        *problem = QStringLiteral("%1 failed: %2").arg(QLatin1String(call), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }

    int m_fd = -1;
    QByteArray m_echo;
};

// ---- a room's drawing ---------------------------------------------------------------

constexpr int kRoomRecords = 200000;
constexpr int kRoomStrokes = 12;

void appendRecord(QByteArray &records, QPoint point)
{
    const RecordBytes record = encodeRecord({point.x(), point.y()});
    records.append(record.data(), int(record.size()));
}

// A drawing as a room makes one over an evening: a dozen strokes over the pad and past
// its edges, each drawn again and again, forwards or backwards, in a changing order, so
// that they cross each other many times and the picture shows which came last where;
// now and then a point far off the pad, which draws nothing. The same every run.
QByteArray roomDrawing()
{
    QRandomGenerator random(20261216);
    const auto somewhere = [&] { return QPointF(random.bounded(-40, 362), random.bounded(-40, 250)); };
    QList<QList<QPoint>> strokes;
    for (int i = 0; i < kRoomStrokes; ++i) {
        QList<QPoint> stroke;
        QPointF at = somewhere();
        for (int segment = 0; segment < 3; ++segment) {
            const QPointF to = somewhere();
            // A point every two pixels or so, as a pointer moved at a steady pace.
            const int steps = int(QLineF(at, to).length() / 2) + 1;
            for (int step = 1; step <= steps; ++step)
                stroke << (at + (to - at) * step / steps).toPoint();
            at = to;
        }
        strokes << stroke;
    }
    QByteArray records;
    records.reserve(qsizetype(kRoomRecords) * qsizetype(kRecordSize));
    const qsizetype full = qsizetype(kRoomRecords) * qsizetype(kRecordSize);
    while (records.size() < full) {
        const QList<QPoint> &stroke = strokes.at(random.bounded(kRoomStrokes));
        const bool backwards = random.bounded(2) == 1;
        for (qsizetype i = 0; i < stroke.size() && records.size() < full; ++i)
            appendRecord(records, stroke.at(backwards ? stroke.size() - 1 - i : i));
        if (random.bounded(8) == 0 && records.size() < full)
            appendRecord(records, QPoint(random.bounded(-100000, -1000), random.bounded(-100000, 100000)));
    }
    return records;
}

// The pad after records, drawn with the window's own dot.
QImage pictureOf(const QByteArray &records)
{
    PadImage picture(kPadInClient.size());
    for (qsizetype offset = 0; offset < records.size(); offset += qsizetype(kRecordSize)) {
        const TDrawPoint point = decodeRecord(records.constData() + offset);
        picture.drawDot(point.X, point.Y);
    }
    return picture.image();
}

bool hasRed(const QImage &pad)
{
    for (int y = 0; y < pad.height(); ++y) {
        for (int x = 0; x < pad.width(); ++x) {
            if (pad.pixel(x, y) == kRed)
                return true;
        }
    }
    return false;
}

// ---- what the pad shows -------------------------------------------------------------

// scale is the program's QT_SCALE_FACTOR: the screen shows scale by scale pixels for
// each of the pad's points.
QPoint padOrigin(const TopLevel &form, int scale = 1)
{
    return form.geometry.topLeft() + kPadInClient.topLeft() * scale;
}

QImage padOf(const QImage &screen, const TopLevel &form, int scale = 1)
{
    return screen.copy(QRect(padOrigin(form, scale), kPadInClient.size() * scale));
}

QPoint rootOf(const TopLevel &form, QPoint padPoint, int scale = 1)
{
    return padOrigin(form, scale) + padPoint * scale;
}

// One pixel of each scale by scale block: the pad as the program holds it.
QImage everyNth(const QImage &image, int scale)
{
    QImage result(image.size() / scale, QImage::Format_RGB32);
    for (int y = 0; y < result.height(); ++y)
        for (int x = 0; x < result.width(); ++x)
            result.setPixel(x, y, image.pixel(x * scale, y * scale));
    return result;
}

// The 10 by 10 square a dot centred on centre covers.
QRect dotSquare(QPoint centre)
{
    return QRect(centre - QPoint(5, 5), QSize(10, 10));
}

// Checks that the dot centred on centre, drawn well inside the pad, looks as a dot
// must: a red disc with a closed black rim filling exactly its 10 by 10 square, with
// white all around. Returns the problems found.
QStringList dotProblems(const QImage &pad, QPoint centre)
{
    QStringList problems;
    const QRect square = dotSquare(centre);
    const auto expect = [&](QPoint point, QRgb colour, const char *what) {
        const QRgb actual = pad.pixel(point);
        if (actual != colour) {
            problems << QStringLiteral("%1 at %2 is %3, expected %4")
                            .arg(QLatin1String(what), pointText(point), colourName(actual), colourName(colour));
        }
    };
    for (int y = square.top(); y <= square.bottom(); ++y) {
        for (int x = square.left(); x <= square.right(); ++x) {
            const QRgb colour = pad.pixel(x, y);
            if (colour != kWhite && colour != kRed && colour != kBlack)
                problems << QStringLiteral("pixel %1 is %2, neither red, black nor white")
                                .arg(pointText({x, y}), colourName(colour));
            if (colour != kRed)
                continue;
            // The rim is closed: red never touches the white around the disc.
            for (const QPoint step : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
                const QPoint next = QPoint(x, y) + step;
                if (!square.contains(next) || pad.pixel(next) == kWhite)
                    problems << QStringLiteral("red pixel %1 has no rim towards %2")
                                    .arg(pointText({x, y}), pointText(next));
            }
        }
    }
    for (int dy = -3; dy <= 2; ++dy) {
        for (int dx = -3; dx <= 2; ++dx)
            expect(centre + QPoint(dx, dy), kRed, "inside of the disc");
    }
    // The disc's extreme points touch the square's four sides...
    expect(centre + QPoint(-5, 0), kBlack, "left edge of the rim");
    expect(centre + QPoint(4, 0), kBlack, "right edge of the rim");
    expect(centre + QPoint(0, -5), kBlack, "top edge of the rim");
    expect(centre + QPoint(0, 4), kBlack, "bottom edge of the rim");
    // ... its corners stay untouched, being outside a disc ...
    for (const QPoint corner : {square.topLeft(), square.topRight(), square.bottomLeft(), square.bottomRight()})
        expect(corner, kWhite, "corner of the square");
    // ... and nothing spills over the square.
    const QRect ring = square.adjusted(-1, -1, 1, 1);
    for (int x = ring.left(); x <= ring.right(); ++x) {
        expect(QPoint(x, ring.top()), kWhite, "pixel just above the square");
        expect(QPoint(x, ring.bottom()), kWhite, "pixel just below the square");
    }
    for (int y = ring.top(); y <= ring.bottom(); ++y) {
        expect(QPoint(ring.left(), y), kWhite, "pixel just left of the square");
        expect(QPoint(ring.right(), y), kWhite, "pixel just right of the square");
    }
    return problems;
}

// The pad as it must look: white, with the stamp (a dot cut from a real screenshot
// after dotProblems passed) at every point, cut off at the pad's edges.
QImage expectedPad(const QImage &stamp, const QList<QPoint> &dots)
{
    QImage pad(kPadInClient.size(), QImage::Format_RGB32);
    pad.fill(kWhite);
    for (const QPoint centre : dots) {
        const QRect square = dotSquare(centre);
        for (int y = 0; y < stamp.height(); ++y) {
            for (int x = 0; x < stamp.width(); ++x) {
                const QPoint target = square.topLeft() + QPoint(x, y);
                if (pad.rect().contains(target) && stamp.pixel(x, y) != kWhite)
                    pad.setPixel(target, stamp.pixel(x, y));
            }
        }
    }
    return pad;
}

// Empty when the images are equal, else how they differ.
QString difference(const QImage &actual, const QImage &expected)
{
    if (actual.size() != expected.size())
        return QStringLiteral("size %1x%2 instead of %3x%4")
            .arg(actual.width())
            .arg(actual.height())
            .arg(expected.width())
            .arg(expected.height());
    int count = 0;
    QString first;
    for (int y = 0; y < actual.height(); ++y) {
        for (int x = 0; x < actual.width(); ++x) {
            if (actual.pixel(x, y) == expected.pixel(x, y))
                continue;
            if (count++ == 0) {
                first = QStringLiteral("%1 is %2, expected %3")
                            .arg(pointText({x, y}), colourName(actual.pixel(x, y)), colourName(expected.pixel(x, y)));
            }
        }
    }
    if (count == 0)
        return QString();
    return QStringLiteral("%1 pixels differ, first %2").arg(count).arg(first);
}

// Pixels of the window's client area outside the pad that are not the background.
QString backgroundProblem(const QImage &screen, const TopLevel &form, QRgb background)
{
    const QRect client(QPoint(0, 0), form.geometry.size());
    for (int y = 0; y < client.height(); ++y) {
        for (int x = 0; x < client.width(); ++x) {
            if (kPadInClient.contains(x, y))
                continue;
            const QRgb colour = screen.pixel(form.geometry.topLeft() + QPoint(x, y));
            if (colour != background)
                return QStringLiteral("window background at client %1 is %2, expected %3")
                    .arg(pointText({x, y}), colourName(colour), colourName(background));
        }
    }
    return QString();
}

// Whether the window's whole client area, pad included, is one button-face grey, as
// before the first dot. A window not painted yet is black, the root's colour.
bool showsOnlyBackground(const QImage &screen, const TopLevel &form, QRgb *background)
{
    *background = screen.pixel(form.geometry.topLeft());
    const QRgb grey = *background;
    if (qRed(grey) != qGreen(grey) || qGreen(grey) != qBlue(grey) || grey == kWhite || grey == kBlack)
        return false;
    for (int y = form.geometry.top(); y <= form.geometry.bottom(); ++y) {
        for (int x = form.geometry.left(); x <= form.geometry.right(); ++x) {
            if (screen.pixel(x, y) != grey)
                return false;
        }
    }
    return true;
}

} // namespace

class SketchpadEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startUp_data();
    void startUp();
    void drawWithThePointer();
    void threeCopiesShareOneSketch();
    void refusedConnectionIsReportedOnce();
    void keepThePicture();
    void scaledWindow();
    void roomRemembers();
    void windowRejoinsItsRoom();
    void startUpFailureComesBeforeTheWindow();

private:
    QProcess *start(const QString &path, const QStringList &arguments, const QProcessEnvironment &environment);
    QProcess *launch(const QHash<QString, QString> &extraEnvironment = {});
    QProcess *startRelay(const QString &room, QString *problem);
    TopLevel startCopy(const QString &typed, int left, QProcess **program, QString *problem);
    QList<QImage> settledPads(const QList<TopLevel> &forms, const QImage &expected);
    bool drawStroke(const TopLevel &form, const QList<QPoint> &stroke, RelayObserver &observer, int scale,
                    QString *problem);
    QImage clipboardImage(QString *problem);
    TopLevel waitForWindow(const QString &title, qint64 pid, int timeoutMs = kWindowTimeoutMs);
    bool answerPrompt(qint64 pid, const QString &typed, const QString &key, QString *problem);
    QImage screen();
    QImage waitForScreen(const std::function<bool(const QImage &)> &condition, int timeoutMs);
    bool pointer(QPoint rootPoint);
    bool button(bool down, int number = 1);
    bool closeAndWait(QProcess *program, const TopLevel &form, QString *problem);
    QString logOf(QProcess *program) const;

    std::unique_ptr<XSession> m_x;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::vector<std::unique_ptr<QProcess>> m_programs;
    std::vector<QString> m_logs;
    int m_blocker = -1;
    QImage m_lastScreen;
    int m_shotCount = 0;
};

void SketchpadEndToEnd::init()
{
    const QString problem = port51Problem();
    if (!problem.isEmpty())
        SKIP_OR_FAIL(qPrintable(problem));

    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_x = std::make_unique<XSession>();
    QString error;
    QVERIFY2(m_x->start(&error), qPrintable(error));
    // Keep the pointer out of the way until a test moves it.
    QVERIFY2(m_x->xdotool({QStringLiteral("mousemove"), QStringLiteral("1270"), QStringLiteral("1010")}, &error),
             qPrintable(error));
}

void SketchpadEndToEnd::cleanup()
{
    const bool failed = QTest::currentTestFailed();
    if (failed && m_x && !m_lastScreen.isNull()) {
        const QString path = QDir::temp().filePath(
            QStringLiteral("sketchpad-e2e-%1.png").arg(QLatin1String(QTest::currentTestFunction())));
        if (m_lastScreen.save(path))
            qInfo("last screenshot: %s", qPrintable(path));
    }
    for (std::size_t i = 0; i < m_programs.size(); ++i) {
        QProcess *program = m_programs[i].get();
        if (program->state() != QProcess::NotRunning) {
            program->kill();
            program->waitForFinished(5000);
        }
        if (failed)
            qInfo("output of %s #%zu:\n%s", qPrintable(QFileInfo(program->program()).fileName()), i,
                  qPrintable(logOf(program)));
    }
    m_programs.clear();
    m_logs.clear();
    if (m_blocker >= 0)
        ::close(m_blocker);
    m_blocker = -1;
    if (m_x)
        m_x->stop();
    m_x.reset();
    m_dir.reset();
    m_lastScreen = QImage();
}

// Starts a program whose output goes to a log that a failed test shows; cleanup ends it.
QProcess *SketchpadEndToEnd::start(const QString &path, const QStringList &arguments,
                                   const QProcessEnvironment &environment)
{
    auto program = std::make_unique<QProcess>();
    program->setProcessEnvironment(environment);
    program->setProcessChannelMode(QProcess::MergedChannels);
    const QString log = m_dir->filePath(QStringLiteral("program-%1.log").arg(m_programs.size()));
    program->setStandardOutputFile(log);
    endWithTest(*program);
    program->start(path, arguments);
    if (!program->waitForStarted(kWindowTimeoutMs))
        return nullptr;
    m_logs.push_back(log);
    m_programs.push_back(std::move(program));
    return m_programs.back().get();
}

QProcess *SketchpadEndToEnd::launch(const QHash<QString, QString> &extraEnvironment)
{
    QProcessEnvironment environment = m_x->environment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir->path());
    for (auto variable = extraEnvironment.begin(); variable != extraEnvironment.end(); ++variable)
        environment.insert(variable.key(), variable.value());
    return start(QStringLiteral(SKETCHPAD_PATH), {}, environment);
}

// sketchpad-relay on 127.0.0.1:51 keeping its room in the file room, once it listens.
QProcess *SketchpadEndToEnd::startRelay(const QString &room, QString *problem)
{
    QProcess *relay = start(QStringLiteral(RELAY_PATH),
                            {QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                             QString::number(kPort), QStringLiteral("--room"), room},
                            QProcessEnvironment::systemEnvironment());
    if (!relay) {
        *problem = QStringLiteral("sketchpad-relay did not start");
        return nullptr;
    }
    const QString listening = QStringLiteral("listening on 127.0.0.1:%1").arg(kPort);
    if (!waitUntil([&] { return logOf(relay).contains(listening) || relay->state() == QProcess::NotRunning; },
                   kWindowTimeoutMs)
        || relay->state() == QProcess::NotRunning) {
        *problem = QStringLiteral("sketchpad-relay does not listen: %1").arg(logOf(relay));
        return nullptr;
    }
    return relay;
}

// Starts a copy of the program, answers its prompt with typed and Enter, and moves its
// window to left, at the usual height, out of the way of the others.
TopLevel SketchpadEndToEnd::startCopy(const QString &typed, int left, QProcess **program, QString *problem)
{
    *program = launch();
    if (!*program) {
        *problem = QStringLiteral("a program did not start");
        return {};
    }
    const qint64 pid = (*program)->processId();
    if (!answerPrompt(pid, typed, QStringLiteral("Return"), problem))
        return {};
    TopLevel form = waitForWindow(QStringLiteral("Form1"), pid);
    if (!form.id) {
        *problem = QStringLiteral("a main window 'Form1' did not appear");
        return {};
    }
    if (!m_x->xdotool({QStringLiteral("windowmove"), QString::number(form.id), QString::number(left),
                       QString::number(kFormGeometry.top())},
                      problem))
        return {};
    const QPoint place(left, kFormGeometry.top());
    if (!waitUntil(
            [&] {
                form = m_x->viewable(QStringLiteral("Form1"), pid).value(0);
                return form.geometry.topLeft() == place;
            },
            kWindowTimeoutMs)) {
        *problem = QStringLiteral("a window did not move");
        return {};
    }
    return form;
}

// The pads of forms once they show expected, or once they have stopped changing (then
// they are left to the caller to judge). A pad with no dot yet may still be waiting
// for the room's picture, so it counts as settled only after a long while.
QList<QImage> SketchpadEndToEnd::settledPads(const QList<TopLevel> &forms, const QImage &expected)
{
    QList<QImage> pads;
    QList<QImage> before;
    QElapsedTimer unchanged;
    waitUntil(
        [&] {
            const QImage shot = screen();
            if (shot.isNull())
                return false;
            pads.clear();
            for (const TopLevel &form : forms)
                pads << padOf(shot, form);
            if (std::all_of(pads.begin(), pads.end(),
                            [&](const QImage &pad) { return difference(pad, expected).isEmpty(); }))
                return true;
            if (pads != before) {
                before = pads;
                unchanged.start();
                return false;
            }
            const bool drawn = std::all_of(pads.begin(), pads.end(), hasRed);
            return unchanged.elapsed() >= (drawn ? kSettledMs : kBlankSettledMs);
        },
        kSettleTimeoutMs, 200);
    return pads;
}

QString SketchpadEndToEnd::logOf(QProcess *program) const
{
    for (std::size_t i = 0; i < m_programs.size(); ++i) {
        if (m_programs[i].get() == program) {
            QFile file(m_logs[i]);
            if (file.open(QIODevice::ReadOnly))
                return QString::fromLocal8Bit(file.readAll());
        }
    }
    return QString();
}

TopLevel SketchpadEndToEnd::waitForWindow(const QString &title, qint64 pid, int timeoutMs)
{
    TopLevel found;
    waitUntil(
        [&] {
            const QList<TopLevel> windows = m_x->viewable(title, pid);
            if (windows.size() != 1)
                return false;
            found = windows.first();
            return true;
        },
        timeoutMs);
    return found;
}

bool SketchpadEndToEnd::answerPrompt(qint64 pid, const QString &typed, const QString &key, QString *problem)
{
    const TopLevel prompt = waitForWindow(QStringLiteral("IP Adresa"), pid);
    if (!prompt.id) {
        *problem = QStringLiteral("no prompt 'IP Adresa' appeared");
        return false;
    }
    // The keys go where the keyboard focus is, as they would for a person.
    if (!waitUntil([&] { return m_x->focus() == prompt.id; }, kWindowTimeoutMs)) {
        *problem = QStringLiteral("the prompt never got the keyboard focus");
        return false;
    }
    if (!typed.isEmpty()
        && !m_x->xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), typed}, problem))
        return false;
    return m_x->xdotool({QStringLiteral("key"), key}, problem);
}

QImage SketchpadEndToEnd::screen()
{
    QString error;
    QImage image = m_x->grab(&error);
    if (image.isNull()) {
        qWarning("%s", qPrintable(error));
        return image;
    }
    m_lastScreen = image;
    // SKETCHPAD_E2E_SHOTS=<folder> keeps every screenshot, to see what the tests saw.
    const QString keep = qEnvironmentVariable("SKETCHPAD_E2E_SHOTS");
    if (!keep.isEmpty()) {
        image.save(QDir(keep).filePath(QStringLiteral("%1-%2.png")
                                           .arg(QLatin1String(QTest::currentTestFunction()))
                                           .arg(m_shotCount++, 3, 10, QLatin1Char('0'))));
    }
    return image;
}

// Takes screenshots until one satisfies condition; returns it, or the last one taken.
QImage SketchpadEndToEnd::waitForScreen(const std::function<bool(const QImage &)> &condition, int timeoutMs)
{
    QImage last;
    waitUntil(
        [&] {
            last = screen();
            return !last.isNull() && condition(last);
        },
        timeoutMs, 100);
    return last;
}

bool SketchpadEndToEnd::pointer(QPoint rootPoint)
{
    QString error;
    const bool ok = m_x->xdotool(
        {QStringLiteral("mousemove"), QString::number(rootPoint.x()), QString::number(rootPoint.y())}, &error);
    if (!ok)
        qWarning("%s", qPrintable(error));
    return ok;
}

bool SketchpadEndToEnd::button(bool down, int number)
{
    QString error;
    const bool ok = m_x->xdotool(
        {down ? QStringLiteral("mousedown") : QStringLiteral("mouseup"), QString::number(number)}, &error);
    if (!ok)
        qWarning("%s", qPrintable(error));
    return ok;
}

bool SketchpadEndToEnd::closeAndWait(QProcess *program, const TopLevel &form, QString *problem)
{
    m_x->sendDeleteWindow(form.id);
    if (!program->waitForFinished(kExitTimeoutMs)) {
        *problem = QStringLiteral("the program did not end after its window was closed");
        return false;
    }
    if (program->exitStatus() != QProcess::NormalExit || program->exitCode() != 0) {
        *problem = QStringLiteral("the program ended with %1 %2")
                       .arg(program->exitStatus() == QProcess::NormalExit ? QStringLiteral("exit code")
                                                                          : QStringLiteral("a crash, code"))
                       .arg(program->exitCode());
        return false;
    }
    return true;
}

// ---- 1. start-up ---------------------------------------------------------------------

void SketchpadEndToEnd::startUp_data()
{
    // An xdotool key name, or nothing to close the prompt's window instead.
    QTest::addColumn<QString>("key");
    QTest::newRow("Enter confirms the empty answer") << QStringLiteral("Return");
    QTest::newRow("Esc cancels the prompt") << QStringLiteral("Escape");
    QTest::newRow("closing the prompt's window") << QString();
}

// The prompt comes first; every way of leaving it without an answer means this
// machine, so the program relays and draws its own strokes; its window sits where it
// belongs and shows nothing but the background until the first dot.
void SketchpadEndToEnd::startUp()
{
    QFETCH(QString, key);
    QString problem;

    QProcess *program = launch();
    QVERIFY2(program, "the program did not start");
    const qint64 pid = program->processId();

    const TopLevel prompt = waitForWindow(QStringLiteral("IP Adresa"), pid);
    QVERIFY2(prompt.id, "no prompt 'IP Adresa' appeared");
    QVERIFY2(m_x->viewable(QStringLiteral("Form1"), pid).isEmpty(),
             "the main window is mapped before the prompt is answered");
    QVERIFY2(!somethingListensOnPort51(), "the program listens on port 51 before the prompt is answered");

    if (key.isEmpty())
        m_x->sendDeleteWindow(prompt.id);
    else
        QVERIFY2(answerPrompt(pid, QString(), key, &problem), qPrintable(problem));
    const TopLevel form = waitForWindow(QStringLiteral("Form1"), pid);
    QVERIFY2(form.id, "the main window 'Form1' did not appear");
    QVERIFY2(waitUntil([&] { return m_x->viewable(QStringLiteral("IP Adresa"), pid).isEmpty(); }, kWindowTimeoutMs),
             "the prompt stayed open");
    QCOMPARE(form.geometry, kFormGeometry);

    // Before the first dot the whole client area, pad included, is the button-face grey.
    QRgb background = 0;
    const QImage fresh = waitForScreen([&](const QImage &shot) { return showsOnlyBackground(shot, form, &background); },
                                       kDrawTimeoutMs);
    QVERIFY2(showsOnlyBackground(fresh, form, &background),
             qPrintable(QStringLiteral("the fresh window is not all one button-face grey (top left is %1)")
                            .arg(colourName(background))));
    QCOMPARE(m_x->viewable(QStringLiteral("Form1"), pid).value(0).geometry, kFormGeometry);

    // The empty answer led to this machine: the program is the relay and its own
    // strokes come back as dots.
    QVERIFY2(somethingListensOnPort51(), "nobody listens on port 51 after the prompt");
    const QPoint dot(100, 100);
    QVERIFY(pointer(rootOf(form, QPoint(90, 95))));
    QVERIFY(button(true));
    QVERIFY(pointer(rootOf(form, dot)));
    QVERIFY(button(false));
    const QImage drawn = waitForScreen(
        [&](const QImage &shot) {
            const QImage pad = padOf(shot, form);
            return pad.pixel(dot) == kRed && pad.pixel(0, 0) == kWhite;
        },
        kDrawTimeoutMs);
    const QImage pad = padOf(drawn, form);
    QVERIFY2(pad.pixel(dot) == kRed, "the stroke drew no dot: the program is not linked to itself");
    const QStringList dotIssues = dotProblems(pad, dot);
    QVERIFY2(dotIssues.isEmpty(), qPrintable(dotIssues.join(QLatin1String("; "))));
    const QImage stamp = pad.copy(dotSquare(dot));
    const QString padIssue = difference(pad, expectedPad(stamp, {dot}));
    QVERIFY2(padIssue.isEmpty(), qPrintable(QStringLiteral("after the first dot the pad is not white: ") + padIssue));
    const QString outside = backgroundProblem(drawn, form, background);
    QVERIFY2(outside.isEmpty(), qPrintable(outside));

    QVERIFY2(closeAndWait(program, form, &problem), qPrintable(problem));
}

// ---- 2. drawing with the real pointer -------------------------------------------------

void SketchpadEndToEnd::drawWithThePointer()
{
    QString problem;
    QProcess *program = launch();
    QVERIFY2(program, "the program did not start");
    const qint64 pid = program->processId();
    QVERIFY2(answerPrompt(pid, QString(), QStringLiteral("Return"), &problem), qPrintable(problem));
    const TopLevel form = waitForWindow(QStringLiteral("Form1"), pid);
    QVERIFY2(form.id, "the main window 'Form1' did not appear");
    QRgb background = 0;
    const QImage fresh = waitForScreen([&](const QImage &shot) { return showsOnlyBackground(shot, form, &background); },
                                       kDrawTimeoutMs);
    QVERIFY2(showsOnlyBackground(fresh, form, &background), "the fresh window is not all one button-face grey");

    // This copy is the relay; a listening client sees exactly what it sends out.
    RelayObserver observer;
    QVERIFY2(waitUntil([&] { return observer.open(); }, kWindowTimeoutMs), "cannot connect to the relay on port 51");

    // One stroke, in pad coordinates. The press itself is no move. The points left of
    // the pad are sent as they are: the first lies left of the whole window (a dot with
    // nothing to see, which still turns the pad white), another lands on the window's
    // background beside the pad (its dot is cut to the pad's first columns). The last
    // one is cut by the pad's right and bottom edges.
    const QPoint press(40, 30);
    const QList<QPoint> stroke = {QPoint(-100, 150), QPoint(60, 50),  QPoint(150, 100),
                                  QPoint(-3, 120),   QPoint(200, 60), QPoint(318, 206)};
    QVERIFY(rootOf(form, stroke.first()).x() < form.geometry.left());
    QVERIFY(pointer(rootOf(form, press)));
    QVERIFY(button(true));
    for (int i = 0; i < stroke.size(); ++i) {
        QVERIFY(pointer(rootOf(form, stroke[i])));
        // One move at a time, so that no two pointer moves merge into one.
        QVERIFY2(observer.waitForCount(i + 1, kDrawTimeoutMs),
                 qPrintable(QStringLiteral("the relay sent %1 instead of the stroke up to %2")
                                .arg(pointsText(observer.records), pointText(stroke[i]))));
        if (i == 0) {
            const QImage white = expectedPad(QImage(), {});
            const QImage shot = waitForScreen(
                [&](const QImage &image) { return difference(padOf(image, form), white).isEmpty(); }, kDrawTimeoutMs);
            const QString issue = difference(padOf(shot, form), white);
            QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("after a first dot off the pad: ") + issue));
        }
    }
    QVERIFY(button(false));
    QCOMPARE(observer.records, stroke);

    const QPoint reference = stroke[1];
    QImage stamp;
    const auto matches = [&](const QImage &shot) {
        const QImage pad = padOf(shot, form);
        if (!dotProblems(pad, reference).isEmpty())
            return false;
        stamp = pad.copy(dotSquare(reference));
        return difference(pad, expectedPad(stamp, stroke)).isEmpty();
    };
    QImage drawn = waitForScreen(matches, kDrawTimeoutMs);
    QImage pad = padOf(drawn, form);
    const QStringList dotIssues = dotProblems(pad, reference);
    QVERIFY2(dotIssues.isEmpty(), qPrintable(dotIssues.join(QLatin1String("; "))));
    QString issue = difference(pad, expectedPad(stamp, stroke));
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("pad after the stroke: ") + issue));
    // Dots beside the pad are cut at its edge: the window's background stays as it was.
    issue = backgroundProblem(drawn, form, background);
    QVERIFY2(issue.isEmpty(), qPrintable(issue));

    // Drags that draw nothing. After each, one short stroke on the pad shows that the
    // program has handled everything before it, and the relay must have sent only it.
    struct NoDotDrag
    {
        const char *name;
        int button;
        QPoint start; // pad coordinates
        QList<QPoint> path;
    };
    const NoDotDrag drags[] = {
        {"left drag begun on the window's background left of the pad", 1, QPoint(-4, 92),
         {QPoint(40, 110), QPoint(120, 140), QPoint(230, 120)}},
        {"left drag begun on the window's background below the pad", 1, QPoint(152, 232),
         {QPoint(160, 150), QPoint(90, 80)}},
        {"right-button drag on the pad", 3, QPoint(250, 140), {QPoint(262, 150), QPoint(280, 130)}},
    };
    QList<QPoint> dots = stroke;
    int row = 0;
    for (const NoDotDrag &drag : drags) {
        QVERIFY(!kPadInClient.contains(kPadInClient.topLeft() + drag.start) || drag.button != 1);
        QVERIFY(pointer(rootOf(form, drag.start)));
        QVERIFY(button(true, drag.button));
        for (const QPoint point : drag.path) {
            QVERIFY(pointer(rootOf(form, point)));
            QTest::qWait(100); // pacing only: each position arrives as its own move
        }
        QVERIFY(button(false, drag.button));

        const QPoint witness(40 + 50 * row++, 190);
        QVERIFY(pointer(rootOf(form, witness - QPoint(10, 10))));
        QVERIFY(button(true));
        QVERIFY(pointer(rootOf(form, witness)));
        const int before = dots.size();
        const bool arrived = observer.waitForCount(before + 1, kDrawTimeoutMs);
        QVERIFY(button(false));
        QVERIFY2(arrived, drag.name);
        observer.read(200);
        QVERIFY2(observer.records.mid(before) == QList<QPoint>{witness},
                 qPrintable(QStringLiteral("%1: the relay sent %2, expected only the witness %3")
                                .arg(QLatin1String(drag.name), pointsText(observer.records.mid(before)),
                                     pointText(witness))));
        dots.append(witness);
    }
    drawn = waitForScreen(
        [&](const QImage &shot) { return difference(padOf(shot, form), expectedPad(stamp, dots)).isEmpty(); },
                          kDrawTimeoutMs);
    issue = difference(padOf(drawn, form), expectedPad(stamp, dots));
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("pad after the drags that draw nothing: ") + issue));
    issue = backgroundProblem(drawn, form, background);
    QVERIFY2(issue.isEmpty(), qPrintable(issue));

    QVERIFY2(closeAndWait(program, form, &problem), qPrintable(problem));
}

// ---- 3. three copies on one machine ---------------------------------------------------

void SketchpadEndToEnd::threeCopiesShareOneSketch()
{
    QString problem;
    QList<QProcess *> programs;
    QList<TopLevel> forms;
    for (int i = 0; i < 3; ++i) {
        // The first one answers nothing and becomes the relay; the others cannot listen
        // on the port it holds and join it by its address.
        const QString typed = i == 0 ? QString() : QStringLiteral("127.0.0.1");
        QProcess *program = nullptr;
        const TopLevel form = startCopy(typed, kColumns[i], &program, &problem);
        QVERIFY2(form.id, qPrintable(problem));
        QCOMPARE(form.geometry.size(), kFormGeometry.size());
        programs << program;
        forms << form;
    }

    QRgb background = 0;
    const QImage before = waitForScreen(
        [&](const QImage &shot) {
            return std::all_of(forms.begin(), forms.end(),
                               [&](const TopLevel &form) { return showsOnlyBackground(shot, form, &background); });
        },
        kDrawTimeoutMs);
    for (int i = 0; i < 3; ++i)
        QVERIFY2(showsOnlyBackground(before, forms[i], &background),
                 qPrintable(QStringLiteral("copy %1 does not start grey").arg(i)));

    // Draw in the middle copy, a client of the relay.
    const TopLevel &drawer = forms[1];
    const QList<QPoint> stroke = {QPoint(50, 40), QPoint(150, 90), QPoint(250, 170), QPoint(100, 180)};
    QVERIFY(pointer(rootOf(drawer, QPoint(30, 30))));
    QVERIFY(button(true));
    for (const QPoint point : stroke) {
        QVERIFY(pointer(rootOf(drawer, point)));
        const QImage shot =
            waitForScreen([&](const QImage &image) { return padOf(image, drawer).pixel(point) == kRed; },
                          kDrawTimeoutMs);
        QVERIFY2(padOf(shot, drawer).pixel(point) == kRed,
                 qPrintable(QStringLiteral("no dot at %1 in the window drawn in").arg(pointText(point))));
    }
    QVERIFY(button(false));

    QImage stamp;
    const auto allShowTheStroke = [&](const QImage &shot) {
        const QImage pad = padOf(shot, drawer);
        if (!dotProblems(pad, stroke.first()).isEmpty())
            return false;
        stamp = pad.copy(dotSquare(stroke.first()));
        const QImage expected = expectedPad(stamp, stroke);
        for (const TopLevel &form : forms) {
            if (!difference(padOf(shot, form), expected).isEmpty())
                return false;
        }
        return true;
    };
    const QImage shared = waitForScreen(allShowTheStroke, kDrawTimeoutMs);
    const QStringList dotIssues = dotProblems(padOf(shared, drawer), stroke.first());
    QVERIFY2(dotIssues.isEmpty(), qPrintable(dotIssues.join(QLatin1String("; "))));
    for (int i = 0; i < 3; ++i) {
        const QString issue = difference(padOf(shared, forms[i]), padOf(shared, drawer));
        QVERIFY2(issue.isEmpty(),
                 qPrintable(QStringLiteral("copy %1 differs from the one drawn in: %2").arg(i).arg(issue)));
    }
    QVERIFY2(difference(padOf(shared, drawer), expectedPad(stamp, stroke)).isEmpty(),
             "the dots are not where they belong");

    // The relay goes away: the others carry on quietly and keep their sketch.
    QVERIFY2(closeAndWait(programs[0], forms[0], &problem), qPrintable(QStringLiteral("relay: ") + problem));
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < kQuietMs) {
        const QList<TopLevel> boxes = m_x->viewable(QStringLiteral("sketchpad"));
        QVERIFY2(boxes.isEmpty(), "an error box appeared after the relay closed");
        QCOMPARE(programs[1]->state(), QProcess::Running);
        QCOMPARE(programs[2]->state(), QProcess::Running);
        QTest::qWait(100);
    }
    // The others tried to listen only when they started: nobody relays any more.
    QVERIFY2(!somethingListensOnPort51(), "another copy listens on port 51 after the relay closed");
    const QImage after = screen();
    QVERIFY(!after.isNull());
    for (int i = 1; i < 3; ++i) {
        const QString issue = difference(padOf(after, forms[i]), padOf(shared, forms[i]));
        QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("copy %1 lost its sketch: %2").arg(i).arg(issue)));
    }
    QVERIFY(m_x->viewable(QStringLiteral("sketchpad")).isEmpty());

    for (int i = 1; i < 3; ++i)
        QVERIFY2(closeAndWait(programs[i], forms[i], &problem),
                 qPrintable(QStringLiteral("copy %1: %2").arg(i).arg(problem)));
}

// ---- 4. nobody to connect to -------------------------------------------------------------

void SketchpadEndToEnd::refusedConnectionIsReportedOnce()
{
    QString problem;
    m_blocker = blockPort51(&problem);
    QVERIFY2(m_blocker >= 0, qPrintable(problem));
    QVERIFY(!somethingListensOnPort51());

    QProcess *program = launch();
    QVERIFY2(program, "the program did not start");
    const qint64 pid = program->processId();
    QVERIFY2(answerPrompt(pid, QString(), QStringLiteral("Return"), &problem), qPrintable(problem));

    const QString boxTitle = QStringLiteral("sketchpad");
    const TopLevel box = waitForWindow(boxTitle, pid);
    QVERIFY2(box.id, "no error box titled 'sketchpad' appeared");
    QVERIFY2(!somethingListensOnPort51(), "the program listens on port 51 although the port is taken");
    // One failure, one box: watch a while for a second one.
    QElapsedTimer watch;
    watch.start();
    while (watch.elapsed() < kQuietMs) {
        QCOMPARE(m_x->viewable(boxTitle, pid).size(), 1);
        QTest::qWait(100);
    }

    // The box shows its message: the critical icon, and right of it in the upper half
    // (the button sits in the lower half) one line of dark text about as wide as the
    // sentence on the refused connection: far narrower than the long form a failed
    // call is reported in, which names the call too.
    int redPixels = 0;
    int inkWidth = 0;
    const auto boxShowsMessage = [&](const QImage &shot) {
        const QImage boxImage = shot.copy(box.geometry);
        int iconRight = -1;
        redPixels = 0;
        for (int y = 0; y < boxImage.height(); ++y) {
            for (int x = 0; x < boxImage.width(); ++x) {
                const QRgb colour = boxImage.pixel(x, y);
                if (qRed(colour) > 150 && qGreen(colour) < 90 && qBlue(colour) < 90) {
                    ++redPixels;
                    iconRight = std::max(iconRight, x);
                }
            }
        }
        int inkLeft = boxImage.width();
        int inkRight = -1;
        for (int y = 0; y < boxImage.height() / 2; ++y) {
            for (int x = iconRight + 1; x < boxImage.width(); ++x) {
                if (qGray(boxImage.pixel(x, y)) < 80) {
                    inkLeft = std::min(inkLeft, x);
                    inkRight = std::max(inkRight, x);
                }
            }
        }
        inkWidth = inkRight - inkLeft + 1;
        return redPixels > 20 && inkWidth > 120 && inkWidth < 300;
    };
    boxShowsMessage(waitForScreen(boxShowsMessage, kDrawTimeoutMs));
    QVERIFY2(redPixels > 20, "the error box shows no critical icon");
    QVERIFY2(inkWidth > 120 && inkWidth < 300,
             qPrintable(QStringLiteral("the error box's text line is %1 px wide").arg(inkWidth)));

    QVERIFY2(waitUntil([&] { return m_x->focus() == box.id; }, kWindowTimeoutMs),
             "the error box has no keyboard focus");
    QVERIFY(m_x->xdotool({QStringLiteral("key"), QStringLiteral("Return")}, &problem));
    QVERIFY2(waitUntil(
                 [&] {
                     const QList<TopLevel> boxes = m_x->viewable(boxTitle);
                     return std::none_of(boxes.begin(), boxes.end(), [&](const TopLevel &w) { return w.id == box.id; });
                 },
                 kWindowTimeoutMs),
             "Enter did not close the error box");

    const TopLevel form = waitForWindow(QStringLiteral("Form1"), pid);
    QVERIFY2(form.id, "the main window did not show after the error box");
    QCOMPARE(form.geometry, kFormGeometry);
    watch.restart();
    while (watch.elapsed() < kQuietMs) {
        QVERIFY2(m_x->viewable(boxTitle).isEmpty(), "a second error box appeared after the first was dismissed");
        QTest::qWait(100);
    }
    QCOMPARE(program->state(), QProcess::Running);
    QVERIFY2(closeAndWait(program, form, &problem), qPrintable(problem));
}

// ---- 5. keeping the picture -----------------------------------------------------------

// Drags through stroke (pad points) one move at a time, each one seen by the observer.
bool SketchpadEndToEnd::drawStroke(const TopLevel &form, const QList<QPoint> &stroke, RelayObserver &observer,
                                   int scale, QString *problem)
{
    const int before = observer.records.size();
    if (!pointer(rootOf(form, stroke.first() - QPoint(10, 10), scale)) || !button(true))
        return false;
    for (int i = 0; i < stroke.size(); ++i) {
        if (!pointer(rootOf(form, stroke[i], scale)))
            return false;
        if (!observer.waitForCount(before + i + 1, kDrawTimeoutMs)) {
            *problem = QStringLiteral("the relay sent %1 for the stroke %2")
                           .arg(pointsText(observer.records.mid(before)), pointsText(stroke));
            button(false);
            return false;
        }
    }
    return button(false);
}

// The clipboard's image as xclip asks the program for it, once the program offers one.
QImage SketchpadEndToEnd::clipboardImage(QString *problem)
{
    QImage image;
    waitUntil(
        [&] {
            QProcess xclip;
            xclip.setProcessEnvironment(m_x->environment());
            endWithTest(xclip);
            xclip.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                                  QStringLiteral("-target"), QStringLiteral("image/png"),
                                                  QStringLiteral("-out")});
            if (!xclip.waitForStarted(kWindowTimeoutMs) || !xclip.waitForFinished(kWindowTimeoutMs)) {
                *problem = QStringLiteral("xclip did not run: %1").arg(xclip.errorString());
                xclip.kill();
                xclip.waitForFinished(5000);
                return false;
            }
            *problem = QString::fromLocal8Bit(xclip.readAllStandardError());
            image = QImage::fromData(xclip.readAllStandardOutput(), "PNG");
            return !image.isNull();
        },
        kDrawTimeoutMs, 200);
    return image.convertToFormat(QImage::Format_RGB32);
}

// Ctrl+C puts the pad's picture on the clipboard; Ctrl+S opens the save dialog on a
// dated name in the Pictures folder, and Enter there writes the picture to it.
void SketchpadEndToEnd::keepThePicture()
{
    QString problem;
    const QDir home(m_dir->filePath(QStringLiteral("home")));
    QVERIFY(home.mkpath(QStringLiteral("Pictures")));
    QProcess *program = launch({{QStringLiteral("HOME"), home.path()},
                                {QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config"))}});
    QVERIFY2(program, "the program did not start");
    const qint64 pid = program->processId();
    QVERIFY2(answerPrompt(pid, QString(), QStringLiteral("Return"), &problem), qPrintable(problem));
    const TopLevel form = waitForWindow(QStringLiteral("Form1"), pid);
    QVERIFY2(form.id, "the main window 'Form1' did not appear");
    RelayObserver observer;
    QVERIFY2(waitUntil([&] { return observer.open(); }, kWindowTimeoutMs), "cannot connect to the relay on port 51");

    const QList<QPoint> stroke = {QPoint(60, 50), QPoint(150, 100), QPoint(316, 205)};
    QVERIFY2(drawStroke(form, stroke, observer, 1, &problem), qPrintable(problem));
    QImage stamp;
    const QImage shown = padOf(waitForScreen(
                                   [&](const QImage &shot) {
                                       const QImage pad = padOf(shot, form);
                                       stamp = pad.copy(dotSquare(stroke.first()));
                                       return dotProblems(pad, stroke.first()).isEmpty()
                                              && difference(pad, expectedPad(stamp, stroke)).isEmpty();
                                   },
                                   kDrawTimeoutMs),
                               form);
    const QString drawnIssue = difference(shown, expectedPad(stamp, stroke));
    QVERIFY2(drawnIssue.isEmpty(), qPrintable(drawnIssue));
    QVERIFY2(waitUntil([&] { return m_x->focus() == form.id; }, kWindowTimeoutMs), "the window has no keyboard focus");

    QVERIFY(m_x->xdotool({QStringLiteral("key"), QStringLiteral("ctrl+c")}, &problem));
    const QImage copied = clipboardImage(&problem);
    QVERIFY2(!copied.isNull(), qPrintable(QStringLiteral("no image on the clipboard: ") + problem));
    QString issue = difference(copied, shown);
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("the clipboard's image: ") + issue));

    QVERIFY(m_x->xdotool({QStringLiteral("key"), QStringLiteral("ctrl+s")}, &problem));
    const TopLevel dialog = waitForWindow(QStringLiteral("Save the picture"), pid);
    QVERIFY2(dialog.id, "no save dialog appeared");
    QVERIFY2(waitUntil([&] { return m_x->focus() == dialog.id; }, kWindowTimeoutMs),
             "the save dialog has no keyboard focus");
    QVERIFY(m_x->xdotool({QStringLiteral("key"), QStringLiteral("Return")}, &problem));
    const QDir pictures(home.filePath(QStringLiteral("Pictures")));
    QStringList saved;
    QVERIFY2(waitUntil(
                 [&] {
                     saved = pictures.entryList(QDir::Files);
                     return !saved.isEmpty() && m_x->viewable(QStringLiteral("Save the picture"), pid).isEmpty();
                 },
                 kWindowTimeoutMs),
             "nothing was saved in the Pictures folder");
    QCOMPARE(saved.size(), 1);
    QVERIFY2(saved.first().contains(QRegularExpression(QStringLiteral("^sketchpad-\\d{8}-\\d{6}\\.png$"))),
             qPrintable(saved.first()));
    const QImage file(pictures.filePath(saved.first()), "PNG");
    QVERIFY2(!file.isNull(), "the saved file is no PNG");
    issue = difference(file.convertToFormat(QImage::Format_RGB32), shown);
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("the saved picture: ") + issue));
    QVERIFY(m_x->viewable(QStringLiteral("sketchpad"), pid).isEmpty());

    QVERIFY2(closeAndWait(program, form, &problem), qPrintable(problem));
}

// ---- 6. a screen of twice the density ----------------------------------------------------

// At QT_SCALE_FACTOR=2 the window, the pad and the dots are twice as large on the
// screen, and still 345 by 257 (logical) pixels; the records and the picture carry pad
// points, so that windows on screens of any density line up.
void SketchpadEndToEnd::scaledWindow()
{
    constexpr int kScale = 2;
    QString problem;
    QProcess *program = launch({{QStringLiteral("QT_SCALE_FACTOR"), QString::number(kScale)}});
    QVERIFY2(program, "the program did not start");
    const qint64 pid = program->processId();
    QVERIFY2(answerPrompt(pid, QString(), QStringLiteral("Return"), &problem), qPrintable(problem));
    const TopLevel form = waitForWindow(QStringLiteral("Form1"), pid);
    QVERIFY2(form.id, "the main window 'Form1' did not appear");
    QCOMPARE(form.geometry, QRect(kFormGeometry.topLeft() * kScale, kFormGeometry.size() * kScale));
    RelayObserver observer;
    QVERIFY2(waitUntil([&] { return observer.open(); }, kWindowTimeoutMs), "cannot connect to the relay on port 51");

    const QList<QPoint> stroke = {QPoint(60, 50), QPoint(150, 100), QPoint(316, 205)};
    QVERIFY2(drawStroke(form, stroke, observer, kScale, &problem), qPrintable(problem));
    QCOMPARE(observer.records, stroke);

    // Every pad point is a block of the scale's size, and one pixel of each block
    // shows the pad as at scale 1.
    QImage stamp;
    const auto scaledPadShowsStroke = [&](const QImage &shot) {
        const QImage onScreen = padOf(shot, form, kScale);
        const QImage pad = everyNth(onScreen, kScale);
        stamp = pad.copy(dotSquare(stroke.first()));
        return dotProblems(pad, stroke.first()).isEmpty() && difference(pad, expectedPad(stamp, stroke)).isEmpty()
               && difference(onScreen, pad.scaled(onScreen.size())).isEmpty();
    };
    const QImage shot = waitForScreen(scaledPadShowsStroke, kDrawTimeoutMs);
    const QImage onScreen = padOf(shot, form, kScale);
    const QImage pad = everyNth(onScreen, kScale);
    const QStringList dotIssues = dotProblems(pad, stroke.first());
    QVERIFY2(dotIssues.isEmpty(), qPrintable(dotIssues.join(QLatin1String("; "))));
    QString issue = difference(pad, expectedPad(stamp, stroke));
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("the pad at scale 1: ") + issue));
    issue = difference(onScreen, pad.scaled(onScreen.size()));
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("the pad is not scaled as a whole: ") + issue));

    QVERIFY2(waitUntil([&] { return m_x->focus() == form.id; }, kWindowTimeoutMs), "the window has no keyboard focus");
    QVERIFY(m_x->xdotool({QStringLiteral("key"), QStringLiteral("ctrl+c")}, &problem));
    const QImage copied = clipboardImage(&problem);
    QVERIFY2(!copied.isNull(), qPrintable(QStringLiteral("no image on the clipboard: ") + problem));
    issue = difference(copied, pad);
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("the clipboard's image: ") + issue));

    QVERIFY2(closeAndWait(program, form, &problem), qPrintable(problem));
}

// ---- 7. a room that remembers ------------------------------------------------------------

// sketchpad-relay keeps the room: a window that joins after 200,000 records shows the
// same pixels as the one that was there from the start, and so does a window that joins
// after the relay was killed and restarted on its room file. Every pad must be the
// picture the window's own dot code draws from the whole stream, although the late
// windows get the room's compacted replay instead.
void SketchpadEndToEnd::roomRemembers()
{
    // Longer than the relay's default --sync, so that the file holds every record.
    constexpr int kSyncedMs = 1000;
    QString problem;
    const QString room = m_dir->filePath(QStringLiteral("room"));
    QProcess *relay = startRelay(room, &problem);
    QVERIFY2(relay, qPrintable(problem));

    // The relay holds port 51, so a window that answers Enter joins it.
    QProcess *first = nullptr;
    const TopLevel formA = startCopy(QString(), kColumns[0], &first, &problem);
    QVERIFY2(formA.id, qPrintable(problem));

    const QByteArray drawing = roomDrawing();
    const QImage expected = pictureOf(drawing);
    QVERIFY2(hasRed(expected), "the drawing draws nothing");
    RoomPainter painter;
    QVERIFY2(painter.open(), "cannot connect to sketchpad-relay on port 51");
    // The first record turns window A's pad white: A is in the room before the rest.
    const QByteArray opening = drawing.left(qsizetype(kRecordSize));
    QVERIFY2(painter.draw(opening, kFloodTimeoutMs, &problem), qPrintable(problem));
    const QImage openingPicture = pictureOf(opening);
    const QImage opened = waitForScreen(
        [&](const QImage &shot) { return difference(padOf(shot, formA), openingPicture).isEmpty(); }, kDrawTimeoutMs);
    QString issue = difference(padOf(opened, formA), openingPicture);
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("window A after the first record: ") + issue));

    QVERIFY2(painter.draw(drawing.mid(opening.size()), kFloodTimeoutMs, &problem), qPrintable(problem));
    QElapsedTimer sinceLastRecord;
    sinceLastRecord.start();
    QVERIFY2(painter.echo() == drawing, "the relay's echo of the drawing is not the drawing");

    QProcess *second = nullptr;
    const TopLevel formB = startCopy(QString(), kColumns[1], &second, &problem);
    QVERIFY2(formB.id, qPrintable(problem));
    const QList<QImage> pads = settledPads({formA, formB}, expected);
    QCOMPARE(pads.size(), 2);
    const QImage padA = pads[0];
    QVERIFY2(hasRed(padA), "window A's pad shows no dot");
    QVERIFY2(hasRed(pads[1]), "window B's pad shows no dot");
    issue = difference(pads[1], padA);
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("window B, joined late, differs from window A: ") + issue));
    issue = difference(padA, expected);
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("window A is not the drawing: ") + issue));

    if (sinceLastRecord.elapsed() < kSyncedMs)
        QTest::qWait(int(kSyncedMs - sinceLastRecord.elapsed()));
    relay->kill();
    QVERIFY2(relay->waitForFinished(kExitTimeoutMs), "sketchpad-relay did not end on SIGKILL");
    relay = startRelay(room, &problem);
    QVERIFY2(relay, qPrintable(QStringLiteral("restarted on its room file: ") + problem));

    QProcess *third = nullptr;
    const TopLevel formC = startCopy(QString(), kColumns[2], &third, &problem);
    QVERIFY2(formC.id, qPrintable(problem));
    const QList<QImage> padsAfter = settledPads({formA, formC}, expected);
    QCOMPARE(padsAfter.size(), 2);
    QVERIFY2(hasRed(padsAfter[1]), "window C's pad shows no dot");
    issue = difference(padsAfter[1], padA);
    QVERIFY2(issue.isEmpty(),
             qPrintable(QStringLiteral("window C, joined after the relay's restart, differs from window A: ") + issue));
    issue = difference(padsAfter[0], padA);
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("window A changed when the relay went away: ") + issue));

    const QList<std::pair<QProcess *, TopLevel>> windows = {{first, formA}, {second, formB}, {third, formC}};
    for (const auto &[program, form] : windows)
        QVERIFY2(closeAndWait(program, form, &problem), qPrintable(problem));
    relay->terminate();
    QVERIFY2(relay->waitForFinished(kExitTimeoutMs), "sketchpad-relay did not end on SIGTERM");
    QCOMPARE(relay->exitCode(), 0);
}

// ---- 8. a window rejoins its room ---------------------------------------------------------

namespace {

// Points along a row of the pad, every few pixels.
QByteArray rowOfRecords(int y, int step)
{
    QByteArray records;
    for (int x = 20; x <= 300; x += step)
        appendRecord(records, QPoint(x, y));
    return records;
}

} // namespace

// sketchpad-relay is killed and started again on its room file under a live window:
// the window comes back on its own, without a box, and ends with the same pad as a
// window started afresh. What its user drags while the relay is away is not drawn,
// and not sent later either.
void SketchpadEndToEnd::windowRejoinsItsRoom()
{
    constexpr int kSyncedMs = 1000;
    const QString boxTitle = QStringLiteral("sketchpad");
    QString problem;
    const QString room = m_dir->filePath(QStringLiteral("room"));
    QProcess *relay = startRelay(room, &problem);
    QVERIFY2(relay, qPrintable(problem));
    QProcess *first = nullptr;
    const TopLevel formA = startCopy(QString(), kColumns[0], &first, &problem);
    QVERIFY2(formA.id, qPrintable(problem));

    const QByteArray before = rowOfRecords(50, 4);
    RoomPainter painter;
    QVERIFY2(painter.open(), "cannot connect to sketchpad-relay on port 51");
    QVERIFY2(painter.draw(before, kFloodTimeoutMs, &problem), qPrintable(problem));
    const QImage beforePicture = pictureOf(before);
    QImage shot = waitForScreen(
        [&](const QImage &image) { return difference(padOf(image, formA), beforePicture).isEmpty(); }, kDrawTimeoutMs);
    QString issue = difference(padOf(shot, formA), beforePicture);
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("window A before the restart: ") + issue));

    // The room file holds every record once the relay has synced it.
    QTest::qWait(kSyncedMs);
    relay->kill();
    QVERIFY2(relay->waitForFinished(kExitTimeoutMs), "sketchpad-relay did not end on SIGKILL");
    QVERIFY(!somethingListensOnPort51());

    // A stroke across the empty middle of the pad while nobody relays.
    const QList<QPoint> stroke{QPoint(40, 100), QPoint(120, 105), QPoint(200, 100), QPoint(280, 105)};
    QVERIFY(pointer(rootOf(formA, stroke.first() - QPoint(10, 0))));
    QVERIFY(button(true));
    for (const QPoint point : stroke)
        QVERIFY(pointer(rootOf(formA, point)));
    QVERIFY(button(false));
    QElapsedTimer watch;
    watch.start();
    while (watch.elapsed() < kQuietMs) {
        QVERIFY2(m_x->viewable(boxTitle, first->processId()).isEmpty(), "an error box appeared while the relay was away");
        QTest::qWait(100);
    }
    issue = difference(padOf(screen(), formA), beforePicture);
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("window A drew while the relay was away: ") + issue));

    relay = startRelay(room, &problem);
    QVERIFY2(relay, qPrintable(QStringLiteral("restarted on its room file: ") + problem));
    // Drawn after the restart, by someone else: only a window that came back sees it.
    const QByteArray after = rowOfRecords(150, 6);
    RoomPainter latePainter;
    QVERIFY2(latePainter.open(), "cannot connect to the restarted sketchpad-relay");
    QVERIFY2(latePainter.send(after, kFloodTimeoutMs, &problem), qPrintable(problem));
    const QImage expected = pictureOf(before + after);
    shot = waitForScreen([&](const QImage &image) { return difference(padOf(image, formA), expected).isEmpty(); },
                         kSettleTimeoutMs);
    issue = difference(padOf(shot, formA), expected);
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("window A did not come back to its room: ") + issue));

    QProcess *second = nullptr;
    const TopLevel formB = startCopy(QString(), kColumns[1], &second, &problem);
    QVERIFY2(formB.id, qPrintable(problem));
    const QList<QImage> pads = settledPads({formA, formB}, expected);
    QCOMPARE(pads.size(), 2);
    issue = difference(pads[1], expected);
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("the fresh window B: ") + issue));
    issue = difference(pads[0], pads[1]);
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("window A differs from the fresh window B: ") + issue));
    QVERIFY2(m_x->viewable(boxTitle).isEmpty(), "an error box appeared");

    for (const auto &[program, form] : QList<std::pair<QProcess *, TopLevel>>{{first, formA}, {second, formB}})
        QVERIFY2(closeAndWait(program, form, &problem), qPrintable(problem));
    relay->terminate();
    QVERIFY2(relay->waitForFinished(kExitTimeoutMs), "sketchpad-relay did not end on SIGTERM");
}

// ---- 9. a failure at start-up --------------------------------------------------------------

// A name typed at the prompt is not looked up: it stands for 255.255.255.255, to which a
// connection fails at once, without a packet sent. That failure of start-up is shown
// first; the window comes up once its box has been dismissed.
void SketchpadEndToEnd::startUpFailureComesBeforeTheWindow()
{
    const QString boxTitle = QStringLiteral("sketchpad");
    QString problem;
    QProcess *program = launch();
    QVERIFY2(program, "the program did not start");
    const qint64 pid = program->processId();
    QVERIFY2(answerPrompt(pid, QStringLiteral("relay"), QStringLiteral("Return"), &problem), qPrintable(problem));

    const TopLevel box = waitForWindow(boxTitle, pid);
    QVERIFY2(box.id, "no error box titled 'sketchpad' appeared");
    QElapsedTimer watch;
    watch.start();
    while (watch.elapsed() < kQuietMs) {
        QVERIFY2(m_x->viewable(QStringLiteral("Form1"), pid).isEmpty(),
                 "the main window is mapped while the start-up error box is open");
        QCOMPARE(m_x->viewable(boxTitle, pid).size(), 1);
        QTest::qWait(100);
    }

    QVERIFY2(waitUntil([&] { return m_x->focus() == box.id; }, kWindowTimeoutMs),
             "the error box has no keyboard focus");
    QVERIFY(m_x->xdotool({QStringLiteral("key"), QStringLiteral("Return")}, &problem));
    const TopLevel form = waitForWindow(QStringLiteral("Form1"), pid);
    QVERIFY2(form.id, "the main window did not show after the error box was dismissed");
    QCOMPARE(form.geometry, kFormGeometry);
    QVERIFY2(m_x->viewable(boxTitle, pid).isEmpty(), "the error box stayed open");
    watch.restart();
    while (watch.elapsed() < kQuietMs) {
        QVERIFY2(m_x->viewable(boxTitle, pid).isEmpty(), "a second error box appeared");
        QTest::qWait(100);
    }
    QVERIFY2(closeAndWait(program, form, &problem), qPrintable(problem));
}

QTEST_GUILESS_MAIN(SketchpadEndToEnd)

#include "tst_sketchpad_e2e.moc"
