// A relay without a window: the same relay as the program's own, for a machine
// that serves a room.

#include "admission.h"
#include "clusteraddress.h"
#include "clustermetrics.h"
#include "descriptorbudget.h"
#include "logthrottle.h"
#include "portmetrics.h"
#include "roomfile.h"
#include "roomfileerror.h"
#include "roommemory.h"
#include "roomstream.h"
#include "serversocket.h"
#include "socketerror.h"
#include "syncpolicy.h"
#include "webfront.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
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

// What each TCP peer's socket takes beyond its window: a newcomer that does not read
// holds about this much of the room's picture in the system, plus its own receive
// window, instead of the whole picture, while a peer that reads is kept busy.
constexpr int kUnsentLimit = 16 << 10;

[[noreturn]] void fail(const QString &line)
{
    say(line);
    std::exit(1);
}

// Whether the room still reaches its file: a failed write is said once in the log, and
// stays visible here.
QByteArray roomFileMetrics(const RoomFile *file)
{
    if (!file)
        return {};
    return QByteArray("# HELP sketchpad_room_file_healthy 1 while the room file is written, 0 once a write failed "
                      "and the room is kept in memory only.\n# TYPE sketchpad_room_file_healthy gauge\n"
                      "sketchpad_room_file_healthy ")
           + (file->isWriting() ? "1\n" : "0\n");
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
    const QCommandLineOption portOption(
        QStringLiteral("port"),
        QStringLiteral("TCP port to listen on (default 51). Windows always join on 51: on any other port only "
                       "browsers and programs told the port can join."),
        QStringLiteral("N"), QString::number(kSketchPort));
    const QCommandLineOption listenOption(QStringLiteral("listen"),
                                          QStringLiteral("IPv4 address to listen on (default: all interfaces)."),
                                          QStringLiteral("ADDR"), QStringLiteral("0.0.0.0"));
    const QCommandLineOption noHistoryOption(
        QStringLiteral("no-history"),
        QStringLiteral("Relay only: a peer that joins gets only the records that follow, not the picture so far."));
    const QCommandLineOption roomOption(QStringLiteral("room"),
                                        QStringLiteral("Keep the room's picture in FILE across restarts (created when missing)."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption syncOption(
        QStringLiteral("sync"),
        QStringLiteral("With --room: when the file reaches the disk: always, none, or every Nms (default 100ms)."),
        QStringLiteral("WHEN"), SyncPolicy().toString());
    const QCommandLineOption webOption(
        QStringLiteral("web"),
        QStringLiteral("Also serve the web page, its WebSocket, /room.png and /metrics on [ADDR:]PORT (ADDR default: "
                       "all interfaces)."),
        QStringLiteral("[ADDR:]PORT"));
    const QCommandLineOption webOriginOption(
        QStringLiteral("web-origin"),
        QStringLiteral("Let pages of this site join through the WebSocket too (e.g. http://sketch.lan:8080)."),
        QStringLiteral("ORIGIN"));
    const QCommandLineOption webHeadTimeoutOption(
        QStringLiteral("web-head-timeout"),
        QStringLiteral("Close a web connection that has not sent its whole request after SECONDS (default 10)."),
        QStringLiteral("SECONDS"), QString::number(WebFront::kDefaultHeadTimeout.count() / 1000));
    const QCommandLineOption webPingIntervalOption(
        QStringLiteral("web-ping-interval"),
        QStringLiteral("Ping a browser's WebSocket every SECONDS, and cut it when it leaves a ping unanswered that "
                       "long (default 30; 0: never)."),
        QStringLiteral("SECONDS"), QString::number(WebFront::kDefaultPingInterval.count() / 1000));
    const QCommandLineOption clusterOption(
        QStringLiteral("cluster"),
        QStringLiteral("Share the room with every relay given the same address: its order is kept in a Redis stream."),
        QStringLiteral("redis://HOST:PORT/ROOM"));
    parser.addOption(portOption);
    parser.addOption(listenOption);
    parser.addOption(noHistoryOption);
    parser.addOption(roomOption);
    parser.addOption(syncOption);
    parser.addOption(webOption);
    parser.addOption(webOriginOption);
    parser.addOption(webHeadTimeoutOption);
    parser.addOption(webPingIntervalOption);
    parser.addOption(clusterOption);
    const QCommandLineOption maxPerAddressOption(
        QStringLiteral("max-per-address"),
        QStringLiteral("Refuse a newcomer when its address holds N connections already (default %1; 0: no limit).")
            .arg(Admission::kDefaultPerAddress),
        QStringLiteral("N"), QString::number(Admission::kDefaultPerAddress));
    const QCommandLineOption maxConnectionsOption(
        QStringLiteral("max-connections"),
        QStringLiteral("Refuse a newcomer when the relay holds N connections (default: what its descriptor limit "
                       "allows; 0: no limit)."),
        QStringLiteral("N"));
    parser.addOption(maxPerAddressOption);
    parser.addOption(maxConnectionsOption);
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

    QHostAddress webAddress(QHostAddress::AnyIPv4);
    quint16 webPort = 0;
    if (parser.isSet(webOption)) {
        const QString text = parser.value(webOption);
        const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
        const QString portText = colon < 0 ? text : text.mid(colon + 1);
        const uint value = portText.toUInt(&portOk);
        if (!portOk || value > 65535)
            fail(QStringLiteral("invalid web port '%1': give a number from 0 to 65535").arg(portText));
        webPort = quint16(value);
        if (colon >= 0 && (!webAddress.setAddress(text.left(colon)) || webAddress.protocol() != QAbstractSocket::IPv4Protocol))
            fail(QStringLiteral("invalid web address '%1': give a numeric IPv4 address").arg(text.left(colon)));
    } else if (parser.isSet(webOriginOption)) {
        fail(QStringLiteral("--web-origin needs --web"));
    }
    // Up to a day: beyond that a timer's milliseconds would overflow, and nobody means it.
    constexpr uint kMaxWebSeconds = 24 * 60 * 60;
    const uint webHeadTimeout = parser.value(webHeadTimeoutOption).toUInt(&portOk);
    if (!portOk || webHeadTimeout == 0 || webHeadTimeout > kMaxWebSeconds)
        fail(QStringLiteral("invalid web head timeout '%1': give a number of seconds from 1 to %2")
                 .arg(parser.value(webHeadTimeoutOption))
                 .arg(kMaxWebSeconds));
    const uint webPingInterval = parser.value(webPingIntervalOption).toUInt(&portOk);
    if (!portOk || webPingInterval > kMaxWebSeconds)
        fail(QStringLiteral("invalid web ping interval '%1': give a number of seconds from 0 to %2")
                 .arg(parser.value(webPingIntervalOption))
                 .arg(kMaxWebSeconds));

    // Raised before anything is opened, so that every port counts on the same budget.
    const int descriptors = DescriptorBudget::raise();
    const auto limitOption = [&parser](const QCommandLineOption &option, int byDefault) {
        if (!parser.isSet(option))
            return byDefault;
        bool ok = false;
        const int value = parser.value(option).toInt(&ok);
        if (!ok || value < 0)
            fail(QStringLiteral("invalid --%1 '%2': give a number, 0 for no limit")
                     .arg(option.names().constFirst(), parser.value(option)));
        return value;
    };
    // One admission for every port, so that the limits hold for the relay as a whole.
    Admission admission(limitOption(maxPerAddressOption, Admission::kDefaultPerAddress),
                        limitOption(maxConnectionsOption, DescriptorBudget::participants(descriptors)));

    const bool history = !parser.isSet(noHistoryOption);
    if (!history && parser.isSet(roomOption))
        fail(QStringLiteral("--room keeps the room's picture, which --no-history turns off: give one of them"));
    const std::optional<SyncPolicy> sync = SyncPolicy::parse(parser.value(syncOption));
    if (!sync)
        fail(QStringLiteral("invalid --sync '%1': give always, none or a number of milliseconds such as 100ms")
                 .arg(parser.value(syncOption)));
    if (parser.isSet(syncOption) && !parser.isSet(roomOption))
        fail(QStringLiteral("--sync says when the room file reaches the disk: give --room FILE too"));
    // A cluster keeps the room in Redis, and writes its picture there from the history.
    if (cluster && (!history || parser.isSet(roomOption)))
        fail(QStringLiteral("--cluster keeps the room and its picture in Redis: leave out --no-history and --room"));

    // The room's memory comes first: a file that is not a room stops the relay before it
    // listens, and the file is left as it was.
    RoomMemory memory;
    std::unique_ptr<RoomFile> roomFile;
    if (parser.isSet(roomOption)) {
        roomFile = std::make_unique<RoomFile>(parser.value(roomOption), *sync, memory.history());
        QObject::connect(roomFile.get(), &RoomFile::notice, [](const QString &line) { say(line); });
        QObject::connect(roomFile.get(), &RoomFile::failed, [](const QString &message) { say(message); });
        try {
            roomFile->open();
        } catch (const RoomFileError &failure) {
            fail(QString::fromUtf8(failure.what()));
        }
        memory.keepIn(roomFile.get());
        say(QStringLiteral("room %1: %2 records redraw its picture")
                .arg(roomFile->path())
                .arg(memory.history().recordCount()));
    }

    TServerSocket server;
    if (history)
        server.room().setHistory(&memory);
    server.setPort(quint16(port));
    server.setListenAddress(ntohl(listenAddress.s_addr));
    // Unlike a window's relay, this one expects a room to connect at once.
    server.setBacklog(SOMAXCONN);
    server.setAdmission(&admission);
    server.setUnsentLimit(kUnsentLimit);
    server.setResetOnCut(true);
    // A peer can provoke the same failure, or refusal, thousands of times a second.
    LogThrottle failures(say);
    QObject::connect(&server, &TServerSocket::error, &failures, &LogThrottle::write);
    QObject::connect(&server, &TServerSocket::notice, &failures, &LogThrottle::write);

    // In a cluster the room's picture is in before anyone can connect, and live records
    // follow it.
    std::unique_ptr<RoomStream> stream;
    if (cluster) {
        stream = std::make_unique<RoomStream>(server.room(), *cluster, [&memory] { return memory.replay(); });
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
        // The exception's own text is the window's; the log gives the system's reason alone.
        const std::string &reason = failure.reason().empty() ? std::string(failure.what()) : failure.reason();
        QString line = QStringLiteral("cannot listen on %1: %2").arg(where, QString::fromStdString(reason));
        if (failure.code() == EACCES && port < 1024)
            line += QStringLiteral("\nports below 1024 need a privilege: run as root, or grant it once with"
                                   "\n  sudo setcap cap_net_bind_service=+ep %1")
                        .arg(QCoreApplication::applicationFilePath());
        fail(line);
    }
    // The port ends the line: scripts take it from there.
    const int participants = admission.total() != Admission::kUnlimited ? admission.total()
                                                                        : DescriptorBudget::participants(descriptors);
    say(QStringLiteral("serving up to %1 participants (%2 descriptors), listening on %3:%4")
            .arg(participants)
            .arg(descriptors)
            .arg(listenText)
            .arg(server.localPort()));

    std::unique_ptr<WebFront> web;
    if (parser.isSet(webOption)) {
        web = std::make_unique<WebFront>(server.room(), &admission);
        web->setAllowedOrigin(parser.value(webOriginOption).toUtf8());
        web->setHeadTimeout(std::chrono::seconds(webHeadTimeout));
        web->setPingInterval(std::chrono::seconds(webPingInterval));
        // Out of descriptors it says so once a second, not once an attempt.
        web->notice = [&failures](const QString &line) { failures.write(line); };
        web->tcpParticipants = [&server] { return server.ActiveConnections(); };
        if (history)
            web->replayRecords = [&memory] { return memory.replay(); };
        web->moreMetrics = [&memory, &admission, &server, &roomFile, history] {
            QByteArray text = portMetrics(admission, server.counters());
            if (history)
                text += QByteArray("# HELP sketchpad_history_positions Positions on the pad that the room's picture "
                                   "holds a record for.\n# TYPE sketchpad_history_positions gauge\n"
                                   "sketchpad_history_positions ")
                        + QByteArray::number(qulonglong(memory.history().recordCount())) + '\n'
                        + roomFileMetrics(roomFile.get());
            return text;
        };
        if (stream) {
            web->moreMetrics = [more = std::move(web->moreMetrics), &stream] {
                return more() + clusterMetricsText(stream->counters());
            };
        }
        if (!web->listen(webAddress, webPort))
            fail(QStringLiteral("cannot serve the web page on %1:%2: %3")
                     .arg(webAddress.toString())
                     .arg(webPort)
                     .arg(web->errorString()));
        say(QStringLiteral("web page at http://%1:%2/").arg(webAddress.toString()).arg(web->serverPort()));
    }

    const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    QSocketNotifier stopNotifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &application, &QCoreApplication::quit);

    application.exec();
    web.reset();
    server.setActive(false);
    stream.reset();
    failures.flush();
    if (roomFile)
        roomFile->close();
    ::close(signalFd);
    say(QStringLiteral("stopped"));
    return 0;
}
