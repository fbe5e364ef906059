#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

// Keeps a flood of identical log lines from flooding the log: a line is written at
// once, the same line again within kRepeatWindow of that is only counted, and when
// the window has passed the count is written once, as "<line> (repeated N times)".
class LogThrottle : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRepeatWindow{1000};

    using Writer = std::function<void(const QString &line)>;
    explicit LogThrottle(Writer writer, QObject *parent = nullptr);
    // Writes the counts still open.
    ~LogThrottle() override;

    void write(const QString &line);
    // Writes the counts still open now, without waiting for their windows to pass.
    void flush();

private:
    struct Window
    {
        qint64 openedMs;
        qint64 repeats;
    };

    void closeWindows(qint64 olderThanMs);
    void writeCount(const QString &line, qint64 repeats);

    Writer m_writer;
    QHash<QString, Window> m_windows;
    QElapsedTimer m_clock;
    QTimer m_timer;
};
