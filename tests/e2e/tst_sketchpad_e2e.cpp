// End-to-end tests of the real sketchpad program: each case runs the built program on
// its own Xvfb server, drives it with the real pointer and keyboard (xdotool), looks
// at the screen (ImageMagick's import) and closes its windows the way a window
// manager would. The program always uses TCP port 51 on loopback, and so does the
// sketchpad-relay that serves a room to the windows in the last case.

#include "net/drawpoint.h"
#include "net/serversocket.h"
#include "store/roommemory.h"
#include "tests/skiporfail.h"
#include "tests/support/e2eharness.h"
#include "tests/support/port51.h"
#include "tests/support/windowpixels.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLineF>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

namespace {

// Where tests with several windows put them side by side.
constexpr int kColumns[] = {0, 400, 800};
// How long a room's relay may take to send a big drawing round: generous, for a loaded
// machine.
constexpr int kFloodTimeoutMs = 60000;
// How long the tests watch for something that must not happen (an error box, a dot).
constexpr int kQuietMs = 1500;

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

} // namespace

class SketchpadEndToEnd : public QObject, protected E2eHarness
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
    void windowStartedBeforeItsRelay();
    void startUpFailureComesBeforeTheWindow();
    void clearedRoom();
    void windowsDrawInTheRoomTheirAddressNames();
};

void SketchpadEndToEnd::init()
{
    const QString problem = port51Problem();
    if (!problem.isEmpty())
        SKIP_OR_FAIL(qPrintable(problem));
    QString error;
    QVERIFY2(setUp(&error), qPrintable(error));
}

void SketchpadEndToEnd::cleanup()
{
    tearDown();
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
    QVERIFY2(x().viewable(QStringLiteral("Form1"), pid).isEmpty(),
             "the main window is mapped before the prompt is answered");
    QVERIFY2(!somethingListensOnPort51(), "the program listens on port 51 before the prompt is answered");

    if (key.isEmpty())
        x().sendDeleteWindow(prompt.id);
    else
        QVERIFY2(answerPrompt(pid, QString(), key, &problem), qPrintable(problem));
    const TopLevel form = waitForWindow(QStringLiteral("Form1"), pid);
    QVERIFY2(form.id, "the main window 'Form1' did not appear");
    QVERIFY2(waitUntil([&] { return x().viewable(QStringLiteral("IP Adresa"), pid).isEmpty(); }, kWindowTimeoutMs),
             "the prompt stayed open");
    QCOMPARE(form.geometry, kFormGeometry);

    // Before the first dot the whole client area, pad included, is the button-face grey.
    QRgb background = 0;
    const QImage fresh = waitForScreen([&](const QImage &shot) { return showsOnlyBackground(shot, form, &background); },
                                       kDrawTimeoutMs);
    QVERIFY2(showsOnlyBackground(fresh, form, &background),
             qPrintable(QStringLiteral("the fresh window is not all one button-face grey (top left is %1)")
                            .arg(colourName(background))));
    QCOMPARE(x().viewable(QStringLiteral("Form1"), pid).value(0).geometry, kFormGeometry);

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
        const QList<TopLevel> boxes = x().viewable(QStringLiteral("sketchpad"));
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
    QVERIFY(x().viewable(QStringLiteral("sketchpad")).isEmpty());

    for (int i = 1; i < 3; ++i)
        QVERIFY2(closeAndWait(programs[i], forms[i], &problem),
                 qPrintable(QStringLiteral("copy %1: %2").arg(i).arg(problem)));
}

// ---- 4. nobody to connect to -------------------------------------------------------------

