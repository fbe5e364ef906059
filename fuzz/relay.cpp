// Fuzz target: the relay, as peers see it. A TServerSocket on 127.0.0.1 with a port of
// the system's choice, relaying on its own as the program's relays do, and a few loopback
// peers whose connects, sends (whole and partial records), reads, half-closes, closes
// and resets come from the input, while the event loop runs between them. Records
// are tagged (X = the peer's serial number, Y = its sequence number), and in the end:
//   - every peer has received whole records that were sent whole, and of each
//     sender a run of consecutive ones;
//   - any two peers have received the records they share in one order;
//   - a peer still open at the end has received every record sent after it was
//     accepted by a peer that left in an orderly way (a close once its own records
//     had come back, a half-close) or is still open. A reset may lose what came
//     just before it, and nothing else.
//
// Input: one operation per byte b, on peer (b >> 3) % kPeers, with argument b >> 5:
//   0 connect  1 send arg + 1 whole records  2 send arg % 7 + 1 bytes of the next record
//   3 read  4 run the event loop  5 close once its own records came back (after a
//   half-close: once the relay has closed its end)  6 half-close  7 reset (SO_LINGER 0)

#include "fuzz/check.h"
#include "net/serversocket.h"
#include "net/socketio.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPeers = 4;
constexpr int kMaxConnects = 16;
constexpr std::size_t kMaxOperations = 256;
constexpr qint64 kWaitMs = 5000;

struct Tag
{
    qint32 peer;
    qint32 sequence;
    bool operator<(const Tag &other) const
    {
        return peer != other.peer ? peer < other.peer : sequence < other.sequence;
    }
    bool operator==(const Tag &other) const { return peer == other.peer && sequence == other.sequence; }
};

enum class Ending { Open, Orderly, HalfClosed, Reset };

struct Peer
{
    int fd = -1;
    qint32 serial = 0;
    std::size_t acceptedAt = 0;
    qint32 wholeSent = 0;     // whole records sent
    std::string partSent;     // bytes of the next record sent so far
    std::vector<std::size_t> sentAt; // when each whole record was complete
    std::string received;
    bool readEnd = false;
    Ending ending = Ending::Open;
};

QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "fuzz_relay";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

std::string recordOf(qint32 peer, qint32 sequence)
{
    const RecordBytes bytes = encodeRecord({peer, sequence});
    return std::string(bytes.data(), bytes.size());
}

quint16 portOf(int fd, bool peer)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length)
                            : ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return result == 0 ? ntohs(address.sin_port) : 0;
}

// A blocking connect on loopback. libFuzzer's timeout alarm may interrupt it while the
// handshake is under way; the attempt goes on, and its outcome is read once the socket
// is writable.
bool connectTo(int fd, quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return true;
    if (errno != EINTR)
        return false;
    QElapsedTimer timer;
    timer.start();
    pollfd writable{fd, POLLOUT, 0};
    int ready = 0;
    do {
        ready = ::poll(&writable, 1, int(std::max<qint64>(kWaitMs - timer.elapsed(), 0)));
    } while (ready < 0 && errno == EINTR && timer.elapsed() < kWaitMs);
    return ready == 1 && pendingError(fd) == 0;
}

template<typename Done>
bool pumpUntil(Done done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > kWaitMs)
            return false;
        QCoreApplication::processEvents();
    }
    return true;
}

class Run
{
public:
    Run()
    {
        m_server.setListenAddress(INADDR_LOOPBACK);
        m_server.setPort(0);
        m_server.setActive(true);
        FUZZ_CHECK(m_server.localPort() != 0, "the relay does not listen");
    }
    ~Run()
    {
        // The run has been checked: a reset leaves no TIME_WAIT behind, so that thousands
        // of runs a second do not use up the loopback's ephemeral ports.
        const linger abortive{1, 0};
        for (Peer &peer : m_peers) {
            if (peer.fd < 0)
                continue;
            ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            ::close(peer.fd);
        }
    }

    void operate(std::uint8_t op)
    {
        ++m_now;
        Peer &peer = m_peers[(op >> 3) % kPeers];
        const int arg = op >> 5;
        switch (op & 7) {
        case 0: connectPeer(peer); break;
        case 1: sendWhole(peer, arg + 1); break;
        case 2: sendPart(peer, arg % 7 + 1); break;
        case 3: read(peer); break;
        case 4: QCoreApplication::processEvents(); break;
        case 5: closeOrderly(peer); break;
        case 6: halfClose(peer); break;
        case 7: reset(peer); break;
        }
    }

