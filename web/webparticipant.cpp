#include "webparticipant.h"

#include "drawpoint.h"
#include "heldsocket.h"

#include <QTimer>
#include <QWebSocket>

#include <algorithm>

WebParticipant::WebParticipant(Room &room, QWebSocket *socket, HeldSocket *carrier, QObject *parent)
    : QObject(parent)
    , m_room(room)
    , m_socket(socket)
    , m_carrier(carrier)
{
    m_socket->setParent(this);
    m_socket->setMaxAllowedIncomingMessageSize(kMaxMessage);
    m_socket->setMaxAllowedIncomingFrameSize(kMaxMessage);
    m_socket->setReadBufferSize(kReadBuffer);
    // A drawing sends and gets a record at a time: none may wait for the last one's
    // acknowledgement.
    m_carrier->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, &WebParticipant::take);
    connect(m_socket, &QWebSocket::textMessageReceived, this, [this] {
        refuse(QWebSocketProtocol::CloseCodeDatatypeNotSupported, QStringLiteral("records are binary"),
               CutOff::TextMessage);
    });
    connect(m_socket, &QWebSocket::bytesWritten, this, &WebParticipant::bytesWritten);
    connect(m_socket, &QWebSocket::disconnected, this, &WebParticipant::disconnected);
    m_room.join(*this);
}

WebParticipant::~WebParticipant()
{
    m_room.leave(*this);
}

void WebParticipant::take(const QByteArray &message)
{
    if (m_closing)
        return;
    m_input.append(message);
    schedulePublish();
}

void WebParticipant::schedulePublish()
{
    // Every message read in one pass reaches the room in one publish, and never from
    // inside a call of the room's.
    if (m_publishQueued)
        return;
    m_publishQueued = true;
    QMetaObject::invokeMethod(this, &WebParticipant::publishInput, Qt::QueuedConnection);
}

void WebParticipant::publishInput()
{
    m_publishQueued = false;
    if (m_closing)
        return;
    for (;;) {
        const qsizetype pending = m_input.size() - m_inputStart;
        const qsizetype whole = pending - pending % qsizetype(kRecordSize);
        if (whole == 0)
            break;
        const std::size_t allowance = m_room.inputAllowance(*this);
        if (allowance == 0) {
            // The room holds its senders back: so does the carrier, until resumeInput().
            m_carrier->hold();
            return;
        }
        const qsizetype records = std::max<qsizetype>(1, qsizetype(allowance / kRecordSize));
        const qsizetype size = std::min(whole, records * qsizetype(kRecordSize));
        m_room.publish(m_input.constData() + m_inputStart, std::size_t(size), this);
        m_inputStart += size;
    }
    m_input.remove(0, m_inputStart);
    m_inputStart = 0;
    m_carrier->release();
}

std::size_t WebParticipant::write(const char *data, std::size_t size)
{
    if (m_closing || m_socket->state() != QAbstractSocket::ConnectedState)
        return size;
    const qint64 queued = m_socket->bytesToWrite();
    if (queued >= kInFlight)
        return 0;
    const std::size_t taken = std::min(size, std::size_t(kInFlight - queued));
    m_socket->sendBinaryMessage(QByteArray(data, qsizetype(taken)));
    return taken;
}

void WebParticipant::waitWritable(bool on)
{
    m_roomWaiting = on;
}

void WebParticipant::bytesWritten()
{
    if (m_roomWaiting && m_socket->bytesToWrite() < kInFlight)
        m_room.writable(*this);
}

void WebParticipant::resumeInput()
{
    schedulePublish();
}

void WebParticipant::dismiss()
{
    // The room calls this from inside its own work; the link closes a moment later.
    QMetaObject::invokeMethod(this, [this] {
        closeLink(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too far behind the room"));
    }, Qt::QueuedConnection);
}

void WebParticipant::refuse(QWebSocketProtocol::CloseCode code, const QString &reason, CutOff cutOff)
{
    if (m_closing)
        return;
    closeLink(code, reason);
    emit this->cutOff(cutOff);
}

void WebParticipant::closeLink(QWebSocketProtocol::CloseCode code, const QString &reason)
{
    if (m_closing)
        return;
    m_closing = true;
    m_input.clear();
    m_inputStart = 0;
    // Whatever it sends now is thrown away unread, and a held carrier would never see
    // the browser's answer to the close.
    m_carrier->release();
    m_socket->close(code, reason);
    QTimer::singleShot(kCloseGraceMs, m_socket, &QWebSocket::abort);
}

void WebParticipant::disconnected()
{
    if (!m_closing && m_socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
        emit cutOff(CutOff::MessageTooBig);
    m_closing = true;
    emit gone(this);
}
