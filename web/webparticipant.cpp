#include "web/webparticipant.h"

#include "net/drawpoint.h"
#include "net/socketio.h"
#include "web/flushqueue.h"

#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

WebParticipant::WebParticipant(Room &room, QTcpSocket *socket, FlushQueue &flushes,
                               KeepAlive::Clock::duration pingInterval, QObject *parent)
    : QObject(parent)
    , m_room(room)
    , m_socket(socket)
    , m_flushes(flushes)
    , m_keepAlive(pingInterval, KeepAlive::Clock::now())
{
    m_socket->setParent(this);
    m_socket->setReadBufferSize(kReadBuffer);
    // A drawing sends and gets a record at a time: none may wait for the last one's
    // acknowledgement.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(m_socket, &QTcpSocket::readyRead, this, &WebParticipant::readInput);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &WebParticipant::bytesWritten);
    connect(m_socket, &QTcpSocket::disconnected, this, &WebParticipant::disconnected);
    m_room.join(*this);
    // Frames that came with the handshake are announced by nothing else; a socket that
    // closed meanwhile is gone at once.
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        QMetaObject::invokeMethod(this, &WebParticipant::disconnected, Qt::QueuedConnection);
    else
        scheduleRead();
}

WebParticipant::~WebParticipant()
{
    m_flushes.cancel(this);
    m_room.leave(*this);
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
    if (m_gone || ((m_inputHeld || m_pongHeld) && !m_closing))
        return;
    qsizetype allowance = WebSocketReader::kUnbounded;
    if (!m_closing) {
        allowance = qsizetype(m_room.inputAllowance(*this));
        if (allowance == 0) {
            // The room holds its senders back: the socket's buffer fills, then TCP slows
            // the browser, until resumeInput().
            m_inputHeld = true;
            return;
        }
    }
    Room::Batch batch(m_room);
    qint64 readThisPass = 0;
    int pings = 0;
    for (;;) {
        if (allowance == 0) {
            // This pass's share is used; the rest waits for the next one, as a TCP peer's
            // waits for the next notification.
            if (!m_unread.empty() || m_socket->bytesAvailable() > 0)
                scheduleRead();
            break;
        }
        qsizetype used = 0;
        const WebSocketReader::Event event =
            m_reader.next(m_unread.data(), qsizetype(m_unread.size()), &used, allowance);
        m_unread.consume(std::size_t(used));
        switch (event) {
        case WebSocketReader::Event::NeedMore: {
            if (allowance == 0)
                continue;
            // The start of a frame's header stays; the rest of it comes next.
            if (readThisPass >= kReadPerPass) {
                // Control frames cost the room nothing but the time to read them: a
                // flood of them waits for the next pass like anyone else's bytes.
                scheduleRead();
                goto done;
            }
            // Only what is there: an idle browser keeps no buffer.
            const qint64 available = std::min(m_socket->bytesAvailable(), kReadChunk);
            if (available <= 0)
                goto done;
            const std::size_t n = m_unread.appendInPlace(std::size_t(available), [this](char *into, std::size_t size) {
                return std::size_t(std::max<qint64>(m_socket->read(into, qint64(size)), 0));
            });
            if (n == 0)
                goto done;
            readThisPass += qint64(n);
            continue;
        }
        case WebSocketReader::Event::Data:
            if (!m_closing) {
                allowance -= m_reader.payload().size();
                take(m_reader.payload());
            }
            continue;
        case WebSocketReader::Event::Ping:
            m_ping = m_reader.payload();
            m_pingWaiting = true;
            answerPing();
            if (++pings == kPingsPerPass) {
                // One answer stands for a few pings at most: the rest waits for the
                // next pass, or, while the answer has not gone, for that.
                if (!m_pingWaiting)
                    scheduleRead();
                goto done;
            }
            continue;
        case WebSocketReader::Event::Pong:
            m_keepAlive.pongReceived(KeepAlive::Clock::now());
            continue;
        case WebSocketReader::Event::Close:
            // Its close answers ours, or ours answers its.
            if (!m_closing)
                closeLink(WebSocketReader::kCloseNormal, QByteArray());
            m_socket->disconnectFromHost();
            goto done;
        case WebSocketReader::Event::Failed:
            failed(m_reader.failure());
            goto done;
        }
    }
done:
    if (m_pingWaiting && !m_closing) {
        // Its pings are answered as fast as it reads, and read no faster: what follows
        // waits in the socket until the last answer has gone.
        m_pongHeld = true;
    }
    if (m_reader.finished()) {
        // Nothing more is read: what still comes is dropped.
        m_unread.clear();
        m_socket->skip(m_socket->bytesAvailable());
    }
}

