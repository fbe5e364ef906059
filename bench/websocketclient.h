#pragma once

// The client's side of a WebSocket whose binary messages carry the record stream, for
// drivers that hold thousands of them on one epoll loop: the upgrade request, the check
// of the answer, and the server's frames unwrapped in place, payload bytes handed on where
// they lie in the read buffer. Plain C++ and POSIX, no Qt. Costs a few dozen bytes per
// connection and O(1) per byte read; never allocates per frame.
//
// Untrusted input, bounded: the answer's head may be at most kMaxHead bytes, a control
// frame at most 125; a masked or reserved-bit frame, a fragmented text message or a
// close from the server ends the stream with a reason (failure()). A text message (the
// room's head count) is skipped.

#include "bench/benchsockets.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace bench {

class WebSocketClient
{
public:
    static constexpr std::size_t kMaxHead = 4096;
    static constexpr std::size_t kMaxControl = 125;
    // A masked binary frame of one record: what a drawer sends.
    static constexpr std::size_t kRecordFrameSize = 6 + 8;

    // The upgrade request for path (the default room's /ws, or a room's /r/NAME/ws) at
    // host:port.
    static std::string request(const std::string &host, int port, const std::string &path = "/ws");
    // A binary frame around one record, masked with a key of zeros (any key is valid; a
    // zero one leaves the payload as it is).
    static void recordFrame(char *out, const char *record);

    bool open() const { return m_open; }
    const std::string &failure() const { return m_failure; }

    // Takes bytes read from the connection: first the answer's head, then frames. Hands
    // each run of payload bytes to data(const char *, std::size_t) and a finished ping's
    // payload to ping(const char *, std::size_t). Returns false once the stream failed.
    template<class Data, class Ping>
    bool take(const char *bytes, std::size_t size, Data &&data, Ping &&ping)
    {
        while (size > 0 && m_failure.empty()) {
            if (!m_open) {
                const std::size_t used = takeHead(bytes, size);
                bytes += used;
                size -= used;
                continue;
            }
            if (m_remaining == 0 && !m_inControl) {
                const std::size_t used = takeFrameHead(bytes, size);
                bytes += used;
                size -= used;
                if (m_inControl && m_remaining == 0)
                    finishControl(ping);
                continue;
            }
            const std::size_t piece = std::size_t(std::min<std::uint64_t>(m_remaining, size));
            if (m_inControl) {
                std::memcpy(m_control + m_controlSize, bytes, piece);
                m_controlSize += piece;
            } else if (!m_inText) {
                data(bytes, piece);
            }
            bytes += piece;
            size -= piece;
            m_remaining -= piece;
            if (m_remaining == 0)
                m_inText = false;
            if (m_remaining == 0 && m_inControl)
                finishControl(ping);
        }
        return m_failure.empty();
    }

    // take() for the connection fd, each ping answered there at once with its pong; a
    // pong the connection does not take within kPongTimeoutMs fails the stream.
    template<class Data>
    bool takeAnswering(int fd, const char *bytes, std::size_t size, Data &&data)
    {
        return take(bytes, size, std::forward<Data>(data),
                    [this, fd](const char *payload, std::size_t length) { answerPing(fd, payload, length); });
    }

    // The pong answering a ping of size bytes (size <= kMaxControl), masked with zeros;
    // returns its length.
    static std::size_t pongFrame(char *out, const char *payload, std::size_t size);

private:
    static constexpr int kPongTimeoutMs = 2000;

    // Inline, so that a user of the client that never answers (the fuzz target) needs
    // no sockets.
    void answerPing(int fd, const char *payload, std::size_t size)
    {
        char pong[6 + kMaxControl];
        if (!sendAll(fd, pong, pongFrame(pong, payload, size), kPongTimeoutMs))
            m_failure = "the pong could not be sent";
    }

    template<class Ping>
    void finishControl(Ping &&ping)
    {
        m_inControl = false;
        if (m_opcode == kPing)
            ping(m_control, m_controlSize);
        else if (m_opcode == kClose)
            m_failure = "the relay closed the WebSocket";
        // A pong needs nothing.
    }

    static constexpr std::uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9,
                                  kPong = 0xA;

    std::size_t takeHead(const char *bytes, std::size_t size);
    std::size_t takeFrameHead(const char *bytes, std::size_t size);
    void startFrame();

    bool m_open = false;
    std::string m_failure;
    std::string m_head;          // the answer's head while it comes
    unsigned char m_frameHead[10] = {};
    std::size_t m_frameHeadSize = 0;
    std::uint8_t m_opcode = 0;
    std::uint64_t m_remaining = 0;
    bool m_inControl = false;
    bool m_inText = false;
    char m_control[kMaxControl] = {};
    std::size_t m_controlSize = 0;
};

} // namespace bench
