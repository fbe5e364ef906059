#include "web/webparticipant.h"

#include "net/socketio.h"
#include "web/flushqueue.h"

#include <QTimer>

#include <sys/epoll.h>

#include <algorithm>

WebParticipant::WebParticipant(Room &room, UpgradeHandover handover, SocketPoller &poller, FlushQueue &flushes,
                               KeepAlive::Clock::duration pingInterval, QObject *parent)
    : QObject(parent)
    , m_room(room)
    , m_ticket(std::move(handover.ticket))
    , m_link(handover.fd, poller, *this)
    , m_flushes(flushes)
    , m_keepAlive(pingInterval, KeepAlive::Clock::now())
{
    // What waits for a slow reader waits here, where a pong can still pass it.
    tuneParticipantSocket(handover.fd, kParticipantUnsentLimit);
    m_link.send(handover.answer.constData(), std::size_t(handover.answer.size()));
    m_unread.append(handover.early.constData(), std::size_t(handover.early.size()));
    m_room.join(*this);
    tellMembers(m_room.memberCount());
    // Frames that came with the handshake are announced by nothing else, and neither is
    // a link that failed already.
    scheduleRead();
}

WebParticipant::~WebParticipant()
{
    m_flushes.cancel(this);
    m_room.leave(*this);
}

