// A relay without a window: the same relay as the program's own, for a machine
// that serves a room.

#include "clusteraddress.h"
#include "relay.h"
#include "roomstream.h"
#include "roomtranscript.h"
#include "serversocket.h"
#include "socketerror.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

void say(const QString &line)
{
    std::fprintf(stderr, "sketchpad-relay: %s\n", qPrintable(line));
}

[[noreturn]] void fail(const QString &line)
{
    say(line);
    std::exit(1);
}

} // namespace

int main(int argc, char *argv[])
{
    // SIGINT and SIGTERM arrive through a descriptor on the event loop, so that the
    // relay stops between two notifications and closes every connection.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    // Qt's own poll loop wakes for a record with less work than the GLib loop; a relay
    // has no use for GLib's sources.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("sketchpad-relay"));
    QCoreApplication::setApplicationVersion(QStringLiteral(SKETCHPAD_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Relays sketch pad points: every record that a connection sends goes to every connection."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("TCP port to listen on (default 51)."),
                                        QStringLiteral("N"), QString::number(kSketchPort));
    const QCommandLineOption listenOption(QStringLiteral("listen"),
                                          QStringLiteral("IPv4 address to listen on (default: all interfaces)."),
                                          QStringLiteral("ADDR"), QStringLiteral("0.0.0.0"));
    const QCommandLineOption clusterOption(
        QStringLiteral("cluster"),
        QStringLiteral("Share the room with every relay given the same address: its order is kept in a Redis stream."),
        QStringLiteral("redis://HOST:PORT/ROOM"));
    parser.addOption(portOption);
    parser.addOption(listenOption);
    parser.addOption(clusterOption);
    parser.process(application);

    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535)
        fail(QStringLiteral("invalid port '%1': give a number from 0 to 65535").arg(parser.value(portOption)));
    const QString listenText = parser.value(listenOption);
    in_addr listenAddress{};
    if (::inet_pton(AF_INET, listenText.toLatin1().constData(), &listenAddress) != 1)
        fail(QStringLiteral("invalid listen address '%1': give a numeric IPv4 address").arg(listenText));
    std::optional<ClusterAddress> cluster;
    if (parser.isSet(clusterOption)) {
        cluster = ClusterAddress::parse(parser.value(clusterOption));
        if (!cluster)
            fail(QStringLiteral("invalid cluster address '%1': give redis://HOST:PORT/ROOM, ROOM of letters, digits, "
                                "'.', '_' and '-'")
                     .arg(parser.value(clusterOption)));
    }

    TServerSocket server;
    server.setPort(quint16(port));
    server.setListenAddress(ntohl(listenAddress.s_addr));
    // Unlike a window's relay, this one expects a room to connect at once.
    server.setBacklog(SOMAXCONN);
    server.OnClientRead = relayRecords;
    QObject::connect(&server, &TServerSocket::error, [](const QString &message) { say(message); });

    // In a cluster the room's picture is in before anyone can connect, and live records
    // follow it.
    std::unique_ptr<RoomTranscript> transcript;
    std::unique_ptr<RoomStream> stream;
    if (cluster) {
        transcript = std::make_unique<RoomTranscript>(server.room());
        stream = std::make_unique<RoomStream>(server.room(), *cluster, [&transcript] { return transcript->replay(); });
        QObject::connect(stream.get(), &RoomStream::notice, [](const QString &message) { say(message); });
        QString failure;
        QEventLoop joining;
        QObject::connect(stream.get(), &RoomStream::ready, &joining, &QEventLoop::quit);
        QObject::connect(stream.get(), &RoomStream::failed, &joining, [&](const QString &message) {
            failure = message;
            joining.quit();
        });
        stream->start();
        joining.exec();
        if (!failure.isEmpty())
            fail(failure);
        say(QStringLiteral("sharing room %1 through Redis at %2")
                .arg(QString::fromUtf8(cluster->room), cluster->server()));
    }

    const QString where = QStringLiteral("%1:%2").arg(listenText).arg(port);
    try {
        server.setActive(true);
    } catch (const ESocketError &failure) {
        QString line = QStringLiteral("cannot listen on %1: %2").arg(where, QString::fromUtf8(failure.what()));
        if (failure.code() == EACCES && port < 1024)
            line += QStringLiteral("\nports below 1024 need a privilege: run as root, or grant it once with"
                                   "\n  sudo setcap cap_net_bind_service=+ep %1")
                        .arg(QCoreApplication::applicationFilePath());
        fail(line);
    }
    say(QStringLiteral("listening on %1:%2").arg(listenText).arg(server.localPort()));

    const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    QSocketNotifier stopNotifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &application, &QCoreApplication::quit);

    application.exec();
    server.setActive(false);
    stream.reset();
    transcript.reset();
    ::close(signalFd);
    say(QStringLiteral("stopped"));
    return 0;
}
