#pragma once

#include "net/room.h"
#include "net/roomdirectory.h"
#include "store/roommemory.h"
#include "store/syncpolicy.h"

#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class RoomFile;

// The relay's rooms, the one place they live: the default room, always live, and the
// named rooms, each made by its first participant with a Room of its own (its order,
// log, flow control and counters), its own history and, given a folder (--rooms), its
// own room file NAME.room there: the same file, lock and guarantees as --room, which
// keeps the default room. One room's crowd costs another nothing but the event loop's
// turns it takes.
//
// A named room nobody is in leaves memory kGrace after its last member went, its file
// closed and kept: an idle room costs its file only, and a page reloaded finds its
// room as it was. At most maxRooms named rooms are live at once; a participant for one
// more is refused with a one-line reason, and nothing live is touched. A room whose file
// cannot be opened (damaged, not a room, held by another relay) is refused with one log
// line; the other rooms go on. Looking a live room up costs a map lookup; making one
// reads its file, on the event loop's thread. Grace is judged by the clock given, so
// that it is tested as a table of events; a timer runs only while a room waits to go.
class RoomRegistry : public RoomDirectory
{
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;
    using Log = std::function<void(const QString &line)>;

    // Long enough for a page reloaded, or a class back from a break, to find the room
    // still in memory; short enough that rooms passed through do not pile up.
    static constexpr Clock::duration kGrace = std::chrono::seconds(60);
    static constexpr int kDefaultMaxRooms = 1000;
    // A room file's name in the folder: the room's name and this.
    static constexpr char kFileSuffix[] = ".room";

    struct Settings
    {
        // Without it a newcomer gets only the records that follow, in every room.
        bool history = true;
        // Where named rooms keep their files; unset, they are kept in memory only.
        std::optional<QString> folder;
        SyncPolicy sync;
        // The default room's send threads; named rooms send on the room's thread, so
        // that a thousand rooms do not each start threads.
        unsigned sendThreads = 1;
        int maxRooms = kDefaultMaxRooms;
    };
    // How named rooms are shared with other relays (a cluster): attach is called as a
    // room is made, before anyone is in it, its history set; detach as it leaves memory,
    // before it goes. Unset, named rooms are this relay's alone.
    struct Sharing
    {
        std::function<void(const QByteArray &name, Room &room, RoomMemory &memory)> attach;
        std::function<void(const QByteArray &name)> detach;
    };

    // Participants refused a room since the start, by reason.
    struct Refusals
    {
        quint64 full = 0;       // maxRooms named rooms live already
        quint64 unreadable = 0; // its file cannot be opened
    };

    // One live room, as /metrics shows it.
    struct Figures
    {
        QByteArray name;
        std::size_t members = 0;
        RoomCounters counters;
    };

    RoomRegistry(Settings settings, Log log, QObject *parent = nullptr);
    ~RoomRegistry() override;

    Room &defaultRoom();
    RoomMemory &defaultMemory();
    // Opens the default room's file (--room), loading it into the default room's memory.
    // Throws RoomFileError.
    RoomFile &openDefaultFile(const QString &path);
    // nullptr without --room.
    RoomFile *defaultFile() const;

    void setSharing(Sharing sharing) { m_sharing = std::move(sharing); }
    // What a long delivery pass of any room calls to take the input ready meanwhile.
    void setInputPoll(std::function<void()> poll);
    // Where grace is read; the steady clock unless a test drives it.
    void setClock(std::function<Clock::time_point()> now) { m_now = std::move(now); }

    bool admits(const QByteArray &name, QString *reason) const override;
    Place enter(const QByteArray &name, QString *reason) override;
    // The live room of that name, or nullptr; makes nothing.
    Room *find(const QByteArray &name);

    // Drops the named rooms that have been empty for kGrace. The registry's own timer
    // calls it when one is due; a test that drives the clock calls it itself.
    void sweep();
    // Named rooms in memory now.
    int liveRooms() const { return int(m_rooms.size()); }
    const Refusals &refusals() const { return m_refusals; }
    // Every live room, the default's first.
    std::vector<Figures> figures() const;
    // Closes every room file, so that every record taken reaches it; the rooms stay.
    void close();

private:
    struct Entry;

    static void setUp(Entry &entry, bool history);
    Place placeOf(Entry &entry) const;
    // Opens the room's file in the folder; false, said in the log, when it cannot.
    bool openFile(const QByteArray &name, Entry &entry, QString *reason);
    void watchMembers(const QByteArray &name, Entry &entry);
    void membersChanged(const QByteArray &name);
    void scheduleSweep();
    void drop(const QByteArray &name);

    const Settings m_settings;
    const Log m_log;
    std::unique_ptr<Entry> m_default;
    std::map<QByteArray, std::unique_ptr<Entry>> m_rooms;
    std::function<void()> m_inputPoll;
    std::function<Clock::time_point()> m_now = [] { return Clock::now(); };
    QTimer m_sweeper;
    Refusals m_refusals;
    Sharing m_sharing;
};