void SketchpadEndToEnd::refusedConnectionIsReportedOnce()
{
    QString problem;
    QVERIFY2(blockPort51(&problem), qPrintable(problem));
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
        QCOMPARE(x().viewable(boxTitle, pid).size(), 1);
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

    QVERIFY2(waitUntil([&] { return x().focus() == box.id; }, kWindowTimeoutMs),
             "the error box has no keyboard focus");
    QVERIFY(x().xdotool({QStringLiteral("key"), QStringLiteral("Return")}, &problem));
    QVERIFY2(waitUntil(
                 [&] {
                     const QList<TopLevel> boxes = x().viewable(boxTitle);
                     return std::none_of(boxes.begin(), boxes.end(), [&](const TopLevel &w) { return w.id == box.id; });
                 },
                 kWindowTimeoutMs),
             "Enter did not close the error box");

    const TopLevel form = waitForWindow(QStringLiteral("Form1"), pid);
    QVERIFY2(form.id, "the main window did not show after the error box");
    QCOMPARE(form.geometry, kFormGeometry);
    watch.restart();
    while (watch.elapsed() < kQuietMs) {
        QVERIFY2(x().viewable(boxTitle).isEmpty(), "a second error box appeared after the first was dismissed");
        QTest::qWait(100);
    }
    QCOMPARE(program->state(), QProcess::Running);
    QVERIFY2(closeAndWait(program, form, &problem), qPrintable(problem));
}

// ---- 5. keeping the picture -----------------------------------------------------------

// dated name in the Pictures folder, and Enter there writes the picture to it.
void SketchpadEndToEnd::keepThePicture()
{
    QString problem;
    const QDir home(tempPath(QStringLiteral("home")));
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
    QVERIFY2(waitUntil([&] { return x().focus() == form.id; }, kWindowTimeoutMs), "the window has no keyboard focus");

    QVERIFY(x().xdotool({QStringLiteral("key"), QStringLiteral("ctrl+c")}, &problem));
    const QImage copied = clipboardImage(&problem);
    QVERIFY2(!copied.isNull(), qPrintable(QStringLiteral("no image on the clipboard: ") + problem));
    QString issue = difference(copied, shown);
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("the clipboard's image: ") + issue));

    QVERIFY(x().xdotool({QStringLiteral("key"), QStringLiteral("ctrl+s")}, &problem));
    const TopLevel dialog = waitForWindow(QStringLiteral("Save the picture"), pid);
    QVERIFY2(dialog.id, "no save dialog appeared");
    QVERIFY2(waitUntil([&] { return x().focus() == dialog.id; }, kWindowTimeoutMs),
             "the save dialog has no keyboard focus");
    QVERIFY(x().xdotool({QStringLiteral("key"), QStringLiteral("Return")}, &problem));
    const QDir pictures(home.filePath(QStringLiteral("Pictures")));
    QStringList saved;
    QVERIFY2(waitUntil(
                 [&] {
                     saved = pictures.entryList(QDir::Files);
                     return !saved.isEmpty() && x().viewable(QStringLiteral("Save the picture"), pid).isEmpty();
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
    QVERIFY(x().viewable(QStringLiteral("sketchpad"), pid).isEmpty());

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

    QVERIFY2(waitUntil([&] { return x().focus() == form.id; }, kWindowTimeoutMs), "the window has no keyboard focus");
    QVERIFY(x().xdotool({QStringLiteral("key"), QStringLiteral("ctrl+c")}, &problem));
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
    const QString room = tempPath(QStringLiteral("room"));
    QProcess *relay = startRelay({QStringLiteral("--room"), room}, &problem);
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
    relay = startRelay({QStringLiteral("--room"), room}, &problem);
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
    const QString room = tempPath(QStringLiteral("room"));
    QProcess *relay = startRelay({QStringLiteral("--room"), room}, &problem);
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
        QVERIFY2(x().viewable(boxTitle, first->processId()).isEmpty(), "an error box appeared while the relay was away");
        QTest::qWait(100);
    }
    issue = difference(padOf(screen(), formA), beforePicture);
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("window A drew while the relay was away: ") + issue));

    relay = startRelay({QStringLiteral("--room"), room}, &problem);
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
    QVERIFY2(x().viewable(boxTitle).isEmpty(), "an error box appeared");

    for (const auto &[program, form] : QList<std::pair<QProcess *, TopLevel>>{{first, formA}, {second, formB}})
        QVERIFY2(closeAndWait(program, form, &problem), qPrintable(problem));
    relay->terminate();
    QVERIFY2(relay->waitForFinished(kExitTimeoutMs), "sketchpad-relay did not end on SIGTERM");
}

// ---- 9. a window started before its relay ----------------------------------------------

namespace {

QByteArray recordsOf(const QList<QPoint> &points)
{
    QByteArray records;
    for (const QPoint point : points)
        appendRecord(records, point);
    return records;
}

} // namespace

