#pragma once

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
class RedisLink : public QObject
{
    Q_OBJECT
public:
    using ReplyHandler = std::function<void(const redisReply &reply)>;

    // A server that neither accepts nor refuses counts as unreachable after this long.
    static constexpr std::chrono::milliseconds kConnectTimeout{5000};

    RedisLink(const QByteArray &host, quint16 port, QObject *parent = nullptr);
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
    void fail(const QString &reason);
    void reportLater(const QString &reason);

    QByteArray m_host;
    quint16 m_port;
    redisAsyncContext *m_context = nullptr;
    bool m_connected = false;
    // Inside send(): a failure found there waits for the caller to finish.
    bool m_sending = false;
    QTimer m_connectTimer;
};
