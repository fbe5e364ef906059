/*
 * Keeps the relay's rooms and decides when a named one is made and when it goes. enter() finds or
 * builds a room and hands out a Place pointing into its entry. Member changes mark when a room
 * became empty; one single-shot timer waits for the oldest such mark, and sweep() drops the rooms
 * whose grace is over and sets the timer again. The default room lives outside the map, so neither
 * the limit nor the sweep touches it.
 */
#include "app/roomregistry.h"

#include "net/roomname.h"
#include "store/roomfile.h"
#include "store/roomfileerror.h"

#include <QDir>

#include <algorithm>

#include <malloc.h>

// What belongs to one room. Members are destroyed in reverse order, so the room goes first, then
// its file, then the memory. Entries are held by pointer, so their addresses stay the same while
// the map changes.
struct RoomRegistry::Entry
{
    // Declared first, gone last: the file and the room both write into it.
    RoomMemory memory;
    std::unique_ptr<RoomFile> file;
    Room room;
    // Since when nobody has been in it; unset while someone is.
    std::optional<Clock::time_point> emptySince;
};

RoomRegistry::RoomRegistry(Settings settings, Log log, QObject *parent)
    : RoomDirectory(parent)
    , m_settings(std::move(settings))
    , m_log(std::move(log))
    , m_default(std::make_unique<Entry>())
{
    setUp(*m_default, m_settings.history);
    m_default->room.setSendThreads(m_settings.sendThreads);
    m_sweeper.setSingleShot(true);
    connect(&m_sweeper, &QTimer::timeout, this, &RoomRegistry::sweep);
}

RoomRegistry::~RoomRegistry()
{
    close();
}

Room &RoomRegistry::defaultRoom()
{
    return m_default->room;
}

RoomMemory &RoomRegistry::defaultMemory()
{
    return m_default->memory;
}

// The signals are connected before open(), so that what it reports is logged. The memory learns of
// the file after open() succeeds; if it throws, no pointer to the destroyed file remains.
RoomFile &RoomRegistry::openDefaultFile(const QString &path)
{
    auto file = std::make_unique<RoomFile>(path, m_settings.sync, m_default->memory.history());
    connect(file.get(), &RoomFile::notice, this, m_log);
    connect(file.get(), &RoomFile::failed, this, m_log);
    file->open();
    m_default->memory.keepIn(file.get());
    m_default->file = std::move(file);
    return *m_default->file;
}

RoomFile *RoomRegistry::defaultFile() const
{
    return m_default->file.get();
}

// The function is also remembered, for enter() to give to rooms made later.
void RoomRegistry::setInputPoll(std::function<void()> poll)
{
    m_inputPoll = std::move(poll);
    m_default->room.setInputPoll(m_inputPoll);
    for (auto &[name, entry] : m_rooms)
        entry->room.setInputPoll(m_inputPoll);
}

void RoomRegistry::setUp(Entry &entry, bool history)
{
    if (history)
        entry.room.setHistory(&entry.memory);
}

// The Place holds plain pointers into the entry, and syncFile holds one to its file, so it must
// not be used after the room is dropped.
RoomDirectory::Place RoomRegistry::placeOf(Entry &entry) const
{
    Place place{&entry.room, m_settings.history ? &entry.memory : nullptr, QString(), {}};
    if (RoomFile *file = entry.file.get()) {
        place.file = file->path();
        place.syncFile = [file] { file->sync(); };
    }
    return place;
}

// Tells whether the limit allows the name, without checking its spelling or counting a refusal.
// The default room and live rooms pass even when the relay is full: with a limit of 1000 and 1000
// live, only a new name is refused.
bool RoomRegistry::admits(const QByteArray &name, QString *reason) const
{
    if (roomname::isDefault(name) || m_rooms.count(name) > 0 || liveRooms() < m_settings.maxRooms)
        return true;
    *reason = QStringLiteral("this relay has %1 rooms open already, its most (--max-rooms): try again later")
                  .arg(m_settings.maxRooms);
    return false;
}

RoomDirectory::Place RoomRegistry::enter(const QByteArray &name, QString *reason)
{
    if (roomname::isDefault(name))
        return placeOf(*m_default);
    if (const auto found = m_rooms.find(name); found != m_rooms.end())
        return placeOf(*found->second);
    if (!roomname::isValid(name)) {
        *reason = QStringLiteral("a room's name is 1 to %1 of a-z, 0-9, - and _").arg(roomname::kMaxSize);
        return {};
    }
    if (!admits(name, reason)) {
        ++m_refusals.full;
        return {};
    }
    // The entry stays local until its file is open, so a failure discards it and leaves the map as
    // it was.
    auto entry = std::make_unique<Entry>();
    setUp(*entry, m_settings.history);
    if (m_settings.folder && !openFile(name, *entry, reason)) {
        ++m_refusals.unreadable;
        return {};
    }
    entry->room.setInputPoll(m_inputPoll);
    // A new room counts as empty from the start; otherwise one that nobody then joins would never
    // be swept.
    entry->emptySince = m_now();
    Entry &made = *m_rooms.emplace(name, std::move(entry)).first->second;
    if (m_sharing.attach)
        m_sharing.attach(name, made.room, made.memory);
    watchMembers(name, made);
    scheduleSweep();
    return placeOf(made);
}

