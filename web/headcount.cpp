#include "web/headcount.h"

#include "net/room.h"

HeadCount::HeadCount(Room &room, QObject *parent)
    : QObject(parent)
    , m_room(room)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &HeadCount::tell);
    connect(&m_room, &Room::membersChanged, this, &HeadCount::changed);
}

void HeadCount::changed()
{
    // A change that waits already stands for this one.
    if (m_timer.isActive())
        return;
    const Clock::time_point now = m_now();
    // Never at once, even when due: the room may be in the middle of its own work, and
    // everyone who joins in this pass of the event loop is counted in one telling.
    m_timer.start(std::chrono::ceil<std::chrono::milliseconds>(m_pace.due(now) - now));
}

void HeadCount::tell()
{
    m_pace.told(m_now());
    emit counted(m_room.memberCount());
}
