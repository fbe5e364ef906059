#pragma once

#include "net/admission.h"
#include "net/drawpoint.h"
#include "net/peerruletable.h"
#include "net/room.h"
#include "net/socketpoller.h"
#include "net/tcpparticipant.h"

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

struct sockaddr_in;

// The listening side: accepts connections into its room and keeps them in acceptance
// order. Each relays what its peer sends through the room, to every connection in the
// room's order; OnClientRead, when set, takes a connection's read notifications
// instead, and a handler that relays calls its relay(). A connection that closes leaves
// the list in a later pass of the event loop, never while a handler runs. A connection's
// failure is reported once, when it closes, after what its peer sent before it has been
// read. Failures are reported through error(), never thrown out of the event loop.
//
// Its listener and its connections are watched by the thread's SocketPoller, the one
// poll loop every socket of the thread shares. A long delivery pass in its room stops
// every so often to read what the room's participants have sent meanwhile
// (Room::setInputPoll(), SocketPoller::takeInput()): the listener is not among them, and
// its newcomers wait for the next pass, since a pass must not seat members.
//
// With a room chooser, each connection joins the room its local address leads to (a
// relay of many rooms, one address each); without one, every connection joins room().
// With a PeerRuleTable, a newcomer is judged by the rules of the local address it
// reached: from a denied address it is reset as it is accepted, before any limit counts
// it, and from outside the addresses that may draw it is seated muted: it receives
// everything and its records are dropped (RoomMember::mute()).
//
// With an Admission, a newcomer over its limits is closed as it is accepted, and said so
// through notice(); without one (the window's relay) every newcomer is taken. When the
// system runs out of descriptors the listener rests a moment instead of being woken for
// the same waiting connection again and again, and takes it once a connection closes.
class TServerSocket : public QObject, private SocketPoller::Handler
{
    Q_OBJECT
public:
    explicit TServerSocket(QObject *parent = nullptr);
    ~TServerSocket() override;

    quint16 Port() const { return m_port; }
    void setPort(quint16 port) { m_port = port; }
    // IPv4 address to listen on, host byte order; 0 means every interface.
    void setListenAddress(quint32 address) { m_listenAddress = address; }
    void setBacklog(int backlog) { m_backlog = backlog; }
    // > 0: each connection's socket takes only about this much beyond what its peer's
    // window lets out (see limitUnsent()), so that a peer that does not read costs the
    // system little; 0 leaves the system's buffers as they are.
    void setUnsentLimit(int bytes) { m_unsentLimit = bytes; }
    // true: each connection's socket sends a small write at once, without waiting for the
    // peer to acknowledge the last (Nagle's algorithm off). A peer that draws delays its
    // acknowledgements to carry them on its next record, so with Nagle's algorithm its own
    // record came back only once it sent the next one, some 5 ms later at a person's
    // pace, 40 ms once it stopped. false, as a window's relay: the system's default.
    void setNoDelay(bool on) { m_noDelay = on; }
    // A connection the room cuts off for not reading is reset, so that what waits for
    // it is dropped at once instead of being held by the system until the peer reads,
    // which it may never do; without this it ends in order, as a window's relay does.
    void setResetOnCut(bool on) { m_resetOnCut = on; }
    // nullptr: no limits. Must outlive the connections it admitted.
    void setAdmission(Admission *admission) { m_admission = admission; }
    // nullptr, the default: every address is taken, and may draw. Must outlive the socket.
    void setPeerRules(const PeerRuleTable *rules) { m_peerRules = rules; }

    bool Active() const { return m_listenFd >= 0; }
    // Listening starts or fails inside the call; failure throws ESocketError.
    void setActive(bool active);
    // The port actually bound, which differs from Port() when that is 0.
    quint16 localPort() const;

    int ActiveConnections() const { return int(m_connections.size()); }
    TcpParticipant *Connections(int index) const { return m_connections.at(std::size_t(index)).get(); }

    // Every connection is a member of this room, unless a room chooser says otherwise,
    // and other kinds of participant may join it.
    Room &room() { return m_room; }
    // Which room a newcomer joins, by the local address it reached (IPv4, host order);
    // nullptr refuses it, closed as it is accepted, and *refusal is said through
    // notice(). The rooms it gives must outlive the connections in them; each long
    // delivery pass of theirs should call pollInput().
    using RoomChooser = std::function<Room *(quint32 localAddress, QString *refusal)>;
    void setRoomChooser(RoomChooser chooser) { m_chooseRoom = std::move(chooser); }
    // Takes the input that is ready now, for a room's long delivery pass
    // (Room::setInputPoll(), SocketPoller::takeInput()): every participant of every room
    // on the thread's poll loop, TCP or web, is read, each within a batch of its room;
    // the listener's newcomers wait for the next pass, since a pass must not seat members.
    void pollInput();
    // Publishes data in the room: every open connection gets it, in list order.
    void SendToAll(const char *data, std::size_t size);

    std::function<void(TServerSocket &server, TcpParticipant &connection)> OnClientRead;

    // Totals since the socket was made, for whoever watches the relay.
    struct Counters
    {
        quint64 wakeUps = 0;      // passes of the thread's poll loop
        quint64 acceptPauses = 0; // times the listener rested for want of descriptors
        quint64 refusedDenied = 0; // newcomers from an address of --deny
    };
    Counters counters() const;

signals:
    void error(const QString &message);
    // What an operator should know that is no failure of the relay, such as a refusal.
    void notice(const QString &message);

private:
    // The listener's notifications.
    void pollEvents(quint32 events) override;
    // The room a newcomer that reached localAddress on fd joins; nullptr when it is
    // refused (and closed).
    Room *roomFor(int fd, quint32 localAddress);
    void acceptPending();
    void readable(TcpParticipant &connection);
    // Whether the limits let the connection on fd in; if not, it is closed.
    bool admit(int fd, const sockaddr_in &peer, Admission::Ticket *ticket);
    static bool outOfResources(int error);
    void pauseAccepting();
    void resumeAccepting();
    void connectionClosed(TcpParticipant *connection);
    void removeClosed();
    void shutDown();
    void report(const std::exception &failure);

    quint16 m_port = kSketchPort;
    quint32 m_listenAddress = 0;
    int m_backlog = 5;
    Admission *m_admission = nullptr;
    const PeerRuleTable *m_peerRules = nullptr;
    int m_unsentLimit = 0;
    bool m_noDelay = false;
    bool m_resetOnCut = false;
    int m_listenFd = -1;
    std::shared_ptr<SocketPoller> m_poller;
    Room m_room;
    RoomChooser m_chooseRoom;
    std::vector<std::unique_ptr<TcpParticipant>> m_connections;
    bool m_removalPending = false;
    bool m_acceptPaused = false;
    bool m_acceptFailing = false;
    Counters m_counters;
};