Room *RoomRegistry::find(const QByteArray &name)
{
    if (roomname::isDefault(name))
        return &m_default->room;
    const auto found = m_rooms.find(name);
    return found == m_rooms.end() ? nullptr : &found->second->room;
}

// The log gets the cause of a failure, while reason, meant for the participant, says just that the
// file cannot be read.
bool RoomRegistry::openFile(const QByteArray &name, Entry &entry, QString *reason)
{
    const QString path = QDir(*m_settings.folder).filePath(QString::fromLatin1(name) + QLatin1String(kFileSuffix));
    auto file = std::make_unique<RoomFile>(path, m_settings.sync, entry.memory.history());
    const QString room = QString::fromLatin1(name);
    connect(file.get(), &RoomFile::notice, this, [this, room](const QString &line) {
        m_log(QStringLiteral("room %1: %2").arg(room, line));
    });
    connect(file.get(), &RoomFile::failed, this, [this, room](const QString &line) {
        m_log(QStringLiteral("room %1: %2").arg(room, line));
    });
    try {
        file->open();
    } catch (const RoomFileError &failure) {
        m_log(QStringLiteral("refused room %1: %2").arg(room, QString::fromUtf8(failure.what())));
        *reason = QStringLiteral("room %1 cannot be opened: its file cannot be read").arg(room);
        return false;
    }
    entry.memory.keepIn(file.get());
    entry.file = std::move(file);
    return true;
}

void RoomRegistry::watchMembers(const QByteArray &name, Entry &entry)
{
    // The lambda holds the name and not the entry, so a signal that comes after the room has left
    // the map finds nothing and does no harm.
    connect(&entry.room, &Room::membersChanged, this, [this, name] { membersChanged(name); });
}

void RoomRegistry::membersChanged(const QByteArray &name)
{
    const auto found = m_rooms.find(name);
    if (found == m_rooms.end())
        return;
    Entry &entry = *found->second;
    if (entry.room.memberCount() > 0) {
        // The mark is cleared when somebody is in, so grace starts anew at the next emptying. A
        // mark already set is kept: a further signal from an empty room does not prolong its stay.
        entry.emptySince.reset();
    } else if (!entry.emptySince) {
        entry.emptySince = m_now();
        scheduleSweep();
    }
}

void RoomRegistry::sweep()
{
    const Clock::time_point now = m_now();
    // Names are collected first because drop() erases from the map, which would break the loop
    // over it.
    std::vector<QByteArray> due;
    for (const auto &[name, entry] : m_rooms) {
        if (entry->emptySince && now - *entry->emptySince >= kGrace)
            due.push_back(name);
    }
    for (const QByteArray &name : due)
        drop(name);
    // The allocator keeps what the rooms freed for the next allocation, some kilobytes a
    // room; rooms that went at once, after a class or an event, leave it resident for
    // good. Handing it back costs one walk over the free lists, once per sweep that
    // dropped rooms.
    if (!due.empty())
        ::malloc_trim(0);
    scheduleSweep();
}

// Sets the timer for the room empty longest, or stops it when no room is waiting. With rooms
// emptied at 0 s and 5 s and the clock at 10 s, it waits 50 s and a millisecond; the sweep then
// sets it for the second.
void RoomRegistry::scheduleSweep()
{
    std::optional<Clock::time_point> next;
    for (const auto &[name, entry] : m_rooms) {
        if (entry->emptySince && (!next || *entry->emptySince < *next))
            next = *entry->emptySince;
    }
    if (!next) {
        m_sweeper.stop();
        return;
    }
    // A room already overdue would give a negative wait, which is raised to zero.
    const auto wait = std::max(Clock::duration::zero(), *next + kGrace - m_now());
    // A little late rather than early, so that one pass takes every room then due.
    m_sweeper.start(std::chrono::ceil<std::chrono::milliseconds>(wait) + std::chrono::milliseconds(1));
}

// Listeners and detach are told while the room is still in the map and whole. The entry is then
// taken out, its file closed, and the room destroyed on return.
void RoomRegistry::drop(const QByteArray &name)
{
    emit dropping(name);
    const auto found = m_rooms.find(name);
    if (found == m_rooms.end())
        return;
    if (m_sharing.detach)
        m_sharing.detach(name);
    std::unique_ptr<Entry> entry = std::move(found->second);
    m_rooms.erase(found);
    if (entry->file)
        entry->file->close();
}

std::vector<RoomRegistry::Figures> RoomRegistry::figures() const
{
    std::vector<Figures> all;
    all.reserve(m_rooms.size() + 1);
    all.push_back({roomname::kDefault, m_default->room.memberCount(), m_default->room.counters()});
    for (const auto &[name, entry] : m_rooms)
        all.push_back({name, entry->room.memberCount(), entry->room.counters()});
    return all;
}

// The destructor calls this too, so after an explicit call the files are asked to close a second
// time.
void RoomRegistry::close()
{
    for (auto &[name, entry] : m_rooms) {
        if (entry->file)
            entry->file->close();
    }
    if (m_default->file)
        m_default->file->close();
}