void WebParticipant::take(const QByteArray &data)
{
    m_framer.take(data.constData(), std::size_t(data.size()),
                  [this](const char *records, std::size_t size) { m_room.publish(records, size, this); });
}

std::size_t WebParticipant::write(const char *data, std::size_t size)
{
    if (m_closing || m_socket->state() != QAbstractSocket::ConnectedState)
        return size;
    const qint64 held = m_socket->bytesToWrite() + m_outgoing.size();
    if (held >= kInFlight)
        return 0;
    const std::size_t taken = std::min(size, std::size_t(kInFlight - held));
    m_outgoing.append(data, qsizetype(taken));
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
    if (m_outgoing.isEmpty() || m_closing)
        return;
    m_socket->write(websocketframe::header(websocketframe::kBinary, quint64(m_outgoing.size())) + m_outgoing);
    m_outgoing.clear();
}

void WebParticipant::answerPing()
{
    // Answered only once everything before has gone, so that pongs pile up nowhere.
    if (!m_pingWaiting || m_closing || m_socket->bytesToWrite() > 0)
        return;
    m_pingWaiting = false;
    m_socket->write(websocketframe::header(websocketframe::kPong, quint64(m_ping.size())) + m_ping);
    m_ping.clear();
}

void WebParticipant::waitWritable(bool on)
{
    m_roomWaiting = on;
}

void WebParticipant::bytesWritten()
{
    if (m_socket->bytesToWrite() == 0) {
        answerPing();
        if (m_pongHeld) {
            m_pongHeld = false;
            scheduleRead();
        }
    }
    if (m_roomWaiting && m_socket->bytesToWrite() + m_outgoing.size() < kInFlight)
        m_room.writable(*this);
}

std::size_t WebParticipant::queued() const
{
    const qintptr fd = m_socket->socketDescriptor();
    return std::size_t(m_socket->bytesToWrite() + m_outgoing.size()) + (fd >= 0 ? unsentBytes(int(fd)) : 0);
}

void WebParticipant::resumeInput()
{
    m_inputHeld = false;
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
        m_socket->write(websocketframe::header(websocketframe::kPing, 0));
        return;
    case KeepAlive::Action::Cut:
        closeLink(WebSocketReader::kClosePolicyViolation, QByteArrayLiteral("no answer to a ping"));
        emit cutOff(CutOff::NoPong);
        return;
    }
}

void WebParticipant::failed(quint16 code)
{
    if (m_closing)
        return;
    closeLink(code, QByteArray());
    switch (code) {
    case WebSocketReader::kCloseUnsupportedData:
        emit cutOff(CutOff::TextMessage);
        break;
    case WebSocketReader::kCloseTooBig:
        emit cutOff(CutOff::MessageTooBig);
        break;
    default:
        emit cutOff(CutOff::ProtocolError);
        break;
    }
}

void WebParticipant::closeLink(quint16 code, const QByteArray &reason)
{
    if (m_closing)
        return;
    flushOutput();
    m_closing = true;
    m_framer.reset();
    m_outgoing.clear();
    m_ping.clear();
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    m_socket->write(websocketframe::close(code, reason));
    // Whatever it sends now is read only to find its close, held or not.
    m_inputHeld = false;
    scheduleRead();
    // A timer of the socket's own, gone with it: a pending single shot would outlive it.
    auto *grace = new QTimer(m_socket);
    grace->setSingleShot(true);
    connect(grace, &QTimer::timeout, m_socket, &QTcpSocket::abort);
    grace->start(kCloseGraceMs);
}

void WebParticipant::disconnected()
{
    if (m_gone)
        return;
    m_closing = true;
    m_gone = true;
    emit gone(this);
}
