#pragma once

// The ground an end-to-end test stands on: a private Xvfb server, the programs a case
// starts on it (the sketchpad program, sketchpad-relay on port 51), the real pointer and
// keyboard, and screenshots. Every program's output goes to a log that a failed case
// prints, together with the path of its last screenshot; every program ends with the
// case. A test class derives from it and calls setUp() in init() and tearDown() in
// cleanup(). Every wait is bounded; the bounds are generous, for a loaded machine.

#include "tests/support/port51.h"
#include "tests/support/xsession.h"

#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

inline constexpr int kWindowTimeoutMs = 20000;
inline constexpr int kDrawTimeoutMs = 10000;
inline constexpr int kExitTimeoutMs = 15000;
// How long windows may take to draw a room's picture they were sent.
inline constexpr int kSettleTimeoutMs = 60000;
// Screenshots that show the same pads for this long: the windows have drawn everything
// they were sent. Longer for a pad that shows no dot at all.
inline constexpr int kSettledMs = 1000;
inline constexpr int kBlankSettledMs = 20000;

// Checks condition every pollMs, running the event loop between, until it holds or
// timeoutMs has passed; true when it held.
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

class E2eHarness
{
public:
    E2eHarness() = default;
    E2eHarness(const E2eHarness &) = delete;
    E2eHarness &operator=(const E2eHarness &) = delete;

    // A temporary folder and a fresh X server, the pointer out of the way.
    bool setUp(QString *problem);
    // Ends every program, and the server; after a failed case, shows their output and
    // keeps the last screenshot.
    void tearDown();

    XSession &x() { return *m_x; }
    // The case's temporary folder, gone after tearDown().
    QString tempPath(const QString &name) const { return m_dir->filePath(name); }

    // Starts a program whose output goes to a log that a failed test shows; tearDown()
    // ends it.
    QProcess *start(const QString &path, const QStringList &arguments, const QProcessEnvironment &environment);
    // The sketchpad program on this server, with extraEnvironment on top.
    QProcess *launch(const QHash<QString, QString> &extraEnvironment = {});
    // sketchpad-relay on listen:51 (127.0.0.1 unless told) with options, once it listens.
    QProcess *startRelay(const QStringList &options, QString *problem,
                         const QString &listen = QStringLiteral("127.0.0.1"));
    // Starts a copy of the program, answers its prompt with typed and Enter, and moves
    // its window to left, at the usual height, out of the way of the others.
    TopLevel startCopy(const QString &typed, int left, QProcess **program, QString *problem);
    // Moves the window form of the program pid to left, at the usual height; returns it
    // where it came to rest, or a window with no id.
    TopLevel placeWindow(TopLevel form, qint64 pid, int left, QString *problem);
    QString logOf(QProcess *program) const;
    // Holds port 51 taken until tearDown() or unblockPort51().
    bool blockPort51(QString *problem);
    void unblockPort51();

    TopLevel waitForWindow(const QString &title, qint64 pid, int timeoutMs = kWindowTimeoutMs);
    bool answerPrompt(qint64 pid, const QString &typed, const QString &key, QString *problem);
    bool pointer(QPoint rootPoint);
    bool button(bool down, int number = 1);
    // Drags through stroke (pad points) one move at a time, each one seen by the observer.
    bool drawStroke(const TopLevel &form, const QList<QPoint> &stroke, RelayObserver &observer, int scale,
                    QString *problem);
    // Closes form as a window manager would and waits for program to end well.
    bool closeAndWait(QProcess *program, const TopLevel &form, QString *problem);
    // The clipboard's image as xclip asks the program for it, once the program offers one.
    QImage clipboardImage(QString *problem);

    // The whole screen; SKETCHPAD_E2E_SHOTS=<folder> keeps every one, to see what the
    // tests saw.
    QImage screen();
    // Takes screenshots until one satisfies condition; returns it, or the last one taken.
    QImage waitForScreen(const std::function<bool(const QImage &)> &condition, int timeoutMs);
    // The pads of forms once they show expected, or once they have stopped changing (then
    // they are left to the caller to judge). A pad with no dot yet may still be waiting
    // for the room's picture, so it counts as settled only after a long while.
    QList<QImage> settledPads(const QList<TopLevel> &forms, const QImage &expected);

private:
    std::unique_ptr<XSession> m_x;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::vector<std::unique_ptr<QProcess>> m_programs;
    std::vector<QString> m_logs;
    int m_blocker = -1;
    QImage m_lastScreen;
    int m_shotCount = 0;
};
