#pragma once

#include "app/logthrottle.h"
#include "app/relayoptions.h"
#include "app/roomregistry.h"
#include "net/admission.h"
#include "net/serversocket.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

class QEventLoop;
class ClusterLink;
class TlsFront;
class WebFront;

// sketchpad-relay put together from its options: its rooms (RoomRegistry: the default
// room, its memory and file, and the named rooms), the default room shared through
// Redis, the TCP port, whose connections join the room their local address names
// (--room-at), the web port, one admission for every port, and a log that summarises
// what peers can provoke by the thousand.
//
// start() opens the parts in the order that keeps anyone from joining a half-made room:
// the room file before any port listens (a file that is not a room leaves it untouched),
// the cluster's picture before anyone can connect, the TCP port, then the web port
// (over TLS, its TlsFront listens and the WebFront serves what it decrypts).
// Only once every part is up does it say where it serves: the addresses windows type
// and the page's links, one for each address of this machine that reaches the port.
// stop() closes them the other way round and the room file last, so that every record
// the room took reaches it. Constructing raises the process's descriptor limit, once,
// so that every port counts on the same budget; start() blocks, in an event loop of its
// own, until a cluster's picture is in, for kJoinTimeout at most, and interrupt() ends
// that wait at once.
class Relay
{
public:
    // Why the relay cannot start; what() is the log's line.
    class StartError : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    using Log = std::function<void(const QString &line)>;

    Relay(const RelayOptions &options, Log log);
    // Without stop(), after a failed start, each part closes itself.
    ~Relay();

    // A cluster's relay that has not got the room's picture from Redis after this long
    // gives up its start. Reaching Redis has its own, shorter, deadline
    // (RedisLink::kConnectTimeout).
    static constexpr std::chrono::seconds kJoinTimeout{30};

    // False when interrupt() came first. Throws StartError.
    bool start();
    // Ends a start that waits; after the start, nothing.
    void interrupt();
    void stop();
    // Reads the web port's certificate and key again, for the connections that come
    // next (SIGHUP); a pair that does not load leaves the one in use, said in the log.
    void reloadTls();

private:
    void openRoomFiles();
    void prepareServer();
    bool joinCluster();
    void listen();
    void serveWeb();
    void listenWeb();
    bool clearRoom(const QByteArray &name);
    void announce() const;
    Room *roomAt(quint32 localAddress, QString *refusal);

    const RelayOptions m_options;
    const Log m_log;
    const int m_descriptors;
    Admission m_admission;
    // A peer can provoke the same failure, or refusal, thousands of times a second.
    LogThrottle m_failures;
    // Outlives every port: their participants are members of its rooms.
    RoomRegistry m_rooms;
    TServerSocket m_server;
    // Gone before the rooms it shares.
    std::unique_ptr<ClusterLink> m_cluster;
    std::unique_ptr<WebFront> m_web;
    // In front of m_web with --tls-cert, which then listens on its own: gone before it.
    std::unique_ptr<TlsFront> m_tls;
    bool m_interrupted = false;
    // The start's own event loop while it waits.
    QEventLoop *m_waiting = nullptr;
};