    void check()
    {
        // Everything owed to the peers still open has arrived.
        FUZZ_CHECK(pumpUntil([this] {
                       bool all = true;
                       for (Peer &peer : m_peers) {
                           read(peer);
                           all = all && (peer.fd < 0 || peer.ending != Ending::Open || owedTo(peer).empty());
                       }
                       return all;
                   }),
                   "a peer still open did not get a record it is owed");
        for (Peer &peer : m_peers)
            read(peer);
        m_history.insert(m_history.end(), m_peers, m_peers + kPeers);
        std::vector<std::vector<Tag>> streams;
        for (const Peer &peer : m_history)
            streams.push_back(recordsOf(peer));
        for (std::size_t a = 0; a < streams.size(); ++a) {
            for (std::size_t b = a + 1; b < streams.size(); ++b)
                FUZZ_CHECK(sharedInOneOrder(streams[a], streams[b]), "two peers got shared records in different orders");
        }
    }

private:
    void connectPeer(Peer &peer)
    {
        if (peer.fd >= 0 || m_connects == kMaxConnects)
            return;
        if (peer.serial != 0)
            m_history.push_back(peer);
        peer = Peer();
        peer.serial = ++m_connects;
        peer.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        FUZZ_CHECK(peer.fd >= 0, "socket");
        FUZZ_CHECK(connectTo(peer.fd, m_server.localPort()), "connect");
        const int one = 1;
        ::setsockopt(peer.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const quint16 port = portOf(peer.fd, false);
        FUZZ_CHECK(pumpUntil([&] {
                       for (int i = 0; i < m_server.ActiveConnections(); ++i) {
                           const TcpParticipant *connection = m_server.Connections(i);
                           if (connection->isOpen() && portOf(connection->fd(), true) == port)
                               return true;
                       }
                       return false;
                   }),
                   "the relay did not accept a connection");
        peer.acceptedAt = m_now;
    }

    bool canSend(const Peer &peer) const { return peer.fd >= 0 && peer.ending == Ending::Open; }

    void sendBytes(Peer &peer, const std::string &bytes)
    {
        std::size_t done = 0;
        FUZZ_CHECK(pumpUntil([&] {
                       const ssize_t n = ::send(peer.fd, bytes.data() + done, bytes.size() - done,
                                                MSG_NOSIGNAL | MSG_DONTWAIT);
                       if (n > 0)
                           done += std::size_t(n);
                       read(peer);
                       return done == bytes.size();
                   }),
                   "a peer could not send");
    }

    void sendWhole(Peer &peer, int count)
    {
        if (!canSend(peer))
            return;
        std::string bytes;
        for (int i = 0; i < count; ++i) {
            const std::string record = recordOf(peer.serial, peer.wholeSent + i);
            bytes += record.substr(i == 0 ? peer.partSent.size() : 0);
        }
        sendBytes(peer, bytes);
        peer.partSent.clear();
        peer.wholeSent += count;
        peer.sentAt.resize(std::size_t(peer.wholeSent), m_now);
    }

    void sendPart(Peer &peer, int count)
    {
        if (!canSend(peer))
            return;
        const std::string record = recordOf(peer.serial, peer.wholeSent);
        const std::size_t from = peer.partSent.size();
        const std::size_t to = std::min(from + std::size_t(count), kRecordSize - 1);
        if (to <= from)
            return;
        sendBytes(peer, record.substr(from, to - from));
        peer.partSent = record.substr(0, to);
    }

    void read(Peer &peer)
    {
        while (peer.fd >= 0 && !peer.readEnd) {
            char buffer[4096];
            const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                peer.received.append(buffer, std::size_t(n));
            else if (n == 0)
                peer.readEnd = true;
            else if (errno != EINTR)
                return;
        }
    }

    void closeOrderly(Peer &peer)
    {
        if (peer.fd < 0)
            return;
        if (peer.ending == Ending::Open) {
            // Its own records have come back: the relay has read them all.
            FUZZ_CHECK(pumpUntil([&] {
                           read(peer);
                           return ownEcho(peer) == peer.wholeSent;
                       }),
                       "a peer did not get its own records back");
            peer.ending = Ending::Orderly;
        } else if (peer.ending == Ending::HalfClosed) {
            // Once its echo is through the relay closes its end; closing before that
            // could leave data unread, and the close would become a reset.
            FUZZ_CHECK(pumpUntil([&] {
                           read(peer);
                           return peer.readEnd;
                       }),
                       "the relay never closed a half-closed peer's connection");
        }
        read(peer);
        ::close(peer.fd);
        peer.fd = -1;
    }

    void halfClose(Peer &peer)
    {
        if (!canSend(peer))
            return;
        ::shutdown(peer.fd, SHUT_WR);
        peer.ending = Ending::HalfClosed;
    }

    void reset(Peer &peer)
    {
        if (peer.fd < 0)
            return;
        const linger hard{1, 0};
        ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(peer.fd);
        peer.fd = -1;
        peer.ending = Ending::Reset;
    }

    // The records a peer has received whole, checked to be records sent whole, and of
    // each sender a run of consecutive ones.
    std::vector<Tag> recordsOf(const Peer &peer) const
    {
        std::vector<Tag> tags;
        std::map<qint32, qint32> last;
        for (std::size_t at = 0; at + kRecordSize <= peer.received.size(); at += kRecordSize) {
            const TDrawPoint point = decodeRecord(peer.received.data() + at);
            const Peer *sender = senderOf(point.X);
            FUZZ_CHECK(sender, "a record from no peer");
            FUZZ_CHECK(point.Y >= 0 && point.Y < sender->wholeSent, "a record that was never sent whole");
            const auto previous = last.find(point.X);
            FUZZ_CHECK(previous == last.end() || previous->second + 1 == point.Y,
                       "a sender's records skipped, doubled or reordered");
            last[point.X] = point.Y;
            tags.push_back({point.X, point.Y});
        }
        return tags;
    }

    qint32 ownEcho(const Peer &peer) const
    {
        qint32 count = 0;
        for (const Tag &tag : recordsOf(peer))
            count += tag.peer == peer.serial ? 1 : 0;
        return count;
    }

    // Records owed to an open peer that it has not received yet.
    std::vector<Tag> owedTo(const Peer &observer) const
    {
        std::vector<Tag> got = recordsOf(observer);
        std::sort(got.begin(), got.end());
        std::vector<Tag> owed;
        const auto owe = [&](const Peer &sender) {
            if (sender.serial == 0 || sender.ending == Ending::Reset)
                return;
            for (qint32 y = 0; y < sender.wholeSent; ++y) {
                const Tag tag{sender.serial, y};
                if (sender.sentAt[std::size_t(y)] > observer.acceptedAt
                    && !std::binary_search(got.begin(), got.end(), tag))
                    owed.push_back(tag);
            }
        };
        for (const Peer &sender : m_history)
            owe(sender);
        for (const Peer &sender : m_peers)
            owe(sender);
        return owed;
    }

    const Peer *senderOf(qint32 serial) const
    {
        for (const Peer &peer : m_peers) {
            if (peer.serial == serial && serial != 0)
                return &peer;
        }
        for (const Peer &peer : m_history) {
            if (peer.serial == serial)
                return &peer;
        }
        return nullptr;
    }

    static bool sharedInOneOrder(const std::vector<Tag> &a, const std::vector<Tag> &b)
    {
        std::vector<Tag> sortedA(a), sortedB(b);
        std::sort(sortedA.begin(), sortedA.end());
        std::sort(sortedB.begin(), sortedB.end());
        std::vector<Tag> inA, inB;
        for (const Tag &tag : a) {
            if (std::binary_search(sortedB.begin(), sortedB.end(), tag))
                inA.push_back(tag);
        }
        for (const Tag &tag : b) {
            if (std::binary_search(sortedA.begin(), sortedA.end(), tag))
                inB.push_back(tag);
        }
        return inA == inB;
    }

    TServerSocket m_server;
    Peer m_peers[kPeers];
    std::vector<Peer> m_history; // peers whose slot a later connect took
    std::size_t m_now = 0;
    qint32 m_connects = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    application();
    Run run;
    for (std::size_t i = 0; i < std::min(size, kMaxOperations); ++i)
        run.operate(data[i]);
    run.check();
    return 0;
}