// Windows are often started before the relay. Such a window reports the refused
// connection once, as any window does; then it tries again without a word, joins once
// sketchpad-relay listens, and ends with the same pad as a window started after the
// relay, once both have drawn and received the same strokes.
void SketchpadEndToEnd::windowStartedBeforeItsRelay()
{
    constexpr int kBeforeRelayMs = 3000;
    const QString boxTitle = QStringLiteral("sketchpad");
    QString problem;
    // Port 51 held, so that the early window can neither relay nor reach anyone.
    QVERIFY2(blockPort51(&problem), qPrintable(problem));
    QElapsedTimer sinceStart;
    sinceStart.start();
    QProcess *early = launch();
    QVERIFY2(early, "the program did not start");
    const qint64 pid = early->processId();
    QVERIFY2(answerPrompt(pid, QString(), QStringLiteral("Return"), &problem), qPrintable(problem));
    const TopLevel box = waitForWindow(boxTitle, pid);
    QVERIFY2(box.id, "no error box titled 'sketchpad' appeared");
    QVERIFY2(waitUntil([&] { return x().focus() == box.id; }, kWindowTimeoutMs),
             "the error box has no keyboard focus");
    QVERIFY(x().xdotool({QStringLiteral("key"), QStringLiteral("Return")}, &problem));
    TopLevel formA = waitForWindow(QStringLiteral("Form1"), pid);
    QVERIFY2(formA.id, "the main window did not show after the error box");
    formA = placeWindow(formA, pid, kColumns[0], &problem);
    QVERIFY2(formA.id, qPrintable(problem));
    // The attempts while nobody listens bring no box.
    while (sinceStart.elapsed() < kBeforeRelayMs) {
        QVERIFY2(x().viewable(boxTitle, pid).isEmpty(), "a second error box appeared while the relay was away");
        QTest::qWait(100);
    }

    unblockPort51();
    QProcess *relay = startRelay({}, &problem);
    QVERIFY2(relay, qPrintable(problem));
    RelayObserver observer;
    QVERIFY2(observer.open(), "cannot connect to sketchpad-relay on port 51");
    const QByteArray row = rowOfRecords(50, 4);
    RoomPainter painter;
    QVERIFY2(painter.open(), "cannot connect to sketchpad-relay on port 51");
    QVERIFY2(painter.draw(row, kFloodTimeoutMs, &problem), qPrintable(problem));
    QVERIFY2(observer.waitForCount(int(row.size() / kRecordSize), kFloodTimeoutMs), "the observer missed the row");
    // The relay keeps the room's picture: the early window shows it once it has joined.
    QImage shot = waitForScreen(
        [&](const QImage &image) { return difference(padOf(image, formA), pictureOf(row)).isEmpty(); },
        kSettleTimeoutMs);
    QString issue = difference(padOf(shot, formA), pictureOf(row));
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("the early window A did not join: ") + issue));

    QProcess *late = nullptr;
    const TopLevel formB = startCopy(QString(), kColumns[1], &late, &problem);
    QVERIFY2(formB.id, qPrintable(problem));
    // Each window draws a stroke of its own; both go round the relay to both.
    QVERIFY2(drawStroke(formA, {QPoint(40, 100), QPoint(100, 110), QPoint(160, 120)}, observer, 1, &problem),
             qPrintable(QStringLiteral("window A: ") + problem));
    QVERIFY2(drawStroke(formB, {QPoint(60, 180), QPoint(150, 170), QPoint(280, 160)}, observer, 1, &problem),
             qPrintable(QStringLiteral("window B: ") + problem));
    const QImage expected = pictureOf(recordsOf(observer.records));
    const QList<QImage> pads = settledPads({formA, formB}, expected);
    QCOMPARE(pads.size(), 2);
    issue = difference(pads[1], expected);
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("window B, started after the relay: ") + issue));
    issue = difference(pads[0], pads[1]);
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("window A differs from window B: ") + issue));
    QVERIFY2(x().viewable(boxTitle).isEmpty(), "an error box appeared");

    for (const auto &[program, form] : QList<std::pair<QProcess *, TopLevel>>{{early, formA}, {late, formB}})
        QVERIFY2(closeAndWait(program, form, &problem), qPrintable(problem));
    relay->terminate();
    QVERIFY2(relay->waitForFinished(kExitTimeoutMs), "sketchpad-relay did not end on SIGTERM");
}

