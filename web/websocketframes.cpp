#include "web/websocketframes.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <algorithm>

namespace {

constexpr quint8 kFin = 0x80;
constexpr quint8 kReserved = 0x70;
constexpr quint8 kOpcode = 0x0F;
constexpr quint8 kMasked = 0x80;
constexpr quint8 kLength = 0x7F;
constexpr quint8 kLength16 = 126;
constexpr quint8 kLength64 = 127;
constexpr quint8 kControl = 0x8;
constexpr quint8 kContinuation = 0x0;
constexpr quint8 kText = 0x1;
constexpr qsizetype kMaskSize = 4;

const QByteArray kAcceptGuid = QByteArrayLiteral("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");

} // namespace

WebSocketReader::Event WebSocketReader::next(const char *data, qsizetype size, qsizetype *used, qsizetype maxData)
{
    m_payload.clear();
    *used = 0;
    if (m_finished)
        return m_failure != 0 ? Event::Failed : Event::Close;
    const auto *bytes = reinterpret_cast<const quint8 *>(data);
    qsizetype at = 0;
    for (;;) {
        if (m_inFrame) {
            const qsizetype take = qsizetype(std::min<quint64>(m_remaining, quint64(std::min(size - at, maxData))));
            if (take == 0) {
                *used = at;
                return Event::NeedMore;
            }
            m_payload.resize(take);
            char *out = m_payload.data();
            for (qsizetype i = 0; i < take; ++i) {
                out[i] = char(bytes[at + i] ^ m_mask[m_maskOffset]);
                m_maskOffset = (m_maskOffset + 1) & 3;
            }
            at += take;
            m_remaining -= quint64(take);
            if (m_remaining == 0) {
                m_inFrame = false;
                m_inMessage = !m_finalFrame;
            }
            *used = at;
            return Event::Data;
        }

        if (size - at < 2) {
            *used = at;
            return Event::NeedMore;
        }
        const quint8 first = bytes[at];
        const quint8 second = bytes[at + 1];
        const quint8 opcode = first & kOpcode;
        const bool final = (first & kFin) != 0;
        if ((first & kReserved) != 0 || (second & kMasked) == 0)
            return fail(kCloseProtocolError);
        const quint8 shortLength = second & kLength;
        const qsizetype lengthSize = shortLength == kLength64 ? 8 : shortLength == kLength16 ? 2 : 0;
        const qsizetype headerSize = 2 + lengthSize + kMaskSize;
        if (size - at < headerSize) {
            *used = at;
            return Event::NeedMore;
        }
        quint64 length = shortLength;
        if (lengthSize == 2)
            length = qFromBigEndian<quint16>(bytes + at + 2);
        else if (lengthSize == 8)
            length = qFromBigEndian<quint64>(bytes + at + 2);
        if (length >> 63)
            return fail(kCloseProtocolError);
        const quint8 *mask = bytes + at + 2 + lengthSize;

        if (opcode & kControl) {
            if (opcode != websocketframe::kClose && opcode != websocketframe::kPing && opcode != websocketframe::kPong)
                return fail(kCloseProtocolError);
            if (!final || length > quint64(kMaxControl))
                return fail(kCloseProtocolError);
            if (size - at < headerSize + qsizetype(length)) {
                *used = at;
                return Event::NeedMore;
            }
            m_payload.resize(qsizetype(length));
            for (qsizetype i = 0; i < qsizetype(length); ++i)
                m_payload[i] = char(bytes[at + headerSize + i] ^ mask[i & 3]);
            *used = at + headerSize + qsizetype(length);
            if (opcode == websocketframe::kPing)
                return Event::Ping;
            if (opcode == websocketframe::kPong)
                return Event::Pong;
            // A close's payload is empty or a code and a reason.
            if (length == 1)
                return fail(kCloseProtocolError);
            m_finished = true;
            return Event::Close;
        }

        if (opcode == kText && !m_inMessage)
            return fail(kCloseUnsupportedData);
        if (opcode == kContinuation ? !m_inMessage : (opcode != websocketframe::kBinary || m_inMessage))
            return fail(kCloseProtocolError);
        if (opcode != kContinuation)
            m_messageLength = 0;
        if (length > m_maxMessage - m_messageLength)
            return fail(kCloseTooBig);
        m_messageLength += length;
        std::copy(mask, mask + kMaskSize, m_mask);
        m_maskOffset = 0;
        m_remaining = length;
        m_finalFrame = final;
        m_inFrame = length > 0;
        m_inMessage = !final || length > 0;
        at += headerSize;
    }
}

WebSocketReader::Event WebSocketReader::fail(quint16 code)
{
    m_failure = code;
    m_finished = true;
    m_payload.clear();
    return Event::Failed;
}

namespace websocketframe {

QByteArray header(quint8 opcode, quint64 length)
{
    QByteArray bytes;
    bytes.reserve(kMaxHeader);
    bytes.append(char(kFin | opcode));
    if (length < kLength16) {
        bytes.append(char(length));
    } else if (length <= 0xFFFF) {
        bytes.append(char(kLength16));
        const quint16 big = qToBigEndian(quint16(length));
        bytes.append(reinterpret_cast<const char *>(&big), 2);
    } else {
        bytes.append(char(kLength64));
        const quint64 big = qToBigEndian(length);
        bytes.append(reinterpret_cast<const char *>(&big), 8);
    }
    return bytes;
}

QByteArray close(quint16 code, const QByteArray &reason)
{
    const QByteArray text = reason.left(WebSocketReader::kMaxControl - 2);
    const quint16 big = qToBigEndian(code);
    return header(kClose, quint64(2 + text.size())) + QByteArray(reinterpret_cast<const char *>(&big), 2) + text;
}

QByteArray acceptKey(const QByteArray &key)
{
    return QCryptographicHash::hash(key + kAcceptGuid, QCryptographicHash::Sha1).toBase64();
}

} // namespace websocketframe
