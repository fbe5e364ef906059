/*
 * Runs real programs on an X session, drives them with synthetic mouse and keyboard input and
 * judges them by screenshots, log files and exit codes. setUp has to succeed first, because
 * starting a program needs the temporary folder and the X session it creates; tearDown ends the
 * processes before it gives up either. Programs go through one start function that pairs each
 * process with a log file, and later steps find windows by process id, so that several copies with
 * equal titles stay apart. Progress is awaited by polling with a time limit.
 */
#include "tests/support/e2eharness.h"

#include "tests/support/windowpixels.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <unistd.h>

bool E2eHarness::setUp(QString *problem)
{
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid()) {
        *problem = QStringLiteral("no temporary folder: %1").arg(m_dir->errorString());
        return false;
    }
    m_x = std::make_unique<XSession>();
    // Keep the pointer out of the way until a test moves it.
    return m_x->start(problem)
        && m_x->xdotool({QStringLiteral("mousemove"), QStringLiteral("1270"), QStringLiteral("1010")}, problem);
}

// Can be called repeatedly: a descriptor already held is kept and problem stays untouched. Without
// the leading :: the call would resolve to this method and recurse.
bool E2eHarness::blockPort51(QString *problem)
{
    if (m_blocker < 0)
        m_blocker = ::blockPort51(problem);
    return m_blocker >= 0;
}

void E2eHarness::unblockPort51()
{
    if (m_blocker >= 0)
        ::close(m_blocker);
    // Marks the descriptor as given up, so that a second call, such as the one in tearDown, cannot
    // close a number the system has since reused.
    m_blocker = -1;
}

// Also copes with a setUp that stopped halfway, since m_x may be null and the program list empty.
void E2eHarness::tearDown()
{
    const bool failed = QTest::currentTestFailed();
    // The picture is the last successful grab, so it can be older than the failure. It goes to the
    // system's temporary folder because m_dir is deleted below.
    if (failed && m_x && !m_lastScreen.isNull()) {
        const QString path = QDir::temp().filePath(
            QStringLiteral("sketchpad-e2e-%1.png").arg(QLatin1String(QTest::currentTestFunction())));
        if (m_lastScreen.save(path))
            qInfo("last screenshot: %s", qPrintable(path));
    }
    // Each process is ended before its log is read, so the log is complete. This has to precede
    // the clearing of both lists, which logOf searches, and the removal of the folder holding the
    // files.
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
    unblockPort51();
    if (m_x)
        m_x->stop();
    m_x.reset();
    m_dir.reset();
    m_lastScreen = QImage();
}

// The harness owns the returned process; the pointer is valid until tearDown. Null means it did
// not start, and then nothing is recorded.
QProcess *E2eHarness::start(const QString &path, const QStringList &arguments, const QProcessEnvironment &environment)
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
    // Both lists grow together and only after a successful start, so index i means the same
    // program in each; logOf relies on that.
    m_logs.push_back(log);
    m_programs.push_back(std::move(program));
    return m_programs.back().get();
}

QProcess *E2eHarness::launch(const QHash<QString, QString> &extraEnvironment)
{
    QProcessEnvironment environment = m_x->environment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir->path());
    // Inserted last, so a caller's value replaces one set above, for instance another
    // QT_QPA_PLATFORM instead of xcb.
    for (auto variable = extraEnvironment.begin(); variable != extraEnvironment.end(); ++variable)
        environment.insert(variable.key(), variable.value());
    return start(QStringLiteral(SKETCHPAD_PATH), {}, environment);
}

