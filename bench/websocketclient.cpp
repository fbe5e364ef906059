/*
 * Builds a client's upgrade request and masked frames, and parses what the server sends back in
 * whatever pieces the reads deliver. take() feeds takeHead() until the 101 answer is complete,
 * then alternates takeFrameHead() with payload runs whose length startFrame() sets. Both functions
 * return how many bytes they used, so the rest of a read goes on to the next stage. A reason in
 * m_failure stops the parsing for good.
 */
#include "bench/websocketclient.h"

namespace bench {

std::string WebSocketClient::request(const std::string &host, int port, const std::string &path)
{
    const std::string where = host + ":" + std::to_string(port);
    // The key is any 16 bytes in base64; the relay's answer to it is not checked, since
    // nothing between us and a loopback relay could have cached an answer.
    return "GET " + path + " HTTP/1.1\r\nHost: " + where
           + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Version: 13\r\n\r\n";
}

void WebSocketClient::recordFrame(char *out, const char *record)
{
    out[0] = char(0x80 | kBinary);
    out[1] = char(0x80 | 8);
    std::memset(out + 2, 0, 4);
    std::memcpy(out + 6, record, 8);
}

std::size_t WebSocketClient::pongFrame(char *out, const char *payload, std::size_t size)
{
    out[0] = char(0x80 | kPong);
    out[1] = char(0x80 | size);
    std::memset(out + 2, 0, 4);
    std::memcpy(out + 6, payload, size);
    return 6 + size;
}

std::size_t WebSocketClient::takeHead(const char *bytes, std::size_t size)
{
    const std::size_t before = m_head.size();
    // Keeps at most one byte beyond the limit, enough to tell that it was passed: with 4000 bytes
    // held and 500 arriving, 97 are added, and 4097 exceeds kMaxHead.
    m_head.append(bytes, std::min(size, kMaxHead + 1 - before));
    const std::size_t end = m_head.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (m_head.size() > kMaxHead)
            m_failure = "the relay's answer to the upgrade has no end within " + std::to_string(kMaxHead) + " bytes";
        return m_head.size() - before;
    }
    // end counts from the start of the whole head, so the earlier bytes come off: 100 held and the
    // end found at 150 means 54 bytes of this read were used.
    const std::size_t used = end + 4 - before;
    if (m_head.rfind("HTTP/1.1 101 ", 0) != 0) {
        m_failure = "the relay refused the upgrade: " + m_head.substr(0, m_head.find("\r\n"));
        return used;
    }
    m_open = true;
    // Swapping gives the buffer's memory back, which clear() need not do; it counts with thousands
    // of connections.
    std::string().swap(m_head);
    return used;
}

std::size_t WebSocketClient::takeFrameHead(const char *bytes, std::size_t size)
{
    // Two bytes tell how long the head is: 2, 4 or 10 bytes (a server never masks).
    std::size_t used = 0;
    while (used < size) {
        m_frameHead[m_frameHeadSize++] = static_cast<unsigned char>(bytes[used++]);
        if (m_frameHeadSize < 2)
            continue;
        const unsigned length7 = m_frameHead[1] & 0x7F;
        const std::size_t headSize = length7 == 126 ? 4 : length7 == 127 ? 10 : 2;
        if (m_frameHeadSize == headSize) {
            startFrame();
            return used;
        }
    }
    return used;
}

void WebSocketClient::startFrame()
{
    const unsigned char first = m_frameHead[0], second = m_frameHead[1];
    m_frameHeadSize = 0;
    m_opcode = first & 0x0F;
    if (first & 0x70) {
        m_failure = "the relay sent a frame with a reserved bit";
        return;
    }
    if (second & 0x80) {
        m_failure = "the relay sent a masked frame";
        return;
    }
    std::uint64_t length = second & 0x7F;
    if (length == 126) {
        // High byte first: 0x01 0x00 is 256.
        length = (std::uint64_t(m_frameHead[2]) << 8) | m_frameHead[3];
    } else if (length == 127) {
        length = 0;
        for (int i = 2; i < 10; ++i)
            length = (length << 8) | m_frameHead[i];
    }
    m_remaining = length;
    switch (m_opcode) {
    // The final bit is not looked at: the payload is one byte stream, so where a message ends does
    // not matter.
    case kBinary:
    case kContinuation:
        return;
    case kPing:
    case kPong:
    case kClose:
        // The bound keeps the payload within m_control, where take() gathers it.
        if (length > kMaxControl || !(first & 0x80)) {
            m_failure = "the relay sent a control frame that is fragmented or longer than 125 bytes";
            return;
        }
        m_inControl = true;
        m_controlSize = 0;
        return;
    case kText:
        if (!(first & 0x80)) {
            m_failure = "the relay sent a fragmented text message";
            return;
        }
        // take() clears the flag only after payload bytes, so setting it for an empty text would
        // skip the next binary frame's records.
        m_inText = length > 0;
        return;
    default:
        m_failure = "the relay sent a frame of unknown opcode " + std::to_string(m_opcode);
    }
}

} // namespace bench
