#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

class Room;

// How many are in the room, windows and browsers alike, for the room's browsers to show:
// a change is told at once after a quiet interval, and otherwise once that interval has
// passed since the last telling, so that a crowd that joins or leaves together costs
// each browser one small message per kInterval, whatever its size. One timer per room,
// running only while a change waits.
class HeadCount : public QObject
{
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kInterval = std::chrono::seconds(1);

    // The rule alone, decided from the times it is given, so that it is tested as a
    // table of events.
    class Pace
    {
    public:
        // When a change seen at now is told.
        Clock::time_point due(Clock::time_point now) const
        {
            return m_lastTold && now < *m_lastTold + kInterval ? *m_lastTold + kInterval : now;
        }
        void told(Clock::time_point now) { m_lastTold = now; }

    private:
        std::optional<Clock::time_point> m_lastTold;
    };

    explicit HeadCount(Room &room, QObject *parent = nullptr);

    // Where it reads the time; the steady clock unless a test drives it.
    void setClock(std::function<Clock::time_point()> now) { m_now = std::move(now); }

signals:
    // The room's members, at most once per kInterval.
    void counted(std::size_t members);

private:
    void changed();
    void tell();

    Room &m_room;
    Pace m_pace;
    QTimer m_timer;
    std::function<Clock::time_point()> m_now = [] { return Clock::now(); };
};
