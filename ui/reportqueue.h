#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <utility>

// Decides which failure texts get a box of their own, so that a flood of failures can
// neither bury the window under boxes nor make it run out of anything: a text that
// is already open or waiting is not taken again, at most kMaxOpen boxes are open at
// once, and at most kMaxWaiting distinct texts wait for one of them to close (the
// failures of this program come from a small set of texts, far fewer than that).
// Whoever must wait for the user's answer (start-up goes on only once its failure has
// been read) is told when the box showing its text closes.
class ReportQueue
{
public:
    static constexpr int kMaxOpen = 3;
    static constexpr int kMaxWaiting = 32;

    using Opener = std::function<void(const QString &text)>;
    using Done = std::function<void()>;
    explicit ReportQueue(Opener open);

    // Opens a box for text now, later, or not at all (see above). done, if given, runs
    // once the box showing text has closed, whether this report opened it or an earlier
    // one did; at once when text gets no box at all.
    void report(const QString &text, Done done = {});
    // The box showing text has closed: the text that has waited longest opens, then
    // whoever waited for this box goes on.
    void closed(const QString &text);

    const QStringList &open() const { return m_open; }
    const QStringList &waiting() const { return m_waiting; }

private:
    Opener m_openBox;
    QStringList m_open;
    QStringList m_waiting;
    QList<std::pair<QString, Done>> m_whenClosed;
};
