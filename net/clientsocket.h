#pragma once

#include "net/connection.h"
#include "net/drawpoint.h"
#include "net/reconnectbackoff.h"
#include "net/recordlog.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class SocketPoller;

// The link to the relay: a non-blocking connection to a numeric IPv4 address, then
// records in both directions. Records handed over while the link is not connected are
// dropped; records the system cannot take at once wait, in order. Failures of
// notifications are reported through error(), never thrown out of the event loop.
//
// A link that has stood and is lost (the relay restarts, crashes, resets it) tries
// again on its own, after the waits of a ReconnectBackoff, for as long as it is
// active: a relay that kept its room sends its picture first, so the window is whole
// again. Those attempts report nothing; the loss itself is reported as any failure of
// a standing link is (an orderly close: nothing). A first attempt that fails is
// reported, and the link stays closed: nothing says that the address was ever right.
// Records dragged while the link is down are dropped, not kept for later.
class TClientSocket : public QObject
{
    Q_OBJECT
public:
    explicit TClientSocket(QObject *parent = nullptr);
    ~TClientSocket() override;

    QString Address() const { return m_address; }
    void setAddress(const QString &address);
    quint16 Port() const { return m_port; }
    void setPort(quint16 port) { m_port = port; }

    // True only while connected.
    bool Active() const { return m_state == State::Connected; }
    // true starts a connection attempt and returns before it has an outcome; a failure
    // known at once throws ESocketError. false closes the link and stops any attempt
    // to come back.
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
    void dispatch();
    void handleEvents(quint32 events);
    void flush();
    void watchWrite(bool on);
    void closeLink(State next = State::Closed);

    QString m_address;
    quint16 m_port = kSketchPort;
    State m_state = State::Inactive;
    std::unique_ptr<Connection> m_link;
    SocketPoller *m_poller = nullptr;
    // What the window sent, from the first byte the link has not sent yet on.
    RecordLog m_outbox;
    quint64 m_sentPosition = 0;
    // The link has stood since it was made active, so losing it means trying again.
    bool m_rejoining = false;
    // The link now held was made by trying again. Its loss is not reported: the user
    // heard of the first loss, and a relay that keeps failing would otherwise open a box
    // after every wait.
    bool m_rejoined = false;
    ReconnectBackoff m_backoff;
    QTimer m_rejoinTimer;
};
