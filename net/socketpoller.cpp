#include "net/socketpoller.h"

#include "net/roombatches.h"
#include "net/socketerror.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <unistd.h>

namespace {

constexpr quint32 kReading = EPOLLIN | EPOLLRDHUP;
// Notifications taken at a time; more that are ready are reported again.
constexpr int kEventBatch = 64;

quint32 interestIn(bool readable, bool writable)
{
    return (readable ? kReading : 0u) | (writable ? quint32(EPOLLOUT) : 0u);
}

quint64 keyOf(int fd, quint32 generation)
{
    return (quint64(generation) << 32) | quint32(fd);
}

} // namespace

SocketPoller::SocketPoller(QObject *parent)
    : QObject(parent)
    , m_epollFd(::epoll_create1(EPOLL_CLOEXEC))
{
    if (m_epollFd < 0)
        throw ESocketError::cannotCreate();
    m_notifier = new QSocketNotifier(m_epollFd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SocketPoller::dispatch);
}

SocketPoller::~SocketPoller()
{
    delete m_notifier;
    ::close(m_epollFd);
}

std::shared_ptr<SocketPoller> SocketPoller::forThisThread()
{
    static thread_local std::weak_ptr<SocketPoller> current;
    std::shared_ptr<SocketPoller> poller = current.lock();
    if (!poller) {
        poller = std::make_shared<SocketPoller>();
        current = poller;
    }
    return poller;
}

void SocketPoller::watch(int fd, Handler *handler, bool readable, bool writable)
{
    if (fd < 0)
        return;
    if (std::size_t(fd) >= m_entries.size())
        m_entries.resize(std::size_t(fd) + 1);
    Entry &entry = m_entries[std::size_t(fd)];
    entry.handler = handler;
    const quint32 interest = interestIn(readable, writable);
    if (entry.inSet && entry.events == interest)
        return;
    const quint32 generation = entry.inSet ? entry.generation : entry.generation + 1;
    epoll_event event{};
    event.events = interest;
    event.data.u64 = keyOf(fd, generation);
    if (::epoll_ctl(m_epollFd, entry.inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0)
        throw ESocketError::fromCall(errno, "epoll_ctl");
    entry.events = interest;
    entry.generation = generation;
    entry.inSet = true;
}

void SocketPoller::forget(int fd)
{
    if (fd < 0 || std::size_t(fd) >= m_entries.size() || !m_entries[std::size_t(fd)].inSet)
        return;
    Entry &entry = m_entries[std::size_t(fd)];
    entry = Entry{nullptr, 0, entry.generation, false};
    // It leaves the set whatever this says: a failure only means that the system has
    // already dropped it.
    ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
}

void SocketPoller::dispatch()
{
    ++m_wakeUps;
    pass(false);
}

void SocketPoller::takeInput()
{
    // A room whose delivery a look sets off may look in turn: once is enough, and the
    // stack stays one look deep however many rooms there are.
    if (m_takingInput)
        return;
    m_takingInput = true;
    pass(true);
    m_takingInput = false;
}

void SocketPoller::pass(bool roomInputOnly)
{
    std::array<epoll_event, kEventBatch> events;
    int count = 0;
    do {
        count = ::epoll_wait(m_epollFd, events.data(), kEventBatch, 0);
    } while (count < 0 && errno == EINTR);
    if (count <= 0)
        return;
    const bool shared = roomsContend(events.data(), count);
    // The rooms that used their share in their last turn go after the others, whose
    // records are then delivered before a flood's turn begins.
    std::array<bool, kEventBatch> later{};
    bool anyLater = false;
    for (int i = 0; i < count; ++i) {
        const Entry *entry = entryOf(events[std::size_t(i)]);
        const Room *room = entry ? entry->handler->inputRoom() : nullptr;
        later[std::size_t(i)] = room && room->usedItsShareBefore(m_wakeUps);
        anyLater = anyLater || later[std::size_t(i)];
    }
    serve(events.data(), later.data(), count, false, roomInputOnly, shared);
    // A look in the middle of the work serves only those that wait for it: the others
    // are reported again in the next pass.
    if (anyLater && !roomInputOnly)
        serve(events.data(), later.data(), count, true, roomInputOnly, shared);
}

void SocketPoller::serve(const epoll_event *events, const bool *later, int count, bool which, bool roomInputOnly,
                         bool shared)
{
    RoomBatches batches;
    for (int i = 0; i < count; ++i) {
        if (later[i] != which)
            continue;
        // Looked up now: an earlier handler of this pass may have forgotten it.
        const Entry *entry = entryOf(events[i]);
        if (!entry)
            continue;
        quint32 ready = events[i].events;
        Room *room = entry->handler->inputRoom();
        if (room) {
            batches.open(*room);
            // A room that has used its share of this turn is read and written in the
            // next, the others going first; the set reports the socket again, and a
            // hang-up or an error is handed over as ever.
            if (!room->entersTurn(m_wakeUps, shared) && !(ready & (EPOLLHUP | EPOLLERR)))
                ready &= ~(kReading | EPOLLOUT);
            if (ready == 0)
                continue;
        } else if (roomInputOnly) {
            continue;
        }
        entry->handler->pollEvents(ready);
        // Between two handlers, not inside one: a reader that caught up may have
        // brought its room's writes to a look for the others' input.
        if (room && !roomInputOnly)
            room->lookIfDue();
    }
}

const SocketPoller::Entry *SocketPoller::entryOf(const epoll_event &event) const
{
    const int fd = int(quint32(event.data.u64));
    const quint32 generation = quint32(event.data.u64 >> 32);
    const Entry &entry = m_entries[std::size_t(fd)];
    if (!entry.inSet || entry.generation != generation || !entry.handler)
        return nullptr;
    return &entry;
}

bool SocketPoller::roomsContend(const epoll_event *events, int count)
{
    const Room *first = nullptr;
    for (int i = 0; i < count; ++i) {
        const Entry *entry = entryOf(events[i]);
        const Room *room = entry ? entry->handler->inputRoom() : nullptr;
        if (!room)
            continue;
        if (first && room != first) {
            m_sharedUntil = m_wakeUps + kSharedTurns + 1;
            break;
        }
        first = room;
    }
    return m_wakeUps < m_sharedUntil;
}