// ---- 10. a failure at start-up --------------------------------------------------------------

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
        QVERIFY2(x().viewable(QStringLiteral("Form1"), pid).isEmpty(),
                 "the main window is mapped while the start-up error box is open");
        QCOMPARE(x().viewable(boxTitle, pid).size(), 1);
        QTest::qWait(100);
    }

    QVERIFY2(waitUntil([&] { return x().focus() == box.id; }, kWindowTimeoutMs),
             "the error box has no keyboard focus");
    QVERIFY(x().xdotool({QStringLiteral("key"), QStringLiteral("Return")}, &problem));
    const TopLevel form = waitForWindow(QStringLiteral("Form1"), pid);
    QVERIFY2(form.id, "the main window did not show after the error box was dismissed");
    QCOMPARE(form.geometry, kFormGeometry);
    QVERIFY2(x().viewable(boxTitle, pid).isEmpty(), "the error box stayed open");
    watch.restart();
    while (watch.elapsed() < kQuietMs) {
        QVERIFY2(x().viewable(boxTitle, pid).isEmpty(), "a second error box appeared");
        QTest::qWait(100);
    }
    QVERIFY2(closeAndWait(program, form, &problem), qPrintable(problem));
}

// ---- 11. a cleared room --------------------------------------------------------------------

// A room cleared under its windows: a window that sees the clear empties its pad, as a
// window that has just opened shows it, and draws what comes after; a window that was
// away while the room was cleared and drawn again comes back to exactly the room's
// picture, its old dots gone. The relay runs in this test, so that the test clears its
// room itself; it publishes what is drawn as the room, since this thread is its event loop.
void SketchpadEndToEnd::clearedRoom()
{
    const QString boxTitle = QStringLiteral("sketchpad");
    QString problem;
    RoomMemory memory;
    auto relay = std::make_unique<TServerSocket>();
    relay->room().setHistory(&memory);
    relay->setActive(true);
    const auto draw = [&](const QByteArray &records) {
        relay->room().publish(records.constData(), std::size_t(records.size()));
    };
    QProcess *first = nullptr;
    QProcess *second = nullptr;
    const TopLevel formA = startCopy(QString(), kColumns[0], &first, &problem);
    QVERIFY2(formA.id, qPrintable(problem));
    const TopLevel formB = startCopy(QString(), kColumns[1], &second, &problem);
    QVERIFY2(formB.id, qPrintable(problem));
    QVERIFY2(waitUntil([&] { return relay->ActiveConnections() == 2; }, kWindowTimeoutMs),
             "the windows did not join the room");

    const QByteArray before = rowOfRecords(50, 4);
    draw(before);
    QList<QImage> pads = settledPads({formA, formB}, pictureOf(before));
    QCOMPARE(pads.size(), 2);
    for (const QImage &pad : pads)
        QVERIFY2(difference(pad, pictureOf(before)).isEmpty(), qPrintable(difference(pad, pictureOf(before))));

    // Cleared under both windows: as empty as when they opened.
    relay->room().clear();
    QRgb background = 0;
    for (const TopLevel &form : {formA, formB}) {
        const QImage shot = waitForScreen([&](const QImage &image) { return showsOnlyBackground(image, form, &background); },
                                          kDrawTimeoutMs);
        QVERIFY2(showsOnlyBackground(shot, form, &background),
                 qPrintable(QStringLiteral("the window at %1 did not empty its pad").arg(form.geometry.left())));
    }
    const QByteArray afterClear = rowOfRecords(150, 6);
    draw(afterClear);
    pads = settledPads({formA, formB}, pictureOf(afterClear));
    QCOMPARE(pads.size(), 2);
    for (const QImage &pad : pads)
        QVERIFY2(difference(pad, pictureOf(afterClear)).isEmpty(),
                 qPrintable(QStringLiteral("after the clear: ") + difference(pad, pictureOf(afterClear))));

    // The relay goes away, and the room is cleared and drawn again while the windows
    // are cut off: they come back to it on their own.
    relay.reset();
    QTest::qWait(kQuietMs);
    relay = std::make_unique<TServerSocket>();
    relay->room().setHistory(&memory);
    relay->room().clear();
    const QByteArray whileAway = rowOfRecords(100, 3);
    draw(whileAway);
    relay->setActive(true);
    const QImage roomPicture = pictureOf(before + afterClear + encodeClear() + whileAway);
    QCOMPARE(roomPicture, pictureOf(whileAway));
    // Until its rejoin, drawn at random up to seconds away, a window still shows the
    // picture it had: wait for the room's, not for a picture that stays.
    const QImage shot = waitForScreen(
        [&](const QImage &image) {
            return difference(padOf(image, formA), roomPicture).isEmpty() &&
                   difference(padOf(image, formB), roomPicture).isEmpty();
        },
        kSettleTimeoutMs);
    for (const TopLevel &form : {formA, formB})
        QVERIFY2(difference(padOf(shot, form), roomPicture).isEmpty(),
                 qPrintable(QStringLiteral("back after a clear it missed: ") + difference(padOf(shot, form), roomPicture)));
    QVERIFY2(x().viewable(boxTitle).isEmpty(), "an error box appeared");

    for (const auto &[program, form] : QList<std::pair<QProcess *, TopLevel>>{{first, formA}, {second, formB}})
        QVERIFY2(closeAndWait(program, form, &problem), qPrintable(problem));
}

