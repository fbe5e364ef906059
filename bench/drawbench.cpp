// Drawing benchmarks: how fast the pad stamps dots, and how the window copes when its
// own relay is flooded. Runs on the offscreen platform; prints "RESULT key=value" lines
// and fails with a non-zero exit when something goes wrong, never on a time.
//
//   drawbench [--dots N] [--reps N] [--flood N] [--flood-runs N] [--timeout SEC]

#include "bench/benchkit.h"
#include "bench/benchsockets.h"
#include "bench/processprobe.h"
#include "net/clientsocket.h"
#include "net/drawpoint.h"
#include "net/serversocket.h"
#include "ui/errorreport.h"
#include "ui/form1.h"
#include "ui/sketchpad.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPointingDevice>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

const char *const bench::kProgram = "drawbench";

namespace {

using bench::Clock;
using bench::fail;
using bench::millisBetween;
using bench::median;
using bench::quantile;
using bench::threadCpuSeconds;

// Waits in the event loop until done() holds; fails after limitMs.
template<typename Done>
void waitUntil(Done done, int limitMs, const char *what)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs)
            fail(std::string("gave up waiting for ") + what);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// ---------------------------------------------------------------------------------
// (a) Dots into the image.

struct Dot
{
    qint32 x;
    qint32 y;
};

// Positions over the pad and a margin around it, so that some dots are clipped at an
// edge and some miss the image altogether; a few sit at the ends of the 32-bit range.
std::vector<Dot> spreadDots(std::size_t count, QSize size, bool insideOnly)
{
    std::mt19937 random(12345);
    std::vector<Dot> dots(count);
    const int margin = insideOnly ? -SketchPad::kDotRadius : 3 * SketchPad::kDotRadius;
    std::uniform_int_distribution<int> xs(-margin, size.width() - 1 + margin);
    std::uniform_int_distribution<int> ys(-margin, size.height() - 1 + margin);
    for (std::size_t i = 0; i < count; ++i) {
        dots[i] = {xs(random), ys(random)};
        if (!insideOnly && i % 97 == 0)
            dots[i].x = (i / 97) % 2 ? std::numeric_limits<qint32>::max() : std::numeric_limits<qint32>::min();
    }
    return dots;
}

double clippedShare(const std::vector<Dot> &dots, QSize size)
{
    std::size_t clipped = 0;
    const int r = SketchPad::kDotRadius;
    for (const Dot &dot : dots)
        clipped += qint64(dot.x) - r < 0 || qint64(dot.y) - r < 0 || qint64(dot.x) + r > size.width()
                   || qint64(dot.y) + r > size.height();
    return double(clipped) / double(dots.size());
}

