#pragma once

#include "cluster/clusteraddress.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <vector>

struct redisAsyncContext;
struct redisReply;

// One connection to a Redis server, driven by the event loop: commands go out without
// waiting, and each reply comes back, in order, to the handler given with its command.
// When the connection fails or drops, lost() says why once and the pending handlers are
// dropped unanswered; open() starts a new connection.
//
// A connection counts only once Redis has answered on it: every connection first says
// AUTH, with the address's user and password, or PING without one, and connected()
// follows the reply. So a server that accepts and never answers, or a port that is not
// Redis, is lost within kConnectTimeout like one that never accepts, and a refused
// password is lost with the server's own reason, the password hidden if it says it back.
class RedisLink : public QObject
{
    Q_OBJECT
public:
    using ReplyHandler = std::function<void(const redisReply &reply)>;

    // A server that has not accepted and answered the first command after this long
    // counts as unreachable.
    static constexpr std::chrono::milliseconds kConnectTimeout{5000};

    explicit RedisLink(const ClusterAddress &address, QObject *parent = nullptr);
    ~RedisLink() override;
    RedisLink(const RedisLink &) = delete;
    RedisLink &operator=(const RedisLink &) = delete;

    // connected() or lost() follows, never within the call.
    void open();
    // Ends the connection without a word; pending handlers are dropped.
    void close();
    bool isConnected() const { return m_connected; }
    // Queues a command; its handler runs with the reply, an error reply included.
    void send(const std::vector<QByteArray> &arguments, ReplyHandler handler);

signals:
    void connected();
    void lost(const QString &reason);

private:
    static void onConnect(const redisAsyncContext *context, int status);
    static void onDisconnect(const redisAsyncContext *context, int status);
    static void onReply(redisAsyncContext *context, void *reply, void *handler);
    void greet();
    void greeted(const redisReply &reply);
    bool queue(const std::vector<QByteArray> &arguments, ReplyHandler handler);
    void timedOut();
    void fail(const QString &reason);
    void reportLater(const QString &reason);

    ClusterAddress m_address;
    // The first command's name, for a reason that says what did not answer.
    QByteArray m_greeting;
    redisAsyncContext *m_context = nullptr;
    bool m_connected = false;
    // Inside send(): a failure found there waits for the caller to finish.
    bool m_sending = false;
    QTimer m_connectTimer;
};