void WebParticipant::pollEvents(quint32 events)
{
    if (m_gone)
        return;
    if (m_link.takeNotification(events))
        bytesWritten();
    if (wantsInput() && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
        readInput();
    else
        settle();
}

void WebParticipant::scheduleRead()
{
    // Never from inside a call of the room's, and once per pass.
    if (m_readQueued)
        return;
    m_readQueued = true;
    QMetaObject::invokeMethod(this, [this] {
        m_readQueued = false;
        readInput();
    }, Qt::QueuedConnection);
}

void WebParticipant::readInput()
{
    if (m_gone)
        return;
    qsizetype allowance = WebSocketReader::kUnbounded;
    if (!m_closing && !takeAllowance(&allowance)) {
        settle();
        return;
    }
    Room::Batch batch(m_room);
    ReadPass pass{allowance};
    while (readStep(pass)) {
    }
    endPass(pass);
    if (m_reader.finished())
        dropUnread();
    settle();
}

bool WebParticipant::takeAllowance(qsizetype *allowance)
{
    if (inputHeld())
        return false;
    // 0: the room holds its senders back (inputHeld() says so from now on), the system's
    // buffer fills, then TCP slows the browser, until resumeInput().
    *allowance = qsizetype(m_room.inputAllowance(*this));
    return *allowance > 0;
}

bool WebParticipant::readStep(ReadPass &pass)
{
    if (pass.allowance == 0) {
        // This pass's share is used; the rest waits for the next one, as a TCP peer's
        // waits for the next notification, which the poller gives for what is still in
        // the system.
        if (!m_unread.empty())
            scheduleRead();
        return false;
    }
    qsizetype used = 0;
    const WebSocketReader::Event event =
        m_reader.next(m_unread.data(), qsizetype(m_unread.size()), &used, pass.allowance);
    m_unread.consume(std::size_t(used));
    switch (event) {
    case WebSocketReader::Event::NeedMore:
        // The start of a frame's header stays; the rest of it comes next.
        return pass.allowance == 0 || receiveMore(pass);
    case WebSocketReader::Event::Data:
        if (!m_closing) {
            pass.allowance -= m_reader.payload().size();
            take(m_reader.payload());
        }
        return true;
    case WebSocketReader::Event::Ping:
        m_outbox.answer(m_reader.payload());
        // One answer stands for a few pings at most: the rest waits for the next pass.
        return ++pass.pings < kPingsPerPass;
    case WebSocketReader::Event::Pong:
        m_keepAlive.pongReceived(KeepAlive::Clock::now());
        return true;
    case WebSocketReader::Event::Close:
        // Its close answers ours, or ours answers its.
        if (!m_closing)
            closeLink(WebSocketReader::kCloseNormal, QByteArray());
        m_link.closeWhenSent();
        return false;
    case WebSocketReader::Event::Failed:
        failed(m_reader.failure());
        return false;
    }
    return false;
}

bool WebParticipant::receiveMore(ReadPass &pass)
{
    if (pass.bytes >= kReadPerPass) {
        // Control frames cost the room nothing but the time to read them: a flood of
        // them waits for the next pass like anyone else's bytes.
        scheduleRead();
        return false;
    }
    // Only what has arrived: an idle browser keeps no buffer.
    const std::size_t n = m_link.receive(m_unread, std::size_t(kReadChunk));
    pass.bytes += qint64(n);
    return n > 0;
}

void WebParticipant::endPass(const ReadPass &pass)
{
    sendQueued();
    if (pass.pings == kPingsPerPass)
        scheduleRead();
}

void WebParticipant::dropUnread()
{
    // Nothing more is read: what still comes is dropped, a pass's worth at a time, until
    // the peer closes.
    m_unread.clear();
    for (qint64 dropped = 0; dropped < kReadPerPass;) {
        const std::size_t n = m_link.receive(m_unread, std::size_t(kReadChunk));
        m_unread.clear();
        if (n == 0)
            break;
        dropped += qint64(n);
    }
}

void WebParticipant::take(const QByteArray &data)
{
    m_framer.take(data.constData(), std::size_t(data.size()),
                  [this](const char *records, std::size_t size) { m_room.publish(records, size, this); });
}

std::size_t WebParticipant::write(const char *data, std::size_t size)
{
    if (m_closing || !m_link.isOpen() || m_link.writeShut())
        return size;
    if (held() >= kInFlight)
        return 0;
    const std::size_t taken = std::min(size, std::size_t(kInFlight - held()));
    m_outbox.addRecords(data, qsizetype(taken));
    // Out at once when the link has sent everything before: the flush comes only once
    // the poll loop's pass is over, and a pass may be a flooded room's turn too.
    sendQueued();
    scheduleFlush();
    return taken;
}

void WebParticipant::scheduleFlush()
{
    if (m_flushQueued)
        return;
    m_flushQueued = true;
    m_flushes.add(this, [this] { flushOutput(); });
}

void WebParticipant::flushOutput()
{
    m_flushQueued = false;
    if (m_closing)
        return;
    sendQueued();
    // What the system took at once leaves room for more, and no notification says so.
    if (m_roomWaiting && held() < kInFlight)
        m_room.writable(*this);
}

void WebParticipant::sendQueued()
{
    // The link holds whole frames only, and at most one message of records: whatever
    // waits here goes behind no more than that.
    if (m_closing || m_link.waiting() > 0)
        return;
    send(m_outbox.take());
}

void WebParticipant::send(const QByteArray &frame)
{
    m_link.send(frame.constData(), std::size_t(frame.size()));
    // A link that failed is closed a moment later, never from inside someone's call.
    if (m_link.writeShut())
        scheduleRead();
}

void WebParticipant::tellMembers(std::size_t members)
{
    if (m_outbox.tellMembers(members))
        scheduleFlush();
}

void WebParticipant::waitWritable(bool on)
{
    m_roomWaiting = on;
}

void WebParticipant::bytesWritten()
{
    sendQueued();
    if (m_roomWaiting && held() < kInFlight)
        m_room.writable(*this);
}

std::size_t WebParticipant::queued() const
{
    return std::size_t(held()) + m_link.unsent();
}

void WebParticipant::resumeInput()
{
    scheduleRead();
}

void WebParticipant::dismiss()
{
    // The room calls this from inside its own work; the link closes a moment later.
    QMetaObject::invokeMethod(this, [this] {
        closeLink(WebSocketReader::kClosePolicyViolation, QByteArrayLiteral("too far behind the room"));
    }, Qt::QueuedConnection);
}

void WebParticipant::keepAlive(KeepAlive::Clock::time_point now)
{
    if (m_closing)
        return;
    switch (m_keepAlive.tick(now)) {
    case KeepAlive::Action::None:
        return;
    case KeepAlive::Action::Ping:
        send(websocketframe::header(websocketframe::kPing, 0));
        return;
    case KeepAlive::Action::Cut:
        closeLink(WebSocketReader::kClosePolicyViolation, QByteArrayLiteral("no answer to a ping"));
        emit closedFor(CutOff::NoPong);
        return;
    }
}

bool WebParticipant::wantsInput() const
{
    return !m_link.ended() && (m_closing || !inputHeld());
}

void WebParticipant::settle()
{
    if (m_gone)
        return;
    if (m_link.isOpen()) {
        if (m_link.writeShut() && (m_link.ended() || !wantsInput())) {
            // What it sent before has been read; nothing can go to it any more.
            m_link.abort();
        } else if (m_link.ended()) {
            // It sends no more: what it was given goes out, then the link closes.
            if (!m_closing) {
                send(m_outbox.takeRecords());
                m_closing = true;
            }
            m_link.closeWhenSent();
            endAfterGrace();
        }
    }
    if (!m_link.isOpen()) {
        disconnected();
        return;
    }
    m_link.watchInput(wantsInput());
}

void WebParticipant::failed(quint16 code)
{
    if (m_closing)
        return;
    closeLink(code, QByteArray());
    emit closedFor(code == WebSocketReader::kCloseUnsupportedData ? CutOff::TextMessage
                   : code == WebSocketReader::kCloseTooBig        ? CutOff::MessageTooBig
                                                                  : CutOff::ProtocolError);
}

void WebParticipant::closeLink(quint16 code, const QByteArray &reason)
{
    if (m_closing)
        return;
    send(m_outbox.takeRecords());
    m_closing = true;
    m_framer.reset();
    m_outbox.clear();
    if (!m_link.isOpen() || m_link.writeShut())
        return;
    send(websocketframe::close(code, reason));
    // Whatever it sends now is read only to find its close, held or not (wantsInput()).
    scheduleRead();
    endAfterGrace();
}

void WebParticipant::endAfterGrace()
{
    if (m_grace)
        return;
    // Made only for a link that is closing: an open one keeps no timer.
    m_grace = new QTimer(this);
    m_grace->setSingleShot(true);
    connect(m_grace, &QTimer::timeout, this, [this] {
        m_link.abort();
        settle();
    });
    m_grace->start(kCloseGraceMs);
}

void WebParticipant::disconnected()
{
    if (m_gone)
        return;
    m_closing = true;
    m_gone = true;
    m_unread.clear();
    m_outbox.clear();
    emit gone(this);
}
