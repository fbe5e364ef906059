#pragma once

#include "connection.h"
#include "drawpoint.h"
#include "recordlog.h"

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

class SocketPoller;

// The listening side: accepts connections, keeps them in acceptance order, reports
// their data through OnClientRead and writes to all of them from one shared log.
// A connection that closes leaves the list in a later pass of the event loop, never
// while a handler runs. Failures are reported through error(), never thrown out of
// the event loop.
class TServerSocket : public QObject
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

    bool Active() const { return m_listenFd >= 0; }
    // Listening starts or fails inside the call; failure throws ESocketError.
    void setActive(bool active);
    // The port actually bound, which differs from Port() when that is 0.
    quint16 localPort() const;

    int ActiveConnections() const { return int(m_connections.size()); }
    Connection *Connections(int index) const { return m_connections.at(std::size_t(index)).get(); }

    // Queues data once for every open connection, in list order. A connection that
    // cannot take it now gets it when it can; one that falls more than kMaxBacklog
    // behind is cut off without disturbing the others.
    void SendToAll(const char *data, std::size_t size);

    std::function<void(TServerSocket &server, Connection &connection)> OnClientRead;

signals:
    void error(const QString &message);

private:
    void dispatch();
    void acceptPending();
    static bool outOfResources(int error);
    void pauseAccepting();
    void resumeAccepting();
    void handleEvents(Connection &connection, quint32 events);
    void flushConnection(Connection &connection);
    void flushAll();
    void watchWrite(Connection &connection, bool on);
    void closeConnection(Connection &connection);
    void removeClosed();
    void shutDown();
    void report(const std::exception &failure);

    quint16 m_port = kSketchPort;
    quint32 m_listenAddress = 0;
    int m_backlog = 5;
    int m_listenFd = -1;
    SocketPoller *m_poller = nullptr;
    std::vector<std::unique_ptr<Connection>> m_connections;
    RecordLog m_log;
    bool m_dispatching = false;
    bool m_flushPending = false;
    bool m_removalPending = false;
    bool m_acceptPaused = false;
    bool m_acceptFailing = false;
};
