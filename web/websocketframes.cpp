/*
 * Parses a client's WebSocket frames step by step and builds a server's frames. next() drives the
 * reader: a header leads either to a control frame, read whole, or to startData(), after which
 * readPayload() unmasks the data piece by piece over as many calls as it takes. The reader keeps
 * the mask, the bytes left and the message's state between calls, but no unparsed input, so the
 * caller must offer again whatever *used leaves out. A close or a failure is final.
 */
#include "web/websocketframes.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <algorithm>

namespace {

// The first four split a header's two leading bytes: the final bit, three reserved bits and the
// opcode, then the mask bit and a 7-bit length.
constexpr quint8 kFin = 0x80;
constexpr quint8 kReserved = 0x70;
constexpr quint8 kOpcode = 0x0F;
constexpr quint8 kMasked = 0x80;
constexpr quint8 kLength = 0x7F;
// As a 7-bit length, 126 and 127 are no lengths but say that 2 or 8 bytes of length follow.
constexpr quint8 kLength16 = 126;
constexpr quint8 kLength64 = 127;
constexpr quint8 kControl = 0x8;
constexpr quint8 kContinuation = 0x0;
constexpr qsizetype kMaskSize = 4;

// The codes a close may carry (RFC 6455, section 7.4): those defined for the wire, those
// registered with IANA since (1012 to 1014), and those for libraries and applications.
// 1004 to 1006 and 1015 are reserved, never sent.
bool isSendableCloseCode(quint16 code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Strict UTF-8: no overlong form, no surrogate, nothing past U+10FFFF.
bool isUtf8(const quint8 *bytes, qsizetype size)
{
    for (qsizetype i = 0; i < size;) {
        const quint8 lead = bytes[i];
        qsizetype length = 1;
        quint32 code = lead;
        // The smallest code point that needs this many bytes; anything below it is an overlong
        // form. C0 80 decodes to 0, less than 0x80, and is refused.
        quint32 least = 0;
        if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
            least = 0x10000;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
            least = 0x800;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
            least = 0x80;
        } else if (lead >= 0x80) {
            return false;
        }
        // A character cut off by the end is an error, as the whole text is given at once.
        if (size - i < length)
            return false;
        for (qsizetype k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return false;
            // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// The fixed text that RFC 6455 has a server append to the client's key.
const QByteArray kAcceptGuid = QByteArrayLiteral("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");

} // namespace

WebSocketReader::Event WebSocketReader::next(const char *data, qsizetype size, qsizetype *used, qsizetype maxData)
{
    m_payload.clear();
    *used = 0;
    // Later calls repeat the final event and take nothing; the close's payload is gone by then.
    if (m_finished)
        return m_failure != 0 ? Event::Failed : Event::Close;
    const auto *bytes = reinterpret_cast<const quint8 *>(data);
    qsizetype at = 0;
    for (;;) {
        qsizetype taken = 0;
        if (m_inFrame) {
            // When an empty frame or this frame's header came before in the same call, at counts
            // those bytes too. They must be reported even if no payload follows, since the state
            // has already moved past them.
            const Event event = readPayload(bytes + at, size - at, maxData, &taken);
            *used = at + taken;
            return event;
        }
        Header header;
        switch (readHeader(bytes + at, size - at, &header)) {
        case HeaderRead::Refused:
            return fail(kCloseProtocolError);
        // The start of a header is not taken: the caller offers it again with more bytes behind
        // it.
        case HeaderRead::Incomplete:
            *used = at;
            return Event::NeedMore;
        case HeaderRead::Complete:
            break;
        }
        if (header.opcode & kControl) {
            // A control frame that is not all there takes nothing, so its header is read again
            // next time.
            const Event event = readControl(header, bytes + at, size - at, &taken);
            *used = at + taken;
            return event;
        }
        if (const quint16 refusal = startData(header))
            return fail(refusal);
        // An empty data frame gives no event: the next frame follows at once.
        at += header.size;
    }
}

WebSocketReader::Event WebSocketReader::readPayload(const quint8 *bytes, qsizetype size, qsizetype maxData,
                                                    qsizetype *taken)
{
    // Bounded by the frame, the input and the caller's share. A share of 0 gives NeedMore even
    // with input at hand; it must not be negative, as the cast would make it huge.
    const qsizetype take = qsizetype(std::min<quint64>(m_remaining, quint64(std::min(size, maxData))));
    *taken = take;
    if (take == 0)
        return Event::NeedMore;
    m_payload.resize(take);
    char *out = m_payload.data();
    for (qsizetype i = 0; i < take; ++i) {
        out[i] = char(bytes[i] ^ m_mask[m_maskOffset]);
        // Kept between calls, since the mask runs on over the whole frame: after 5 bytes the next
        // one uses mask byte 1.
        m_maskOffset = (m_maskOffset + 1) & 3;
    }
    m_remaining -= quint64(take);
    if (m_remaining == 0) {
        m_inFrame = false;
        // After a frame that is not final the message stays open, and a continuation must come
        // next among the data frames.
        m_inMessage = !m_finalFrame;
    }
    return Event::Data;
}

WebSocketReader::HeaderRead WebSocketReader::readHeader(const quint8 *bytes, qsizetype size, Header *header)
{
    if (size < 2)
        return HeaderRead::Incomplete;
    const quint8 first = bytes[0];
    const quint8 second = bytes[1];
    // Both rules need only the first two bytes, so a bad frame is refused before its length or
    // mask arrives.
    if ((first & kReserved) != 0 || (second & kMasked) == 0)
        return HeaderRead::Refused;
    const quint8 shortLength = second & kLength;
    const qsizetype lengthSize = shortLength == kLength64 ? 8 : shortLength == kLength16 ? 2 : 0;
    // A payload of 200 bytes has the short length 126, so its header takes 2 + 2 + 4 = 8 bytes.
    header->size = 2 + lengthSize + kMaskSize;
    if (size < header->size)
        return HeaderRead::Incomplete;
    header->opcode = first & kOpcode;
    header->final = (first & kFin) != 0;
    header->length = shortLength;
    if (lengthSize == 2)
        header->length = qFromBigEndian<quint16>(bytes + 2);
    else if (lengthSize == 8)
        header->length = qFromBigEndian<quint64>(bytes + 2);
    // RFC 6455 requires the top bit of a 64-bit length to be 0.
    if (header->length >> 63)
        return HeaderRead::Refused;
    // Points into the caller's bytes, valid during this call only; startData() copies the mask for
    // a payload that spans several.
    header->mask = bytes + 2 + lengthSize;
    return HeaderRead::Complete;
}

// Leaves the message's state alone, so a ping between two fragments does not disturb the message
// around it.
WebSocketReader::Event WebSocketReader::readControl(const Header &header, const quint8 *bytes, qsizetype size,
                                                    qsizetype *taken)
{
    const quint8 opcode = header.opcode;
    if (opcode != websocketframe::kClose && opcode != websocketframe::kPing && opcode != websocketframe::kPong)
        return fail(kCloseProtocolError);
    // Checked before waiting for the payload, so a caller is never asked to gather more than 125
    // bytes of it.
    if (!header.final || header.length > quint64(kMaxControl))
        return fail(kCloseProtocolError);
    // A control frame is read whole or not at all.
    const qsizetype length = qsizetype(header.length);
    if (size < header.size + length)
        return Event::NeedMore;
    m_payload.resize(length);
    for (qsizetype i = 0; i < length; ++i)
        m_payload[i] = char(bytes[header.size + i] ^ header.mask[i & 3]);
    *taken = header.size + length;
    if (opcode == websocketframe::kPing)
        return Event::Ping;
    if (opcode == websocketframe::kPong)
        return Event::Pong;
    return readClose();
}

WebSocketReader::Event WebSocketReader::readClose()
{
    // A close's payload is empty, or a code that may be sent and a reason in UTF-8.
    if (m_payload.size() == 1)
        return fail(kCloseProtocolError);
    if (!m_payload.isEmpty()) {
        const auto *bytes = reinterpret_cast<const quint8 *>(m_payload.constData());
        if (!isSendableCloseCode(qFromBigEndian<quint16>(bytes)))
            return fail(kCloseProtocolError);
        if (!isUtf8(bytes + 2, m_payload.size() - 2))
            return fail(kCloseInvalidData);
    }
    // With no failure set, this makes next() answer Close from now on.
    m_finished = true;
    return Event::Close;
}

quint16 WebSocketReader::startData(const Header &header)
{
    const quint8 opcode = header.opcode;
    // Only a text frame that would open a message gets this code; one inside an open message
    // breaks the order of frames and falls to the protocol error below.
    if (opcode == websocketframe::kText && !m_inMessage)
        return kCloseUnsupportedData;
    // A continuation needs an open message, and a binary frame needs that none is open.
    if (opcode == kContinuation ? !m_inMessage : (opcode != websocketframe::kBinary || m_inMessage))
        return kCloseProtocolError;
    if (opcode != kContinuation)
        m_messageLength = 0;
    // Subtracting cannot wrap, as the length so far never exceeds the limit, while adding a huge
    // length could. With a limit of 1048576 and 1000000 read, 48576 remain, so a frame of 50000 is
    // refused on its header alone.
    if (header.length > m_maxMessage - m_messageLength)
        return kCloseTooBig;
    m_messageLength += header.length;
    std::copy(header.mask, header.mask + kMaskSize, m_mask);
    m_maskOffset = 0;
    m_remaining = header.length;
    m_finalFrame = header.final;
    m_inFrame = header.length > 0;
    // An empty final frame ends its message here, as readPayload() never runs for it; otherwise
    // the message is open at least until the payload is read.
    m_inMessage = !header.final || header.length > 0;
    return 0;
}

WebSocketReader::Event WebSocketReader::fail(quint16 code)
{
    m_failure = code;
    m_finished = true;
    m_payload.clear();
    return Event::Failed;
}

namespace websocketframe {

// Gives the header alone, to be followed by exactly length bytes of payload. A binary frame of 200
// bytes starts 82 7E 00 C8; one of 125 needs just 82 7D.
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
    // Cut to 123 bytes, which with the two of the code fill a control frame's 125.
    const QByteArray text = reason.left(WebSocketReader::kMaxControl - 2);
    const quint16 big = qToBigEndian(code);
    return header(kClose, quint64(2 + text.size())) + QByteArray(reinterpret_cast<const char *>(&big), 2) + text;
}

QByteArray acceptKey(const QByteArray &key)
{
    // The key is hashed as the text the client sent, not decoded first; the 20 bytes of SHA-1
    // become 28 characters.
    return QCryptographicHash::hash(key + kAcceptGuid, QCryptographicHash::Sha1).toBase64();
}

} // namespace websocketframe
