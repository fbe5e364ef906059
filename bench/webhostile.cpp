// The web benchmark's hostile scenarios: an honest drawer's own records back over its
// WebSocket while hostile clients press on the web port, and the relay's memory.

#include "bench/webbenchkit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace webbench {

namespace {

constexpr int kHostileMs = 10000;
constexpr int kFlooders = 3;
constexpr int kSlowHeads = 300;
constexpr int kChurnPerTick = 12;

// A bare non-blocking descriptor connected to the web port, for clients no browser is.
int rawConnect(quint16 port)
{
    // Non-blocking, because the load runs on the same thread as the drawer's event loop: connect()
    // may return before the connection is up, and waiting for it here would show as drawer
    // latency.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0)
        (void)::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    return fd;
}

QByteArray upgradeHead(quint16 port)
{
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
           + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A masked client frame with a payload under 126 bytes.
QByteArray clientFrame(quint8 first, const QByteArray &payload)
{
    QByteArray frame;
    frame.append(char(first));
    frame.append(char(0x80 | payload.size()));
    const char mask[4] = {0x5a, 0x0f, 0x33, 0x71};
    frame.append(mask, 4);
    for (qsizetype i = 0; i < payload.size(); ++i)
        frame.append(char(payload[i] ^ mask[i & 3]));
    return frame;
}

enum class Hostility { None, PingFlood, HandshakeChurn, Slowloris };

// What the hostile clients of one kind do, a tick at a time.
class HostileLoad
{
public:
    HostileLoad(Hostility kind, quint16 port) : m_kind(kind), m_port(port)
    {
        // Whole ping frames of 2 + 4 + 125 = 131 bytes, 501 of them or 65631 bytes, so the block
        // can be sent end to end again and again with the frame boundaries intact.
        while (m_block.size() < (qsizetype(64) << 10))
            m_block += clientFrame(0x89, QByteArray(125, 'p'));
        if (kind == Hostility::PingFlood) {
            for (int i = 0; i < kFlooders; ++i)
                m_fds.push_back(rawConnect(port));
        }
    }
    ~HostileLoad()
    {
        for (const int fd : m_fds)
            ::close(fd);
    }
    void tick()
    {
        switch (m_kind) {
        case Hostility::None:
            return;
        case Hostility::PingFlood:
            // Never reads a pong; sends pings as fast as the relay reads them.
            for (std::size_t i = 0; i < m_fds.size(); ++i) {
                if (m_sent.size() <= i)
                    m_sent.push_back(-1);
                // -1 marks a connection whose upgrade head has not gone out. The connect may still
                // be pending, in which case the send fails and the next tick tries again.
                if (m_sent[i] < 0) {
                    const QByteArray head = upgradeHead(m_port);
                    if (::send(m_fds[i], head.constData(), std::size_t(head.size()), MSG_NOSIGNAL) == head.size())
                        m_sent[i] = 0;
                    continue;
                }
                // At most 16 sends a connection, so that a relay reading quickly cannot keep this
                // tick from giving the thread back to the drawer.
                for (int burst = 0; burst < 16; ++burst) {
                    // A short send can stop inside a frame, and the running total says where to
                    // resume: after 70000 bytes the next send starts at 70000 - 65631 = 4369.
                    const qsizetype at = m_sent[i] % m_block.size();
                    const ssize_t n = ::send(m_fds[i], m_block.constData() + at, std::size_t(m_block.size() - at), MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    m_sent[i] += n;
                    m_bytes += n;
                }
            }
            return;
        case Hostility::HandshakeChurn: {
            for (const int fd : m_fds)
                ::close(fd);
            m_fds.clear();
            const QByteArray withClose = upgradeHead(m_port) + clientFrame(0x88, QByteArray::fromHex("03e8"));
            // Forty bytes stop long before the blank line, so the relay is left with an unfinished
            // head until the next tick closes the connection.
            const QByteArray half = upgradeHead(m_port).left(40);
            for (int i = 0; i < kChurnPerTick; ++i) {
                const int fd = rawConnect(m_port);
                const QByteArray &bytes = i % 3 == 1 ? half : withClose;
                (void)::send(fd, bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL);
                // A zero linger time turns the later close() into a reset instead of an orderly
                // end. So i = 0 is a full session closed normally, 1 is half a head, and 2 is a
                // full session that is reset.
                if (i % 3 == 2) {
                    const linger abortive{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
                }
                m_fds.push_back(fd);
                ++m_sessions;
            }
            return;
        }
        case Hostility::Slowloris: {
            // A byte of a head that never ends, now and then, from each; one the relay
            // closed comes back.
            const QByteArray head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_port) + "\r\nX-Slow: ";
            if (m_fds.empty()) {
                for (int i = 0; i < kSlowHeads; ++i)
                    m_fds.push_back(rawConnect(m_port));
                m_sent.assign(m_fds.size(), 0);
            }
            // With a 10 ms tick this is about one byte a second from each connection; the first
            // goes out on the hundredth tick.
            if (++m_ticks % 100 != 0)
                return;
            for (std::size_t i = 0; i < m_fds.size(); ++i) {
                // Past the fixed part the header value just grows by one 'a' at a time; no line
                // end follows, so the head stays incomplete.
                const char next = m_sent[i] < head.size() ? head[m_sent[i]] : 'a';
                if (::send(m_fds[i], &next, 1, MSG_NOSIGNAL) == 1) {
                    ++m_sent[i];
                    continue;
                }
                ::close(m_fds[i]);
                m_fds[i] = rawConnect(m_port);
                m_sent[i] = 0;
                ++m_sessions;
            }
            return;
        }
        }
    }
    QString summary() const
    {
        switch (m_kind) {
        case Hostility::None: return QStringLiteral("quiet room");
        case Hostility::PingFlood: return QStringLiteral("ping flood, %1 MiB of pings").arg(m_bytes >> 20);
        case Hostility::HandshakeChurn: return QStringLiteral("handshake churn, %1 sessions").arg(m_sessions);
        case Hostility::Slowloris: return QStringLiteral("slowloris, %1 heads, %2 reopened").arg(kSlowHeads).arg(m_sessions);
        }
        return QString();
    }

private:
    Hostility m_kind;
    quint16 m_port;
    QByteArray m_block;
    std::vector<int> m_fds;
    // Per descriptor: for the ping flood, -1 or the ping bytes sent; for slowloris, the head bytes
    // sent. The churn leaves it empty.
    std::vector<qsizetype> m_sent;
    qint64 m_bytes = 0;
    int m_sessions = 0;
    int m_ticks = 0;
};

// An honest drawer beside the hostile clients: its own records back, one at a time,
// for kHostileMs; every one must come back, in order.
void hostile(Relay &relay, Hostility kind)
{
    auto drawer = webClient(relay.webPort);
    if (!pumpUntil([&] { return drawer->state() == QAbstractSocket::ConnectedState; }))
        fail("the honest drawer could not join");
    QByteArray seen;
    QObject::connect(drawer.get(), &QWebSocket::binaryMessageReceived, [&](const QByteArray &m) { seen += m; });
    // A condition that never holds makes this a plain pause, which lets the relay settle after the
    // join before its memory is read as the baseline.
    pumpUntil([] { return false; }, 300);
    const long before = relay.rssKiB();
    long peak = before;
    HostileLoad load(kind, relay.webPort);
    QTimer ticker;
    // Runs inside pumpUntil() on this thread, so a tick's work is part of the measured latency
    // when it falls between a send and its reply.
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        load.tick();
        peak = std::max(peak, relay.rssKiB());
    });
    ticker.start(10);
    std::vector<double> times;
    char record[kRecordSize];
    QElapsedTimer run, clock;
    run.start();
    for (int i = 0; run.elapsed() < kHostileMs; ++i) {
        putRecord(record, i, -i);
        clock.start();
        drawer->sendBinaryMessage(QByteArray(record, kRecordSize));
        // Only one record is in flight, and the wait is for the total size received so far,
        // however it was split: with i = 2, three records' worth.
        if (!pumpUntil([&] { return seen.size() >= qsizetype((i + 1) * kRecordSize); }, 10000))
            fail("the honest drawer's record did not come back");
        times.push_back(clock.nsecsElapsed() / 1e3);
        pumpUntil([] { return false; }, 5);
    }
    ticker.stop();
    SequenceCheck check;
    check.take(seen.constData(), seen.size());
    if (check.broken() || check.count() != int(times.size()))
        fail("the honest drawer lost, doubled or reordered a record");
    // load is still alive here, so the final memory reading is taken before its destructor closes
    // the descriptors it holds.
    std::printf("  %-40s p50 %7.1f  p99 %8.1f us  relay memory %+7.1f MiB (peak %+.1f)\n",
                qPrintable(load.summary()), quantile(times, 0.5), quantile(times, 0.99),
                double(relay.rssKiB() - before) / 1024, double(peak - before) / 1024);
}

} // namespace

void hostileWeb(const QString &relayPath)
{
    std::printf("an honest drawer's own record back over its WebSocket, beside hostile web clients for %d s\n",
                kHostileMs / 1000);
    for (const Hostility kind : {Hostility::None, Hostility::PingFlood, Hostility::HandshakeChurn, Hostility::Slowloris}) {
        // A new relay for each kind, so memory taken under one load does not count in the next
        // one's baseline; the quiet room comes first as the figure to compare with.
        Relay relay;
        relay.start(relayPath);
        hostile(relay, kind);
    }
}

} // namespace webbench
