#include "cluster/redislink.h"

#include <QSocketNotifier>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// The event loop's side of one hiredis connection. hiredis tells it what to watch and,
// when it frees the connection, to stop: from then on the descriptor may belong to
// someone else, and the watch itself may be running, so it goes later.
class Watch : public QObject
{
public:
    explicit Watch(redisAsyncContext *context)
        : m_read(context->c.fd, QSocketNotifier::Read, this)
        , m_write(context->c.fd, QSocketNotifier::Write, this)
    {
        m_read.setEnabled(false);
        m_write.setEnabled(false);
        connect(&m_read, &QSocketNotifier::activated, this, [context] { redisAsyncHandleRead(context); });
        connect(&m_write, &QSocketNotifier::activated, this, [context] { redisAsyncHandleWrite(context); });
    }

    static void attach(redisAsyncContext *context)
    {
        context->ev.data = new Watch(context);
        context->ev.addRead = [](void *watch) { static_cast<Watch *>(watch)->m_read.setEnabled(true); };
        context->ev.delRead = [](void *watch) { static_cast<Watch *>(watch)->m_read.setEnabled(false); };
        context->ev.addWrite = [](void *watch) { static_cast<Watch *>(watch)->m_write.setEnabled(true); };
        context->ev.delWrite = [](void *watch) { static_cast<Watch *>(watch)->m_write.setEnabled(false); };
        context->ev.cleanup = [](void *watch) {
            auto *self = static_cast<Watch *>(watch);
            self->m_read.setEnabled(false);
            self->m_write.setEnabled(false);
            self->deleteLater();
        };
    }

private:
    QSocketNotifier m_read;
    QSocketNotifier m_write;
};

} // namespace

RedisLink::RedisLink(const ClusterAddress &address, QObject *parent)
    : QObject(parent)
    , m_address(address)
{
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(kConnectTimeout);
    connect(&m_connectTimer, &QTimer::timeout, this, &RedisLink::timedOut);
}

RedisLink::~RedisLink()
{
    close();
}