void benchDrawDot(long long count, int reps)
{
    const QSize padSize(321, 209); // the window's pad
    struct Set
    {
        const char *name;
        std::vector<Dot> dots;
        std::vector<double> rates;
        std::vector<double> cpuRates;
    };
    Set sets[] = {{"inside", spreadDots(std::size_t(count), padSize, true), {}, {}},
                  {"spread", spreadDots(std::size_t(count), padSize, false), {}, {}}};
    SketchPad pad;
    pad.resize(padSize);
    pad.drawDot(0, 0); // the image exists before the clock starts
    // The sets take turns, so that a burst of load on a shared machine hits both alike.
    for (int rep = 0; rep < reps; ++rep) {
        for (Set &set : sets) {
            const auto start = Clock::now();
            const double cpuStart = threadCpuSeconds();
            for (const Dot &dot : set.dots)
                pad.drawDot(dot.x, dot.y);
            const double cpu = threadCpuSeconds() - cpuStart;
            const double ms = millisBetween(start, Clock::now());
            set.rates.push_back(double(set.dots.size()) / ms * 1000.0);
            set.cpuRates.push_back(double(set.dots.size()) / cpu);
            QCoreApplication::processEvents(); // lets the queued repaint run, as the window would
        }
    }
    for (const Set &set : sets) {
        std::printf("RESULT mode=drawdot set=%s dots=%lld reps=%d clipped_share=%.3f median_dots_per_s=%.0f "
                    "min_dots_per_s=%.0f max_dots_per_s=%.0f median_dots_per_cpu_s=%.0f\n",
                    set.name, count, reps, clippedShare(set.dots, padSize), median(set.rates),
                    *std::min_element(set.rates.begin(), set.rates.end()),
                    *std::max_element(set.rates.begin(), set.rates.end()), median(set.cpuRates));
    }
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------------
// (b) A flood through the window's own relay.

// Counts the pad's paints and notes the one that first shows the flood's last dot.
class PadWatcher : public QObject
{
public:
    explicit PadWatcher(SketchPad *pad, QPoint marker)
        : m_pad(pad)
        , m_marker(marker)
    {
    }

    bool flooding = false;
    int paints = 0;
    std::vector<Clock::time_point> paintTimes;
    Clock::time_point markerShown{};
    bool markerPainted = false;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_pad)
            return false;
        if (event->type() == QEvent::Paint && flooding) {
            const auto now = Clock::now();
            ++paints;
            paintTimes.push_back(now);
            const auto *paint = static_cast<QPaintEvent *>(event);
            if (!markerPainted && markerDrawn() && paint->rect().contains(m_marker)) {
                markerPainted = true;
                markerShown = now;
            }
        }
        return false;
    }

    bool markerDrawn() const
    {
        const QImage &image = m_pad->image();
        return !image.isNull() && image.pixel(m_marker) == qRgb(255, 0, 0);
    }

private:
    SketchPad *m_pad;
    QPoint m_marker;
};

// Times synthetic pointer moves to the pad, whose index rides in their x coordinate.
// A move without buttons over a pad that does not track the pointer is dropped before
// the pad's own filters; the application's filters still see it, at the moment the
// pad would have.
class MoveWatcher : public QObject
{
public:
    explicit MoveWatcher(SketchPad *pad)
        : m_pad(pad)
    {
    }

    std::vector<Clock::time_point> sent;
    std::vector<std::pair<std::size_t, double>> latencyMs; // index, milliseconds

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_pad && event->type() == QEvent::MouseMove) {
            const auto index = std::size_t(static_cast<QMouseEvent *>(event)->position().x());
            if (index < sent.size())
                latencyMs.emplace_back(index, millisBetween(sent[index], Clock::now()));
        }
        return false;
    }

private:
    SketchPad *m_pad;
};