// ---- 12. rooms by the address a window dials -----------------------------------------

// One sketchpad-relay on every address, port 51, with a room at 127.0.0.2: the window
// that typed 127.0.0.2 draws in that room, the one that pressed Enter in the default
// room, and neither shows a dot of the other's room.
void SketchpadEndToEnd::windowsDrawInTheRoomTheirAddressNames()
{
    QString problem;
    QProcess *relay = startRelay({QStringLiteral("--room-at"), QStringLiteral("127.0.0.2=attic")}, &problem,
                                 QStringLiteral("0.0.0.0"));
    QVERIFY2(relay, qPrintable(problem));
    QProcess *inAttic = nullptr;
    const TopLevel formA = startCopy(QStringLiteral("127.0.0.2"), kColumns[0], &inAttic, &problem);
    QVERIFY2(formA.id, qPrintable(problem));
    QProcess *inDefault = nullptr;
    const TopLevel formB = startCopy(QString(), kColumns[1], &inDefault, &problem);
    QVERIFY2(formB.id, qPrintable(problem));

    // The rooms remember: a window that joined after its room's row still gets it.
    const QByteArray atticRow = rowOfRecords(60, 4);
    const QByteArray defaultRow = rowOfRecords(140, 6);
    RoomPainter atticPainter;
    QVERIFY2(atticPainter.open(0x7f000002), "cannot connect to sketchpad-relay at 127.0.0.2");
    QVERIFY2(atticPainter.draw(atticRow, kFloodTimeoutMs, &problem), qPrintable(problem));
    RoomPainter defaultPainter;
    QVERIFY2(defaultPainter.open(), "cannot connect to sketchpad-relay at 127.0.0.1");
    QVERIFY2(defaultPainter.draw(defaultRow, kFloodTimeoutMs, &problem), qPrintable(problem));
    QCOMPARE(atticPainter.echo(), atticRow);

    const QList<QImage> padsA = settledPads({formA}, pictureOf(atticRow));
    const QList<QImage> padsB = settledPads({formB}, pictureOf(defaultRow));
    QCOMPARE(padsA.size(), 1);
    QCOMPARE(padsB.size(), 1);
    QString issue = difference(padsA[0], pictureOf(atticRow));
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("the window at 127.0.0.2: ") + issue));
    issue = difference(padsB[0], pictureOf(defaultRow));
    QVERIFY2(issue.isEmpty(), qPrintable(QStringLiteral("the window at 127.0.0.1: ") + issue));

    QVERIFY2(closeAndWait(inAttic, formA, &problem), qPrintable(problem));
    QVERIFY2(closeAndWait(inDefault, formB, &problem), qPrintable(problem));
    relay->terminate();
    QVERIFY2(relay->waitForFinished(kExitTimeoutMs), "sketchpad-relay did not end on SIGTERM");
    QCOMPARE(relay->exitCode(), 0);
}

QTEST_GUILESS_MAIN(SketchpadEndToEnd)

#include "tst_sketchpad_e2e.moc"
