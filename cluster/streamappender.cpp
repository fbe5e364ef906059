/*
 * Cuts held bytes into numbered entries and sends them to Redis's append script, several at once.
 * Bytes move from m_held to m_unconfirmed when an entry is cut, and leave when appended() sees its
 * confirmation. m_inFlight counts the entries at the front of m_unconfirmed sent in this round, so
 * setting it to 0 makes them all go again. Nothing goes out before setOpen(true) or during the
 * pause after a refusal.
 */
#include "cluster/streamappender.h"

#include "cluster/clusterlink.h"
#include "cluster/streamentry.h"
#include "cluster/streamscripts.h"
#include "net/room.h"

#include <QPointer>
#include <QRandomGenerator>

#include <hiredis/hiredis.h>

#include <algorithm>

namespace {

// Lower-case hex, the digits isRelayTag() accepts.
QByteArray newTag()
{
    return QByteArray::number(QRandomGenerator::system()->generate64(), 16);
}

} // namespace

static_assert(StreamAppender::kEntryBytes == StreamEntry::kRecordsCap, "a relay's entry is one it would read");

StreamAppender::StreamAppender(ClusterLink &link, const RoomKeys &keys, std::function<void(bool)> confirmed,
                               std::function<void(const QString &)> say)
    : m_link(link)
    , m_keys(keys)
    , m_confirmed(std::move(confirmed))
    , m_say(std::move(say))
    , m_tag(newTag())
    , m_backoff(ClusterLink::kFirstRetry)
{
    m_pause.setSingleShot(true);
    connect(&m_pause, &QTimer::timeout, this, &StreamAppender::appendHeld);
}

void StreamAppender::setOpen(bool open)
{
    m_open = open;
    appendHeld();
}

void StreamAppender::hold(const char *data, std::size_t size)
{
    // Out at once while fewer than kAppendsInFlight wait for Redis; under load the
    // records gather meanwhile and go in fuller entries.
    m_held.append(data, size);
    appendHeld();
}

// Sends nothing itself: setOpen(true) or the next hold() does. Entries already cut into
// m_unconfirmed still go ahead of these records.
void StreamAppender::holdFirst(const QByteArray &records)
{
    m_held.prepend(records.constData(), std::size_t(records.size()));
}

// The new round makes appended() ignore replies still under way, which would otherwise pop entries
// they do not belong to. The entries go again when appendHeld() next runs.
void StreamAppender::restart()
{
    ++m_round;
    m_inFlight = 0;
}

void StreamAppender::takeNewTag()
{
    m_say(QStringLiteral("an entry in the stream carries this relay's tag; going on with a new one"));
    ++m_link.count().skippedEntries;
    m_tag = newTag();
    m_nextSequence = 1;
    // Three unconfirmed entries become 1, 2 and 3, and the next one cut gets 4.
    for (Entry &entry : m_unconfirmed)
        entry.sequence = m_nextSequence++;
    restart();
    appendHeld();
}

void StreamAppender::appendHeld()
{
    if (!m_open || m_pause.isActive())
        return;
    while (m_inFlight < kAppendsInFlight) {
        // Equal means every cut entry is sent, so a new one is cut; otherwise one from before a
        // restart goes again. 150,000 held bytes make entries of 65,536, 65,536 and 18,928.
        if (std::size_t(m_inFlight) == m_unconfirmed.size()) {
            if (m_held.empty())
                return;
            const std::size_t size = std::min(m_held.size(), kEntryBytes);
            m_unconfirmed.push_back({m_nextSequence++, QByteArray(m_held.data(), qsizetype(size))});
            m_unconfirmedBytes += size;
            m_held.consume(size);
        }
        const Entry &entry = m_unconfirmed[std::size_t(m_inFlight)];
        // The first in flight follows entries already in; the others follow the one
        // before them, or do not go in.
        append(entry, m_inFlight == 0 ? 0 : entry.sequence - 1);
        ++m_inFlight;
    }
}

void StreamAppender::append(const Entry &entry, quint64 after)
{
    m_link.writer().send({"EVAL", streamscripts::kAppend, "2", m_keys.stream, m_keys.appended, m_tag,
                          QByteArray::number(entry.sequence), entry.records, QByteArray::number(after)},
                         [self = QPointer<StreamAppender>(this), round = m_round](const redisReply &reply) {
                             if (self)
                                 self->appended(reply, round);
                         });
}

void StreamAppender::appended(const redisReply &reply, quint64 round)
{
    if (round != m_round || m_unconfirmed.empty())
        return;
    if (reply.type == REDIS_REPLY_ERROR) {
        refused(QStringLiteral("the room's records (%1)").arg(QString::fromUtf8(reply.str, qsizetype(reply.len))));
        restart();
        m_pause.start(m_backoff);
        m_backoff = std::min(m_backoff * 2, ClusterLink::kLastRetry);
        return;
    }
    if (reply.type != REDIS_REPLY_INTEGER || reply.integer != 1) {
        // The entry before it is not in: they go again from the first unconfirmed.
        restart();
        appendHeld();
        return;
    }
    if (m_refusing) {
        m_refusing = false;
        m_say(QStringLiteral("Redis at %1 takes the room's records again").arg(m_link.address().server()));
    }
    m_backoff = ClusterLink::kFirstRetry;
    // Taken before the bytes are subtracted, so that m_confirmed can report the change from no
    // capacity to some.
    const bool wasFull = capacity() == 0;
    m_unconfirmedBytes -= std::size_t(m_unconfirmed.front().records.size());
    m_unconfirmed.pop_front();
    --m_inFlight;
    appendHeld();
    // Comes last: RoomStream::confirmed() reads heldBytes() through finished() and may resume the
    // room's input, so the counts must be settled.
    m_confirmed(wasFull && capacity() > 0);
}

std::size_t StreamAppender::capacity() const
{
    const std::size_t held = heldBytes();
    // holdFirst() does not look at the bound, so held may exceed it; the comparison keeps the
    // unsigned difference from wrapping.
    const std::size_t free = held < kHeldBound ? kHeldBound - held : 0;
    // A sliver would let the room read less than a record at a time.
    return free < kReadBudget ? 0 : free;
}

// Also called for a refused picture. A confirmed append clears m_refusing; until then further
// refusals are counted but not said.
void StreamAppender::refused(const QString &what)
{
    ++m_link.count().errorReplies;
    if (m_refusing)
        return;
    m_refusing = true;
    m_say(QStringLiteral("Redis at %1 refused %2; holding the room's records and retrying")
              .arg(m_link.address().server(), what));
}
