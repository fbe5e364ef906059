#pragma once

// What the web benchmark's scenarios share: the relay they start, the event loop they
// pump without spinning, and the check that every record came, once and in order.

#include "bench/benchkit.h"
#include "bench/processprobe.h"
#include "net/recordframer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace webbench {

constexpr int kWaitMs = 120000;

using bench::fail;
using bench::quantile;

// Runs the event loop until done() holds, sleeping while nothing happens: a driver that
// spins would take the core the relay needs on a small machine.
template<typename Done>
bool pumpUntil(Done done, int timeoutMs = kWaitMs)
{
    QElapsedTimer timer;
    timer.start();
    QTimer wake;
    wake.start(50);
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

inline void putRecord(char *at, qint32 x, qint32 y)
{
    qToLittleEndian(x, at);
    qToLittleEndian(y, at + 4);
}

// Checks a stream of records (i, -i) from 0 on, cut anywhere.
class SequenceCheck
{
public:
    void take(const char *data, qsizetype size)
    {
        m_framer.take(data, std::size_t(size), [this](const char *records, std::size_t whole) {
            for (std::size_t offset = 0; offset < whole; offset += kRecordSize) {
                const qint32 x = qFromLittleEndian<qint32>(records + offset);
                const qint32 y = qFromLittleEndian<qint32>(records + offset + 4);
                if (x != m_next || y != -m_next)
                    m_broken = true;
                ++m_next;
            }
        });
    }
    int count() const { return m_next; }
    bool broken() const { return m_broken; }

private:
    RecordFramer m_framer;
    qint32 m_next = 0;
    bool m_broken = false;
};

struct Relay
{
    QProcess process;
    quint16 tcpPort = 0;
    quint16 webPort = 0;

    void start(const QString &path)
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(path, {QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                             QStringLiteral("0"), QStringLiteral("--web"), QStringLiteral("127.0.0.1:0"),
                             // Every participant comes from this one address.
                             QStringLiteral("--max-per-address"), QStringLiteral("0")});
        static const QRegularExpression tcp(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
        static const QRegularExpression web(QStringLiteral("web page at http://127\\.0\\.0\\.1:(\\d+)/"));
        QByteArray output;
        const bool ready = pumpUntil([&] {
            output += process.readAll();
            const QString text = QString::fromUtf8(output);
            tcpPort = quint16(tcp.match(text).captured(1).toUInt());
            webPort = quint16(web.match(text).captured(1).toUInt());
            return (tcpPort && webPort) || process.state() == QProcess::NotRunning;
        }, 20000);
        if (!ready || !tcpPort || !webPort)
            fail("the relay did not start with its web port");
    }
    ~Relay()
    {
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
    }
    // Processor time the relay has used, and its resident memory.
    double cpuSeconds() const { return bench::processCpuSeconds(process.processId()); }
    long rssKiB() const { return long(bench::processMemoryKib(process.processId(), "VmRSS")); }
};

inline std::unique_ptr<QWebSocket> webClient(quint16 port)
{
    auto socket = std::make_unique<QWebSocket>();
    socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port)));
    return socket;
}

inline std::unique_ptr<QTcpSocket> tcpClient(quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, port);
    return socket;
}

// Whether every one of sockets (QWebSocket or QTcpSocket) is connected.
template<typename Socket>
bool allConnected(const std::vector<std::unique_ptr<Socket>> &sockets)
{
    return std::all_of(sockets.begin(), sockets.end(),
                       [](const auto &s) { return s->state() == QAbstractSocket::ConnectedState; });
}

// Hostile web clients beside an honest drawer, each kind against a quiet room.
void hostileWeb(const QString &relayPath);

} // namespace webbench
