/*
 * Writes a new line at once and opens a window for it; while that window is open, repeats raise
 * its count. One single-shot timer serves all windows: closeWindows ends the due ones and sets it
 * for the oldest left.
 */
#include "app/logthrottle.h"

#include <limits>

LogThrottle::LogThrottle(Writer writer, QObject *parent)
    : QObject(parent)
    , m_writer(std::move(writer))
{
    m_clock.start();
    m_timer.setSingleShot(true);
    // A window opened at 500 ms is closed once the clock shows 1500 or more.
    connect(&m_timer, &QTimer::timeout, this, [this] { closeWindows(m_clock.elapsed() - kRepeatWindow.count()); });
}

LogThrottle::~LogThrottle()
{
    flush();
}

void LogThrottle::write(const QString &line)
{
    const auto open = m_windows.find(line);
    if (open != m_windows.end()) {
        ++open->repeats;
        return;
    }
    m_writer(line);
    m_windows.insert(line, {m_clock.elapsed(), 0});
    // A running timer is already set for an older window, which is due sooner.
    if (!m_timer.isActive())
        m_timer.start(kRepeatWindow);
}

void LogThrottle::flush()
{
    closeWindows(std::numeric_limits<qint64>::max());
}

void LogThrottle::closeWindows(qint64 olderThanMs)
{
    qint64 nextDue = -1;
    for (auto window = m_windows.begin(); window != m_windows.end();) {
        if (window->openedMs <= olderThanMs) {
            writeCount(window.key(), window->repeats);
            window = m_windows.erase(window);
            continue;
        }
        if (nextDue < 0 || window->openedMs < nextDue)
            nextDue = window->openedMs;
        ++window;
    }
    // With the oldest window left opened at 900 and the clock at 1500, the timer gets 400 ms; an
    // overdue window gets 0 instead of a negative wait.
    if (nextDue < 0)
        m_timer.stop();
    else
        m_timer.start(std::max<qint64>(0, nextDue + kRepeatWindow.count() - m_clock.elapsed()));
}

void LogThrottle::writeCount(const QString &line, qint64 repeats)
{
    if (repeats > 0)
        m_writer(QStringLiteral("%1 (repeated %2 times)").arg(line).arg(repeats));
}
