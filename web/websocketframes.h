#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <limits>

// The server's side of WebSocket framing, for a link whose binary messages carry a byte
// stream: a reader of what a client sends and the frames a server sends back. Qt's own
// WebSocket answers every ping by itself, into a write buffer nobody bounds, and buffers
// whole frames; this one hands data on as it arrives, keeps at most one control frame
// (125 bytes) of its own, and leaves every answer to its caller, who can bound it.
//
// The reader fails the connection, as a server must, on an unmasked frame, a reserved
// bit, an unknown opcode, a fragmented or oversized control frame, a continuation out of
// place, a message longer than its limit, and a close whose code may not be sent (1002)
// or whose reason is not UTF-8 (1007); it refuses text messages, since records are
// binary. Costs a few dozen bytes per link and O(1) per byte read.
class WebSocketReader
{
public:
    // The close codes a reader fails with (RFC 6455, section 7.4.1).
    static constexpr quint16 kCloseNormal = 1000;
    static constexpr quint16 kCloseProtocolError = 1002;
    static constexpr quint16 kCloseUnsupportedData = 1003;
    static constexpr quint16 kCloseInvalidData = 1007;
    static constexpr quint16 kClosePolicyViolation = 1008;
    static constexpr quint16 kCloseTooBig = 1009;
    // A control frame's longest payload.
    static constexpr qsizetype kMaxControl = 125;

    enum class Event {
        NeedMore, // everything given was used; more bytes are needed
        Data,     // payload() holds the next bytes of a binary message (never empty)
        Ping,     // payload() holds the ping's payload
        Pong,
        Close,    // payload() holds the close frame's payload; nothing more will be read
        Failed,   // failure() says why; nothing more will be read
    };

    explicit WebSocketReader(quint64 maxMessage) : m_maxMessage(maxMessage) {}

    // Reads from data, up to size bytes, until one event; *used says how many bytes it
    // took. Data events take at most maxData payload bytes, so that a caller can read a
    // message only as fast as it can pass it on.
    Event next(const char *data, qsizetype size, qsizetype *used, qsizetype maxData = kUnbounded);
    const QByteArray &payload() const { return m_payload; }
    quint16 failure() const { return m_failure; }
    bool finished() const { return m_finished; }

    static constexpr qsizetype kUnbounded = std::numeric_limits<qsizetype>::max();

private:
    // A frame's header, as its first bytes give it.
    struct Header
    {
        quint8 opcode = 0;
        bool final = false;
        quint64 length = 0;
        // Its bytes, mask included, and where its mask lies.
        qsizetype size = 0;
        const quint8 *mask = nullptr;
    };
    enum class HeaderRead { Complete, Incomplete, Refused };

    // Each step reads from bytes, up to size, and says in *taken how many it used.
    Event readPayload(const quint8 *bytes, qsizetype size, qsizetype maxData, qsizetype *taken);
    static HeaderRead readHeader(const quint8 *bytes, qsizetype size, Header *header);
    Event readControl(const Header &header, const quint8 *bytes, qsizetype size, qsizetype *taken);
    Event readClose();
    // Starts a data frame after its header: 0, or the code it is refused with.
    quint16 startData(const Header &header);
    Event fail(quint16 code);

    quint64 m_maxMessage;
    // The data frame being read: its payload bytes still to come and its mask, and the
    // length of its message so far.
    quint64 m_remaining = 0;
    quint64 m_messageLength = 0;
    quint8 m_mask[4] = {};
    unsigned m_maskOffset = 0;
    bool m_inFrame = false;
    bool m_inMessage = false;
    bool m_finalFrame = false;
    bool m_finished = false;
    quint16 m_failure = 0;
    QByteArray m_payload;
};

// Frames a server sends: unmasked, final, with the shortest length.
namespace websocketframe {
constexpr quint8 kText = 0x1;
constexpr quint8 kBinary = 0x2;
constexpr quint8 kClose = 0x8;
constexpr quint8 kPing = 0x9;
constexpr quint8 kPong = 0xA;
// The longest header a server's frame has: two bytes and an 8-byte length.
constexpr qsizetype kMaxHeader = 10;

QByteArray header(quint8 opcode, quint64 length);
QByteArray close(quint16 code, const QByteArray &reason = QByteArray());
// The value of Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
QByteArray acceptKey(const QByteArray &key);
} // namespace websocketframe
