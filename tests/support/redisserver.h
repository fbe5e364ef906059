#pragma once

// A redis-server of the test's own, on a loopback port, with its data in a temporary
// folder that outlives a stop, so that a restart finds the room again. Besides its
// default user (no password, or requirePassword()'s) it has a user with only the
// relay's rights (kRelayRights): relays that use relayUrl() show that these are enough.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <hiredis/hiredis.h>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

class RedisServer
{
public:
    static constexpr const char *kCannotStart = "cannot start redis-server (scripts/install-deps.sh installs it)";
    static constexpr int kPortTries = 5;
    static constexpr int kStartTimeoutMs = 5000;
    static constexpr const char *kRelayUser = "relay";
    static constexpr const char *kRelayPassword = "s3cret:@/%pw";
    // What a relay needs: the keys of its rooms, and the commands it sends (AUTH needs no
    // right), those its scripts call included. The manual page lists the same.
    static QStringList relayRights()
    {
        return {"resetkeys", "~sketchpad:*", "resetchannels", "-@all", "+eval", "+xread", "+hmget", "+xadd",
                "+xrange", "+xtrim", "+xinfo|stream", "+hget", "+hset", "+del", "+exists", "+type",
                "+client|id", "+client|unblock"};
    }

    ~RedisServer() { stop(); }

    // Before start(): the default user's password (requirepass), which command() gives too.
    void requirePassword(const QByteArray &password) { m_password = password; }

    // Picks a port that the system says is free; another program may take it before
    // Redis binds it, so a clash tries another.
    bool start()
    {
        for (int i = 0; i < kPortTries; ++i) {
            m_port = freePort();
            if (m_port != 0 && launch())
                return true;
        }
        return false;
    }
    // Same port, same data.
    bool restart() { return launch(); }
    // Same port, nothing kept: as a server without persistence comes back.
    bool restartEmpty()
    {
        for (const QString &entry : QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
            QFileInfo info(QDir(m_dir.path()), entry);
            if (info.isDir())
                QDir(info.filePath()).removeRecursively();
            else
                QFile::remove(info.filePath());
        }
        return launch();
    }
    // SIGTERM: Redis writes its data out before it goes.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
    quint16 port() const { return m_port; }
    QString url(const QString &room) const { return QStringLiteral("redis://127.0.0.1:%1/%2").arg(m_port).arg(room); }
    // As the user with the relay's rights alone.
    QString relayUrl(const QString &room) const
    {
        // Put together, not with arg(): the encoded password holds '%'.
        return QStringLiteral("redis://") + QString::fromLatin1(kRelayUser) + QLatin1Char(':')
               + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(kRelayPassword)))
               + QStringLiteral("@127.0.0.1:%1/%2").arg(m_port).arg(room);
    }

    using Reply = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;
    // One command on a connection of its own; a null reply if Redis did not answer.
    Reply command(const std::vector<QByteArray> &arguments) const
    {
        const timeval limit{2, 0};
        redisContext *context = redisConnectWithTimeout("127.0.0.1", m_port, limit);
        if (!context || context->err) {
            redisFree(context);
            return Reply(nullptr, freeReplyObject);
        }
        if (!m_password.isEmpty()) {
            Reply auth(static_cast<redisReply *>(redisCommand(context, "AUTH %b", m_password.constData(),
                                                              std::size_t(m_password.size()))),
                       freeReplyObject);
            if (!auth || auth->type == REDIS_REPLY_ERROR) {
                redisFree(context);
                return Reply(nullptr, freeReplyObject);
            }
        }
        std::vector<const char *> pointers;
        std::vector<std::size_t> sizes;
        for (const QByteArray &argument : arguments) {
            pointers.push_back(argument.constData());
            sizes.push_back(std::size_t(argument.size()));
        }
        auto *reply = static_cast<redisReply *>(
            redisCommandArgv(context, int(arguments.size()), pointers.data(), sizes.data()));
        redisFree(context);
        return Reply(reply, freeReplyObject);
    }

private:
    static quint16 freePort()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        quint16 port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        ::close(fd);
        return port;
    }

    bool launch()
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("redis-server"),
                                                               {QStringLiteral("/usr/bin"), QStringLiteral("/usr/sbin")});
        if (program.isEmpty() || !m_dir.isValid())
            return false;
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QStringList arguments{"--port", QString::number(m_port), "--bind", "127.0.0.1", "--save", "",
                              "--appendonly", "yes", "--dir", m_dir.path(), "--daemonize", "no",
                              // DEBUG SLEEP stands for a server that stops answering for a while.
                              "--enable-debug-command", "local"};
        arguments << "--user" << kRelayUser << "on" << QLatin1Char('>') + QString::fromLatin1(kRelayPassword)
                  << relayRights();
        if (!m_password.isEmpty())
            arguments << "--requirepass" << QString::fromUtf8(m_password);
        m_process.start(program, arguments);
        if (!m_process.waitForStarted(kStartTimeoutMs))
            return false;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kStartTimeoutMs && m_process.state() == QProcess::Running) {
            // Ours, not another server that had the port first.
            const Reply dir = command({"CONFIG", "GET", "dir"});
            if (dir && dir->type == REDIS_REPLY_ARRAY && dir->elements == 2) {
                if (QDir(QString::fromUtf8(dir->element[1]->str)) == QDir(m_dir.path()))
                    return true;
                break;
            }
            QThread::msleep(20);
        }
        stop();
        return false;
    }

    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    QByteArray m_password;
};