// A running process is not yet a usable relay, so this waits until its log names the address and
// port. After a failure the process stays in the list, where tearDown ends it and prints its log.
QProcess *E2eHarness::startRelay(const QStringList &options, QString *problem, const QString &listen)
{
    QProcess *relay = start(QStringLiteral(RELAY_PATH),
                            QStringList{QStringLiteral("--listen"), listen,
                                        QStringLiteral("--port"), QString::number(kPort)}
                                + options,
                            QProcessEnvironment::systemEnvironment());
    if (!relay) {
        *problem = QStringLiteral("sketchpad-relay did not start");
        return nullptr;
    }
    const QString listening = QStringLiteral("listening on %1:%2").arg(listen).arg(kPort);
    // An early exit also ends the wait, which saves the full timeout; the second state check then
    // tells it from success, even if the line was printed before the exit.
    if (!waitUntil([&] { return logOf(relay).contains(listening) || relay->state() == QProcess::NotRunning; },
                   kWindowTimeoutMs)
        || relay->state() == QProcess::NotRunning) {
        *problem = QStringLiteral("sketchpad-relay does not listen: %1").arg(logOf(relay));
        return nullptr;
    }
    return relay;
}

// The program pointer is set before the prompt is answered, so it stays usable when a later step
// fails and an empty TopLevel is returned.
TopLevel E2eHarness::startCopy(const QString &typed, int left, QProcess **program, QString *problem)
{
    *program = launch();
    if (!*program) {
        *problem = QStringLiteral("a program did not start");
        return {};
    }
    const qint64 pid = (*program)->processId();
    if (!answerPrompt(pid, typed, QStringLiteral("Return"), problem))
        return {};
    const TopLevel form = waitForWindow(QStringLiteral("Form1"), pid);
    if (!form.id) {
        *problem = QStringLiteral("a main window 'Form1' did not appear");
        return {};
    }
    return placeWindow(form, pid, left, problem);
}

// Returns the window as listed after the move, not the one passed in, so that positions computed
// from its geometry match the screen.
TopLevel E2eHarness::placeWindow(TopLevel form, qint64 pid, int left, QString *problem)
{
    if (!m_x->xdotool({QStringLiteral("windowmove"), QString::number(form.id), QString::number(left),
                       QString::number(kFormGeometry.top())},
                      problem))
        return {};
    const QPoint place(left, kFormGeometry.top());
    if (!waitUntil(
            [&] {
                // A window missing from the list gives an empty TopLevel here, and the next poll
                // looks again.
                form = m_x->viewable(QStringLiteral("Form1"), pid).value(0);
                return form.geometry.topLeft() == place;
            },
            kWindowTimeoutMs)) {
        *problem = QStringLiteral("a window did not move");
        return {};
    }
    return form;
}

// Ends early when all pads equal expected, or when they have stopped changing for long enough. The
// last pads are returned in either case and after a timeout, in the order of forms, so the caller
// still has to compare them.
QList<QImage> E2eHarness::settledPads(const QList<TopLevel> &forms, const QImage &expected)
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
            // On the first usable screenshot of a non-empty list, before is empty and differs,
            // which starts the timer before elapsed is read. Later a change in one pad restarts it
            // for all.
            if (pads != before) {
                before = pads;
                unchanged.start();
                return false;
            }
            // One pad without red is enough to apply kBlankSettledMs to the whole set.
            const bool drawn = std::all_of(pads.begin(), pads.end(), hasRed);
            return unchanged.elapsed() >= (drawn ? kSettledMs : kBlankSettledMs);
        },
        kSettleTimeoutMs, 200);
    return pads;
}

// Empty for an unknown program or an unreadable file as well as for one that printed nothing.
QString E2eHarness::logOf(QProcess *program) const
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

// Needs exactly one match: two windows with this title and process count as not settled yet. An
// empty TopLevel is returned on timeout.
TopLevel E2eHarness::waitForWindow(const QString &title, qint64 pid, int timeoutMs)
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

bool E2eHarness::answerPrompt(qint64 pid, const QString &typed, const QString &key, QString *problem)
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
    // Empty text skips the typing, so the key alone answers the prompt.
    if (!typed.isEmpty()
        && !m_x->xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), typed}, problem))
        return false;
    return m_x->xdotool({QStringLiteral("key"), key}, problem);
}

