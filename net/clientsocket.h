#pragma once

#include "net/drawpoint.h"
#include "net/reconnectbackoff.h"
#include "net/recordframer.h"
#include "net/recordlog.h"
#include "net/socketpoller.h"
#include "net/streamlink.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

// The link to the relay: a non-blocking connection to a numeric IPv4 address, then
// records in both directions. Records handed over while the link is not connected are
// dropped; records the system cannot take at once wait, in order. Its StreamLink is
// watched by the thread's SocketPoller, beside the window's relay's sockets. Failures of
// notifications are reported through error(), never thrown out of the event loop.
//
// Once made active, the link keeps trying to reach its relay until it is made inactive
// again: after a first attempt that fails (the relay is not up yet) as after the loss
// of a connected link (the relay restarts, crashes, resets it), each new attempt after
// a wait drawn by a ReconnectBackoff, which the link tells what it carried. A relay that kept its room sends its picture
// first, so the window is whole once it is back. The first failure is reported as any
// failure is (an orderly close: nothing); nothing after it is, neither the attempts
// nor the loss of a link they made: the user has heard that the relay is away, and a
// relay that keeps failing would otherwise bring a box after every wait. Records
// dragged while the link is down are dropped, not kept for later.
class TClientSocket : public QObject, private SocketPoller::Handler
{
    Q_OBJECT
public:
    explicit TClientSocket(QObject *parent = nullptr, ReconnectBackoff backoff = ReconnectBackoff());
    ~TClientSocket() override;

    QString Address() const { return m_address; }
    void setAddress(const QString &address);
    quint16 Port() const { return m_port; }
    void setPort(quint16 port) { m_port = port; }

    // True only while connected.
    bool Active() const { return m_state == State::Connected; }
    // true starts a connection attempt and returns before it has an outcome; a failure
    // known at once throws ESocketError, and the link tries again later all the same.
    // false closes the link and stops any attempt to come back.
    void setActive(bool active);

    // Sends count bytes, or queues what the system cannot take yet. Returns count,
    // or 0 with nothing sent while the link is not connected. A hard error closes
    // the link and throws.
    int SendBuf(const void *data, int count);
    // Hands every whole record that has arrived to sink, in order.
    void receiveRecords(const RecordSink &sink);

    std::function<void(TClientSocket &client)> OnRead;

signals:
    void error(const QString &message);

private:
    enum class State { Inactive, Connecting, Connected, Closed };

    // Opens the socket and starts connecting; throws when that fails at once.
    void open();
    // The connection has come about.
    void stand();
    void rejoin();
    void pollEvents(quint32 events) override;
    void handleEvents(quint32 events);
    void flush();
    void closeLink(State next = State::Closed);

    QString m_address;
    quint16 m_port = kSketchPort;
    State m_state = State::Inactive;
    std::shared_ptr<SocketPoller> m_poller;
    std::unique_ptr<StreamLink> m_link;
    RecordFramer m_framer;
    // What the window sent, from the first byte the link has not sent yet on.
    RecordLog m_outbox;
    quint64 m_sentPosition = 0;
    // Made active and not made inactive since: a loss means trying again.
    bool m_rejoining = false;
    // The link now held was made by trying again, so its failures are not reported.
    bool m_rejoined = false;
    ReconnectBackoff m_backoff;
    QTimer m_rejoinTimer;
};
