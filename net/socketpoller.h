#pragma once

#include <QObject>

#include <sys/epoll.h>

#include <memory>
#include <vector>

class QSocketNotifier;
class Room;

// The one poll loop of a thread: an epoll set watched by one QSocketNotifier on the
// thread's event loop, so that a thousand sockets cost the event loop one descriptor,
// and every socket of the thread (the relay's TCP peers and its listener, the web port's
// participants, the window's link) is in it. Each descriptor has a Handler, which its
// events are handed to, one pass at a time, as Redis's event loop does.
//
// Its owner says what each socket is watched for (reading with its peer's close while it
// takes input, writing only while bytes wait); the poller remembers it per descriptor,
// as the kernel's set holds it, so that saying the same again costs no system call and
// nobody else keeps a copy. An event taken for a descriptor that was forgotten since,
// or given to another socket, reaches nobody.
//
// A pass opens a batch on the room of each handler that reads for one (RoomBatches)
// before handing it its events, so that the records read in one pass reach each member
// of every room the pass touched with one write, however many rooms the
// thread's sockets are in. A room's long delivery pass takes the input that is ready
// meanwhile through takeInput(), which hands events only to the handlers that read for a
// room, in whichever room; the others' stay in the set, which reports them again in the
// next pass.
//
// Each pass is a turn of the loop for the rooms its readers read for: a room that has
// used its share of the turn (Room::entersTurn(), net/turnshare.h) gets no input or
// writable events until the next pass, which the set reports them in again, so that the other rooms'
// records go first and one room's flood keeps them waiting one share's work at most.
// In that next pass it goes last: the events of the rooms that used their share in their
// last turn are handed over after everyone else's, whose rooms' batches are closed
// (delivered) first, so that a person's record ready when the pass begins does not wait
// for a flood's turn. Level-triggered, the set reports whatever a pass left again, so a
// room left with its share used in the loop's last busy pass goes on by itself in the
// next, no other event needed.
// takeInput() does not nest: a look of one room's pass that sets off another room's
// delivery, which looks too, finds the input already taken.
// The shares hold while rooms contend: for kSharedTurns passes after one in which the
// sockets of two rooms had events, so that a room alone on the loop goes at the loop's
// own pace.
// Costs one small entry per descriptor number up to the highest one watched.
class SocketPoller : public QObject
{
    Q_OBJECT
public:
    // Whoever owns a watched descriptor.
    class Handler
    {
    public:
        // What epoll said of the descriptor; it may be out of date by the time it is
        // handled (an earlier handler of the pass read the socket, say).
        virtual void pollEvents(quint32 events) = 0;
        // The room its input is published in, if it reads for one: a pass opens a batch
        // on it first, and takeInput() hands it its events too.
        virtual Room *inputRoom() const { return nullptr; }

    protected:
        ~Handler() = default;
    };

    // Passes after two rooms last had events in one during which the rooms' shares hold:
    // under a flood a pass takes a millisecond or less, and a person draws every few
    // tens of milliseconds, so a second of turns keeps them held between the records.
    static constexpr quint64 kSharedTurns = 1024;

    explicit SocketPoller(QObject *parent = nullptr);
    ~SocketPoller() override;

    // The poller of the calling thread, made for its first user and gone with its last.
    static std::shared_ptr<SocketPoller> forThisThread();

    // Watches fd for what is asked; its events go to handler. The first call puts fd in
    // the set; a socket in the set is reported on errors and hang-ups whatever it is
    // watched for. Throws ESocketError when the system refuses.
    void watch(int fd, Handler *handler, bool readable, bool writable);
    // fd leaves the set, if it is in it. Call it before closing fd: the system drops a
    // closed descriptor from the set on its own, and its number, given to the next
    // socket, must not be taken for one already watched.
    void forget(int fd);

    // One pass: the events ready now, each to its handler. The notifier calls it.
    void dispatch();
    // The room's input poll, in the middle of a delivery pass: a pass over the events
    // ready now for the handlers that read for a room. Nothing inside another's.
    void takeInput();

    // Passes dispatched since the poller was made: the number of the turn under way.
    quint64 wakeUps() const { return m_wakeUps; }

private:
    struct Entry
    {
        Handler *handler = nullptr;
        quint32 events = 0;
        // Tells an event for this socket from one for an earlier socket with its number.
        quint32 generation = 0;
        bool inSet = false;
    };
    void pass(bool roomInputOnly);
    // The events of a pass that are later (the rooms that used their share) or not, each
    // room's in a batch closed before serve() returns.
    void serve(const epoll_event *events, const bool *later, int count, bool which, bool roomInputOnly,
               bool shared);
    // The entry an event is for, or nullptr when it was forgotten since.
    const Entry *entryOf(const epoll_event &event) const;
    // Whether the rooms' shares hold in this pass, given its events.
    bool roomsContend(const epoll_event *events, int count);

    int m_epollFd;
    QSocketNotifier *m_notifier;
    // Indexed by descriptor.
    std::vector<Entry> m_entries;
    quint64 m_wakeUps = 0;
    // The first pass in which the shares no longer hold.
    quint64 m_sharedUntil = 0;
    bool m_takingInput = false;
};