QImage E2eHarness::screen()
{
    QString error;
    QImage image = m_x->grab(&error);
    // A failed grab leaves m_lastScreen alone, so tearDown can still save the previous picture.
    if (image.isNull()) {
        qWarning("%s", qPrintable(error));
        return image;
    }
    m_lastScreen = image;
    // SKETCHPAD_E2E_SHOTS=<folder> keeps every screenshot, to see what the tests saw.
    const QString keep = qEnvironmentVariable("SKETCHPAD_E2E_SHOTS");
    // The number is padded to three digits, 7 becoming 007, so that files sort in order of
    // capture. tearDown does not reset the counter.
    if (!keep.isEmpty()) {
        image.save(QDir(keep).filePath(QStringLiteral("%1-%2.png")
                                           .arg(QLatin1String(QTest::currentTestFunction()))
                                           .arg(m_shotCount++, 3, 10, QLatin1Char('0'))));
    }
    return image;
}

// After a timeout this returns the last grab, which may be null or fail the condition, so the
// caller has to check it.
QImage E2eHarness::waitForScreen(const std::function<bool(const QImage &)> &condition, int timeoutMs)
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

bool E2eHarness::pointer(QPoint rootPoint)
{
    QString error;
    const bool ok = m_x->xdotool(
        {QStringLiteral("mousemove"), QString::number(rootPoint.x()), QString::number(rootPoint.y())}, &error);
    if (!ok)
        qWarning("%s", qPrintable(error));
    return ok;
}

bool E2eHarness::button(bool down, int number)
{
    QString error;
    const bool ok = m_x->xdotool(
        {down ? QStringLiteral("mousedown") : QStringLiteral("mouseup"), QString::number(number)}, &error);
    if (!ok)
        qWarning("%s", qPrintable(error));
    return ok;
}

// Asks the window to close instead of killing the process, so the program's own exit path is
// tested. Only a normal exit with code 0 passes.
bool E2eHarness::closeAndWait(QProcess *program, const TopLevel &form, QString *problem)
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

// The stroke must not be empty. Each point has to produce one record before the pointer moves on,
// so that quick moves cannot merge into fewer records.
bool E2eHarness::drawStroke(const TopLevel &form, const QList<QPoint> &stroke, RelayObserver &observer, int scale,
                            QString *problem)
{
    const int before = observer.records.size();
    // The button goes down 10 pixels left of and above the first point, so that reaching that
    // point is itself a move with the button held.
    if (!pointer(rootOf(form, stroke.first() - QPoint(10, 10), scale)) || !button(true))
        return false;
    for (int i = 0; i < stroke.size(); ++i) {
        if (!pointer(rootOf(form, stroke[i], scale)))
            return false;
        // With 4 records before a stroke of 3 points, the loop waits for 5, 6 and then 7.
        if (!observer.waitForCount(before + i + 1, kDrawTimeoutMs)) {
            *problem = QStringLiteral("the relay sent %1 for the stroke %2")
                           .arg(pointsText(observer.records.mid(before)), pointsText(stroke));
            // Releases the button so that it is not still held in later steps.
            button(false);
            return false;
        }
    }
    return button(false);
}

// Starts a new xclip for each attempt, as the image may not be on the clipboard yet. The problem
// text is that of the last attempt.
QImage E2eHarness::clipboardImage(QString *problem)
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
                // Ends a hanging xclip before its QProcess goes out of scope.
                xclip.kill();
                xclip.waitForFinished(5000);
                return false;
            }
            *problem = QString::fromLocal8Bit(xclip.readAllStandardError());
            image = QImage::fromData(xclip.readAllStandardOutput(), "PNG");
            return !image.isNull();
        },
        kDrawTimeoutMs, 200);
    // One fixed pixel format makes the result comparable with other images; a null image stays
    // null.
    return image.convertToFormat(QImage::Format_RGB32);
}
