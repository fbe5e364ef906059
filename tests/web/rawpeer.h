#pragma once

// A web client made of a bare descriptor, for what no well-behaved client does: frames
// unmasked or malformed, floods it never reads the answers to, handshakes cut short.
// Unsent bytes wait in the kernel, not in this process's heap, so that a test can weigh
// the relay's heap alone. Every wait runs the event loop and is bounded.

#include "tests/web/webroom.h"

#include <QtEndian>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace webroom {

inline QByteArray upgradeHead(quint16 port, const QByteArray &origin = QByteArray())
{
    QByteArray head = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
                      + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.isEmpty())
        head += "Origin: " + origin + "\r\n";
    return head + "\r\n";
}

// A client's frame: first is the FIN bit, reserved bits and opcode as sent.
inline QByteArray clientFrame(quint8 first, const QByteArray &payload, bool masked = true)
{
    QByteArray frame(1, char(first));
    const quint8 maskBit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
        frame.append(char(maskBit | payload.size()));
    } else {
        frame.append(char(maskBit | 126));
        const quint16 big = qToBigEndian(quint16(payload.size()));
        frame.append(reinterpret_cast<const char *>(&big), 2);
    }
    if (!masked)
        return frame + payload;
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (qsizetype i = 0; i < payload.size(); ++i)
        frame.append(char(payload[i] ^ mask[i & 3]));
    return frame;
}

struct ServerFrame
{
    quint8 opcode;
    QByteArray payload;
};

// Takes the whole frames from the start of bytes.
inline QList<ServerFrame> takeFrames(QByteArray &bytes)
{
    QList<ServerFrame> frames;
    for (;;) {
        if (bytes.size() < 2)
            return frames;
        const quint8 opcode = quint8(bytes[0]) & 0x0F;
        quint64 length = quint8(bytes[1]) & 0x7F;
        qsizetype header = 2;
        if (length == 126) {
            if (bytes.size() < 4)
                return frames;
            length = qFromBigEndian<quint16>(bytes.constData() + 2);
            header = 4;
        } else if (length == 127) {
            if (bytes.size() < 10)
                return frames;
            length = qFromBigEndian<quint64>(bytes.constData() + 2);
            header = 10;
        }
        if (quint64(bytes.size() - header) < length)
            return frames;
        frames.append({opcode, bytes.mid(header, qsizetype(length))});
        bytes.remove(0, header + qsizetype(length));
    }
}

class RawPeer
{
public:
    // receiveBuffer, when given, is the kernel's buffer for what the peer is sent: a small
    // one makes whatever it does not read wait on the sender's side.
    explicit RawPeer(quint16 port, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_fd >= 0 && receiveBuffer > 0)
            (void)::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0)
            (void)::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    }
    ~RawPeer() { close(); }
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    // Closes with a reset instead of an orderly close.
    void reset()
    {
        if (m_fd < 0)
            return;
        const linger abortive{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        close();
    }

    // Sends what the kernel takes now; returns the bytes taken, -1 on failure.
    qsizetype sendSome(const char *data, qsizetype size)
    {
        const ssize_t n = ::send(m_fd, data, std::size_t(size), MSG_NOSIGNAL);
        if (n >= 0)
            return qsizetype(n);
        return errno == EAGAIN || errno == ENOTCONN ? 0 : -1;
    }
    // Reads at most size bytes that have arrived, without waiting; -1 once the stream
    // has ended or failed.
    qsizetype receiveSome(char *into, qsizetype size)
    {
        const ssize_t n = ::recv(m_fd, into, std::size_t(size), 0);
        if (n > 0)
            return qsizetype(n);
        return n < 0 && (errno == EAGAIN || errno == ENOTCONN) ? 0 : -1;
    }
    // Sends all of bytes, running the event loop while the kernel is full.
    bool send(const QByteArray &bytes)
    {
        QElapsedTimer timer;
        timer.start();
        qsizetype sent = 0;
        while (sent < bytes.size() && timer.elapsed() < kWaitMs) {
            const qsizetype n = sendSome(bytes.constData() + sent, bytes.size() - sent);
            if (n < 0)
                return false;
            sent += n;
            if (sent < bytes.size())
                QTest::qWait(1);
        }
        return sent == bytes.size();
    }
    // Reads until done(received) or the peer closes (then ended is set).
    bool readUntil(const std::function<bool(const QByteArray &)> &done)
    {
        return QTest::qWaitFor([&] {
            char chunk[16384];
            for (;;) {
                const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
                if (n > 0) {
                    received.append(chunk, n);
                    continue;
                }
                if (n == 0 || (errno != EAGAIN && errno != ENOTCONN))
                    ended = true;
                break;
            }
            return done(received) || ended;
        }, kWaitMs) && !(ended && !done(received));
    }
    // Sends the handshake, and what follows it in the same write, and waits for the 101.
    bool upgrade(quint16 port, const QByteArray &following = QByteArray())
    {
        if (!send(upgradeHead(port) + following))
            return false;
        if (!readUntil([](const QByteArray &bytes) { return bytes.contains("\r\n\r\n"); }))
            return false;
        const qsizetype end = received.indexOf("\r\n\r\n") + 4;
        const bool switched = received.startsWith("HTTP/1.1 101 ");
        received.remove(0, end);
        return switched;
    }

    QByteArray received;
    bool ended = false;

private:
    int m_fd = -1;
};

} // namespace webroom
