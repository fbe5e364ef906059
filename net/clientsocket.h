#pragma once

#include "connection.h"
#include "drawpoint.h"
#include "recordlog.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class SocketPoller;

// The link to the relay: one non-blocking connection attempt to a numeric IPv4
// address, then records in both directions. Records handed over while the link is
// not connected are dropped; records the system cannot take at once wait, in order.
// Failures of notifications are reported through error(), never thrown out of the
// event loop.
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
    // true starts one connection attempt and returns before it has an outcome; a
    // failure known at once throws ESocketError. false closes the link.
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
    RecordLog m_outbox;
};
