#pragma once

// The program's own TCP port on loopback, seen from the test: whether it can be bound,
// whether anything listens there, a socket that holds it taken, and two plain clients of
// whatever relay listens there (one that only reads, one that draws and reads its echo).
// Blocking calls with poll(), each bounded in time: the relay is another process.

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QPoint>
#include <QString>
#include <QtEndian>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

inline constexpr quint16 kPort = 51;

inline sockaddr_in inetAddress(quint16 port, quint32 address = INADDR_LOOPBACK)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = htonl(address);
    return result;
}

// Why the program could not listen on port 51 here, or an empty string. The program
// sets SO_REUSEADDR, so connections of earlier runs still in TIME_WAIT do not count.
inline QString port51Problem()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QStringLiteral("socket() failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = inetAddress(kPort);
    QString problem;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        problem = QStringLiteral("cannot bind 127.0.0.1:51 (%1): these tests need port 51 free and the right to "
                                 "bind it (root or CAP_NET_BIND_SERVICE)")
                      .arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
    ::close(fd);
    return problem;
}

inline bool somethingListensOnPort51()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in address = inetAddress(kPort);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Holds 0.0.0.0:51 bound without listening, so that the program can neither listen
// there nor reach anything. SO_REUSEADDR is on only while binding, to get past
// connections of earlier runs in TIME_WAIT; once it is off again the program's own
// bind conflicts with this socket.
inline int blockPort51(QString *problem)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *problem = QStringLiteral("socket() failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
    }
    int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    const sockaddr_in address = inetAddress(kPort, INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        *problem = QStringLiteral("cannot bind 0.0.0.0:51: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return -1;
    }
    reuse = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    return fd;
}

// A plain client of the relay that only listens: it sees every record the relay
// sends to its clients, in order.
class RelayObserver
{
public:
    ~RelayObserver() { close(); }

    bool open()
    {
        close();
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        const sockaddr_in address = inetAddress(kPort);
        if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            close();
            return false;
        }
        return true;
    }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Takes whatever has arrived, waiting at most waitMs for the first byte.
    void read(int waitMs = 0)
    {
        if (m_fd < 0)
            return;
        pollfd waiting{m_fd, POLLIN, 0};
        if (::poll(&waiting, 1, waitMs) <= 0)
            return;
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            return;
        m_pending.append(buffer, int(n));
        while (m_pending.size() >= 8) {
            const auto *bytes = reinterpret_cast<const uchar *>(m_pending.constData());
            records.append(QPoint(qFromLittleEndian<qint32>(bytes), qFromLittleEndian<qint32>(bytes + 4)));
            m_pending.remove(0, 8);
        }
    }

    // Reads until count records have come, for at most timeoutMs.
    bool waitForCount(int count, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            read(20);
            if (records.size() >= count)
                return true;
            if (timer.elapsed() >= timeoutMs)
                return false;
            QCoreApplication::processEvents();
        }
    }

    QList<QPoint> records;

private:
    int m_fd = -1;
    QByteArray m_pending;
};

// A peer of the relay that draws without a window: it sends records and reads back
// their echo, as a window does, so that the relay never takes it for a reader that
// stopped.
class RoomPainter
{
public:
    ~RoomPainter()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Dials address (host order) on port 51.
    bool open(quint32 address = INADDR_LOOPBACK)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = inetAddress(kPort, address);
        return m_fd >= 0 && ::connect(m_fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0;
    }

    // Sends records and waits until their echo has come back whole.
    bool draw(const QByteArray &records, int timeoutMs, QString *problem)
    {
        return exchange(records, true, timeoutMs, problem);
    }
    // Sends records without waiting for their echo: in a room with history the picture
    // comes first, and there is no telling where it ends.
    bool send(const QByteArray &records, int timeoutMs, QString *problem)
    {
        return exchange(records, false, timeoutMs, problem);
    }

    const QByteArray &echo() const { return m_echo; }

private:
    bool exchange(const QByteArray &records, bool waitForEcho, int timeoutMs, QString *problem)
    {
        const qsizetype echoEnd = m_echo.size() + records.size();
        qsizetype sent = 0;
        QElapsedTimer timer;
        timer.start();
        while (sent < records.size() || (waitForEcho && m_echo.size() < echoEnd)) {
            if (timer.elapsed() > timeoutMs) {
                *problem = QStringLiteral("after %1 ms %2 of %3 bytes were sent and %4 came back")
                               .arg(timer.elapsed())
                               .arg(sent)
                               .arg(records.size())
                               .arg(m_echo.size());
                return false;
            }
            pollfd waiting{m_fd, short(POLLIN | (sent < records.size() ? POLLOUT : 0)), 0};
            if (::poll(&waiting, 1, 100) <= 0)
                continue;
            if (waiting.revents & POLLOUT) {
                const ssize_t n = ::send(m_fd, records.constData() + sent, std::size_t(records.size() - sent),
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0)
                    sent += n;
                else if (errno != EAGAIN && errno != EINTR)
                    return failed(problem, "send");
            }
            if (waiting.revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[65536];
                const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0) {
                    *problem = QStringLiteral("the relay closed the connection after %1 bytes of echo")
                                   .arg(m_echo.size());
                    return false;
                }
                if (n > 0)
                    m_echo.append(buffer, int(n));
                else if (errno != EAGAIN && errno != EINTR)
                    return failed(problem, "recv");
            }
        }
        return true;
    }

    static bool failed(QString *problem, const char *call)
    {
        *problem = QStringLiteral("%1 failed: %2").arg(QLatin1String(call), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }

    int m_fd = -1;
    QByteArray m_echo;
};