int connectRaw(quint16 port)
{
    const int fd = bench::connectTo(bench::addressOf("127.0.0.1", port));
    bench::setNonBlocking(fd, false);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

void benchFlood(long long count, int timeoutSeconds)
{
    if (count < 2)
        fail("--flood wants at least 2 records");
    TForm1 form;
    // The window's start-up prompt is modal; its network steps are done here directly.
    form.Server->setPort(0);
    form.Server->setActive(true);
    form.Client->setAddress(QStringLiteral("127.0.0.1"));
    form.Client->setPort(form.Server->localPort());
    form.Client->setActive(true);
    form.show();
    waitUntil([&] { return form.windowHandle() && form.windowHandle()->isExposed(); }, 5000, "the window to show");
    waitUntil([&] { return form.Client->Active() && form.Server->ActiveConnections() == 1; }, 5000,
              "the window's link to its relay");

    const QSize padSize = form.Image1->size();
    // Every dot but the last stays left of the marker, so the marker's pixel turns red
    // only when the last record has been drawn.
    const QPoint marker(padSize.width() - 15, padSize.height() - 15);
    const int floodWidth = marker.x() - 3 * SketchPad::kDotRadius;
    std::vector<char> records(std::size_t(count) * kRecordSize);
    std::mt19937 random(777);
    std::uniform_int_distribution<int> xs(0, floodWidth - 1);
    std::uniform_int_distribution<int> ys(0, padSize.height() - 1);
    std::vector<TDrawPoint> points(static_cast<std::size_t>(count));
    for (long long i = 0; i + 1 < count; ++i)
        points[std::size_t(i)] = {xs(random), ys(random)};
    points.back() = {marker.x(), marker.y()};
    for (std::size_t i = 0; i < points.size(); ++i) {
        const RecordBytes bytes = encodeRecord(points[i]);
        std::memcpy(records.data() + i * kRecordSize, bytes.data(), kRecordSize);
    }

    const int raw = connectRaw(form.Server->localPort());
    waitUntil([&] { return form.Server->ActiveConnections() == 2; }, 5000, "the relay to take the raw connection");

    PadWatcher watcher(form.Image1, marker);
    form.Image1->installEventFilter(&watcher);
    MoveWatcher moves(form.Image1);
    qApp->installEventFilter(&moves);
    const QPointingDevice *mouse = QPointingDevice::primaryPointingDevice();
    moves.sent.resize(std::size_t(timeoutSeconds) * 1000 + 1000);

    std::atomic<bool> stop{false};
    std::atomic<bool> echoOk{true};
    std::atomic<long long> echoBytes{0};
    // The relay sends the flood back to its sender too; unread, that copy would pass
    // the relay's backlog bound and get the raw connection cut off. It must also be
    // the flood, byte for byte.
    std::thread drainer([&] {
        std::vector<char> buffer(std::size_t(1) << 20);
        std::size_t offset = 0;
        while (!stop && offset < records.size()) {
            const ssize_t n = ::recv(raw, buffer.data(), std::min(buffer.size(), records.size() - offset), 0);
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                echoOk = false;
                return;
            }
            if (std::memcmp(buffer.data(), records.data() + offset, std::size_t(n)) != 0) {
                echoOk = false;
                return;
            }
            offset += std::size_t(n);
            echoBytes = (long long)offset;
        }
    });

    // Pointer moves arrive from outside the event loop, as a window system's would; the
    // pad sees each after whatever the loop is busy with.
    std::atomic<std::size_t> movesPosted{0};
    std::thread mover([&] {
        for (std::size_t i = 0; !stop && i < moves.sent.size(); ++i) {
            moves.sent[i] = Clock::now();
            movesPosted = i + 1;
            QCoreApplication::postEvent(form.Image1, new QMouseEvent(QEvent::MouseMove, QPointF(double(i), 1),
                                                                     QPointF(double(i), 1), QPointF(double(i), 1),
                                                                     Qt::NoButton, Qt::NoButton, Qt::NoModifier, mouse));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    // A 1 ms timer whose gaps show how long the loop is held at a time.
    std::vector<double> tickGaps;
    Clock::time_point lastTick = Clock::now();
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        tickGaps.push_back(millisBetween(lastTick, now));
        lastTick = now;
    });

    Clock::time_point sendStart{};
    Clock::time_point sendEnd{};
    std::atomic<bool> sendOk{true};
    watcher.flooding = true;
    ticker.start();
    lastTick = Clock::now();
    sendStart = Clock::now();
    std::thread sender([&] {
        // One call: the whole flood is handed to the system at once.
        std::size_t offset = 0;
        while (offset < records.size()) {
            const ssize_t n = ::send(raw, records.data() + offset, records.size() - offset, MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                sendOk = false;
                return;
            }
            offset += std::size_t(n);
        }
        sendEnd = Clock::now();
    });

    waitUntil([&] { return watcher.markerPainted || !sendOk || !echoOk; }, timeoutSeconds * 1000,
              "the flood's last dot to be painted");
    const auto done = watcher.markerPainted ? watcher.markerShown : Clock::now();
    // The copy back to the sender is read to its end, so that closing leaves nothing
    // unread for the relay to report as a reset.
    waitUntil([&] { return echoBytes == (long long)records.size() || !echoOk; }, 10000, "the relay's copy back");
    // Let the loop settle so that late paints of the flood are counted too.
    const auto settleStart = Clock::now();
    waitUntil([&] { return millisBetween(settleStart, Clock::now()) > 100; }, 1000, "settling");
    ticker.stop();
    watcher.flooding = false;
    stop = true;
    sender.join();
    mover.join();
    ::shutdown(raw, SHUT_RDWR);
    drainer.join();
    ::close(raw);

    if (!sendOk)
        fail("the relay stopped taking the flood");
    if (!echoOk)
        fail("the relay's copy back to the sender differs from the flood or was cut off");
    if (!watcher.markerPainted)
        fail("the last dot was never painted");

    // What the window shows must be every dot of the flood, in order.
    SketchPad reference;
    reference.resize(padSize);
    for (const TDrawPoint &point : points)
        reference.drawDot(point.X, point.Y);
    if (reference.image() != form.Image1->image())
        fail("the window's image differs from the flood drawn directly: records lost or reordered");

    // Tick gaps during the flood only.
    std::vector<double> floodGaps;
    {
        double elapsed = 0;
        const double floodMs = millisBetween(sendStart, done);
        for (const double gap : tickGaps) {
            elapsed += gap;
            floodGaps.push_back(gap);
            if (elapsed > floodMs)
                break;
        }
    }
    // Pointer moves sent while the flood was on.
    std::vector<double> moveMs;
    for (const auto &[index, ms] : moves.latencyMs)
        if (moves.sent[index] >= sendStart && moves.sent[index] <= done)
            moveMs.push_back(ms);
    int floodPaints = 0;
    for (const auto &at : watcher.paintTimes)
        floodPaints += at <= done;
    const double floodMs = millisBetween(sendStart, done);
    std::printf("RESULT mode=flood records=%lld send_ms=%.1f last_dot_painted_ms=%.1f "
                "dots_per_s=%.0f paints=%d paints_after_settle=%d ticks=%zu max_tick_gap_ms=%.2f "
                "p99_tick_gap_ms=%.2f moves=%zu move_p50_ms=%.3f move_p99_ms=%.3f move_max_ms=%.3f\n",
                count, millisBetween(sendStart, sendEnd), floodMs,
                double(count) / floodMs * 1000.0, floodPaints, watcher.paints, floodGaps.size(),
                floodGaps.empty() ? 0.0 : *std::max_element(floodGaps.begin(), floodGaps.end()),
                quantile(floodGaps, 0.99), moveMs.size(), quantile(moveMs, 0.5), quantile(moveMs, 0.99),
                quantile(moveMs, 1.0));
    std::fflush(stdout);
    form.Image1->removeEventFilter(&watcher);
    qApp->removeEventFilter(&moves);
    if (qEnvironmentVariableIsSet("DRAWBENCH_GAPS")) {
        std::string line;
        for (const double gap : floodGaps)
            line += std::to_string(int(gap * 10) / 10.0).substr(0, 4) + ' ';
        std::fprintf(stderr, "tick gaps (ms): %s\n", line.c_str());
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // A failure must end the run with a message, not wait behind a modal box.
    ErrorReport::setSink([](const QString &text) { fail("the window reported: " + text.toStdString()); });

    const bench::Options options(argc, argv, 1);
    const long long dots = options.number("dots", 2000000);
    const int reps = int(options.number("reps", 7));
    const long long flood = options.number("flood", 1000000);
    const int floodRuns = int(options.number("flood-runs", 1));
    const int timeout = int(options.number("timeout", 60));
    if (dots < 1 || reps < 1 || timeout < 1 || floodRuns < 0)
        fail("bad options");
    benchDrawDot(dots, reps);
    for (int run = 0; run < floodRuns; ++run)
        benchFlood(flood, timeout);
    return 0;
}