void RedisLink::open()
{
    close();
    m_greeting.clear();
    redisAsyncContext *context = redisAsyncConnect(m_address.host.constData(), m_address.port);
    if (!context) {
        reportLater(QStringLiteral("out of memory"));
        return;
    }
    if (context->err) {
        const QString reason = QString::fromUtf8(context->errstr);
        redisAsyncFree(context);
        reportLater(reason);
        return;
    }
    // Programs this process starts must not keep the connection open, and a command
    // goes out at once, not after the reply to the one before.
    ::fcntl(context->c.fd, F_SETFD, FD_CLOEXEC);
    const int one = 1;
    ::setsockopt(context->c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    context->data = this;
    // The watch comes first: setting the connect callback asks it to wait for writability.
    Watch::attach(context);
    redisAsyncSetConnectCallback(context, &RedisLink::onConnect);
    redisAsyncSetDisconnectCallback(context, &RedisLink::onDisconnect);
    m_context = context;
    m_connectTimer.start();
}

void RedisLink::close()
{
    m_connectTimer.stop();
    m_connected = false;
    if (!m_context)
        return;
    redisAsyncContext *context = std::exchange(m_context, nullptr);
    // Whatever hiredis still reports of it is no longer ours to hear.
    context->data = nullptr;
    redisAsyncFree(context);
}

void RedisLink::timedOut()
{
    const QString seconds = QString::number(std::chrono::duration<double>(kConnectTimeout).count());
    if (m_greeting.isEmpty())
        fail(QStringLiteral("no answer to the connection within %1 s").arg(seconds));
    else
        fail(QStringLiteral("connected, but no reply to %1 within %2 s").arg(QString::fromLatin1(m_greeting), seconds));
}

// Called within hiredis's connect callback, which writes what is queued as soon as it
// returns.
void RedisLink::greet()
{
    std::vector<QByteArray> command{"PING"};
    if (m_address.password) {
        command = {"AUTH", *m_address.password};
        if (!m_address.user.isEmpty())
            command.insert(command.begin() + 1, m_address.user);
    }
    m_greeting = command.front();
    if (!queue(command, [this](const redisReply &reply) { greeted(reply); }))
        reportLater(QStringLiteral("cannot send a command"));
}

void RedisLink::greeted(const redisReply &reply)
{
    if (reply.type == REDIS_REPLY_ERROR) {
        QString said = QString::fromUtf8(reply.str, qsizetype(reply.len));
        // A server that does not know AUTH may say back what came with it.
        if (m_address.password && !m_address.password->isEmpty())
            said.replace(QString::fromUtf8(*m_address.password), QStringLiteral("***"));
        fail(m_address.password ? QStringLiteral("it refused the password (%1)").arg(said)
                                : QStringLiteral("it answered PING with %1").arg(said));
        return;
    }
    m_connectTimer.stop();
    m_connected = true;
    emit connected();
}

void RedisLink::fail(const QString &reason)
{
    close();
    emit lost(reason);
}

void RedisLink::onConnect(const redisAsyncContext *context, int status)
{
    auto *self = static_cast<RedisLink *>(context->data);
    if (!self)
        return;
    if (status != REDIS_OK) {
        // hiredis frees the context after this returns.
        self->m_context = nullptr;
        self->m_connectTimer.stop();
        emit self->lost(QString::fromUtf8(context->errstr));
        return;
    }
    self->greet();
}

void RedisLink::onDisconnect(const redisAsyncContext *context, int status)
{
    auto *self = static_cast<RedisLink *>(context->data);
    if (!self)
        return;
    self->m_context = nullptr;
    self->m_connected = false;
    self->m_connectTimer.stop();
    const QString reason = status == REDIS_OK ? QStringLiteral("connection closed") : QString::fromUtf8(context->errstr);
    if (self->m_sending)
        self->reportLater(reason);
    else
        emit self->lost(reason);
}

bool RedisLink::queue(const std::vector<QByteArray> &arguments, ReplyHandler handler)
{
    std::vector<const char *> pointers;
    std::vector<std::size_t> sizes;
    pointers.reserve(arguments.size());
    sizes.reserve(arguments.size());
    for (const QByteArray &argument : arguments) {
        pointers.push_back(argument.constData());
        sizes.push_back(std::size_t(argument.size()));
    }
    auto *pending = new ReplyHandler(std::move(handler));
    if (redisAsyncCommandArgv(m_context, &RedisLink::onReply, pending, int(arguments.size()), pointers.data(),
                              sizes.data())
        != REDIS_OK) {
        delete pending;
        return false;
    }
    return true;
}

void RedisLink::send(const std::vector<QByteArray> &arguments, ReplyHandler handler)
{
    if (!m_context)
        return;
    if (!queue(arguments, std::move(handler))) {
        close();
        reportLater(QStringLiteral("cannot send a command"));
        return;
    }
    // Out now rather than a pass of the event loop later: a record's way round Redis is
    // most of what a cluster adds to its delay. A failure found here frees the context,
    // and is told later (onDisconnect), so that the caller finishes what it was doing.
    // Within one of this context's own callbacks hiredis must not free it: the write
    // waits for the event loop there.
    if (m_context->c.flags & REDIS_IN_CALLBACK)
        return;
    m_sending = true;
    redisAsyncHandleWrite(m_context);
    m_sending = false;
}

void RedisLink::reportLater(const QString &reason)
{
    QMetaObject::invokeMethod(this, [this, reason] { emit lost(reason); }, Qt::QueuedConnection);
}

void RedisLink::onReply(redisAsyncContext *context, void *reply, void *handler)
{
    auto *pending = static_cast<ReplyHandler *>(handler);
    // No reply: the connection went first, and lost() has said so or will.
    if (reply && context->data)
        (*pending)(*static_cast<redisReply *>(reply));
    delete pending;
}
