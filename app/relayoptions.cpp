#include "app/relayoptions.h"

#include <QCommandLineParser>

#include <arpa/inet.h>

namespace {

// A number of seconds from least to RelayOptions::kMaxWebSeconds, or nothing.
std::optional<std::chrono::seconds> webSeconds(const QString &text, uint least)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok || value < least || value > uint(RelayOptions::kMaxWebSeconds.count()))
        return std::nullopt;
    return std::chrono::seconds(value);
}

// A number of connections, 0 for no limit, or nothing.
std::optional<int> connectionLimit(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 0)
        return std::nullopt;
    return value;
}

} // namespace

std::variant<RelayOptions, QString> RelayOptions::parse(const QStringList &arguments)
{
    const RelayOptions defaults;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Relays sketch pad points: every record that a connection sends goes to every connection."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOption(
        QStringLiteral("port"),
        QStringLiteral("TCP port to listen on (default 51). Windows always join on 51: on any other port only "
                       "browsers and programs told the port can join."),
        QStringLiteral("N"), QString::number(defaults.port));
    const QCommandLineOption listenOption(QStringLiteral("listen"),
                                          QStringLiteral("IPv4 address to listen on (default: all interfaces)."),
                                          QStringLiteral("ADDR"), defaults.listenText);
    const QCommandLineOption noHistoryOption(
        QStringLiteral("no-history"),
        QStringLiteral("Relay only: a peer that joins gets only the records that follow, not the picture so far."));
    const QCommandLineOption roomOption(QStringLiteral("room"),
                                        QStringLiteral("Keep the room's picture in FILE across restarts (created when missing)."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption syncOption(
        QStringLiteral("sync"),
        QStringLiteral("With --room: when the file reaches the disk: always, none, or every Nms (default 100ms)."),
        QStringLiteral("WHEN"), defaults.sync.toString());
    const QCommandLineOption webOption(
        QStringLiteral("web"),
        QStringLiteral("Also serve the web page, its WebSocket, /room.png, /film.gif and /metrics on [ADDR:]PORT (ADDR default: "
                       "all interfaces)."),
        QStringLiteral("[ADDR:]PORT"));
    const QCommandLineOption webOriginOption(
        QStringLiteral("web-origin"),
        QStringLiteral("Let pages of this site join through the WebSocket too (e.g. http://sketch.lan:8080)."),
        QStringLiteral("ORIGIN"));
    const QCommandLineOption webHeadTimeoutOption(
        QStringLiteral("web-head-timeout"),
        QStringLiteral("Close a web connection that has not sent its whole request after SECONDS (default 10)."),
        QStringLiteral("SECONDS"), QString::number(defaults.webHeadTimeout.count()));
    const QCommandLineOption webPingIntervalOption(
        QStringLiteral("web-ping-interval"),
        QStringLiteral("Ping a browser's WebSocket every SECONDS, and cut it when it leaves a ping unanswered that "
                       "long (default 30; 0: never)."),
        QStringLiteral("SECONDS"), QString::number(defaults.webPingInterval.count()));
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
            .arg(defaults.maxPerAddress),
        QStringLiteral("N"), QString::number(defaults.maxPerAddress));
    const QCommandLineOption maxConnectionsOption(
        QStringLiteral("max-connections"),
        QStringLiteral("Refuse a newcomer when the relay holds N connections (default: what its descriptor limit "
                       "allows; 0: no limit)."),
        QStringLiteral("N"));
    const QCommandLineOption sendThreadsOption(
        QStringLiteral("send-threads"),
        QStringLiteral("Send to a room of hundreds on N threads (default 1, at most %1). More pay off only where the "
                       "relay has cores to itself: the participants' programs on the same machine lose theirs.")
            .arg(kMaxSendThreads),
        QStringLiteral("N"), QString::number(defaults.sendThreads));
    parser.addOption(maxPerAddressOption);
    parser.addOption(maxConnectionsOption);
    parser.addOption(sendThreadsOption);
    if (!parser.parse(arguments))
        return parser.errorText();
    // Parses again, and prints and exits for --help and --version alone.
    parser.process(arguments);

    RelayOptions options;
    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port > 65535)
        return QStringLiteral("invalid port '%1': give a number from 0 to 65535").arg(parser.value(portOption));
    options.port = quint16(port);
    options.listenText = parser.value(listenOption);
    in_addr listenAddress{};
    if (::inet_pton(AF_INET, options.listenText.toLatin1().constData(), &listenAddress) != 1)
        return QStringLiteral("invalid listen address '%1': give a numeric IPv4 address").arg(options.listenText);
    options.listenAddress = ntohl(listenAddress.s_addr);
    if (parser.isSet(clusterOption)) {
        options.cluster = ClusterAddress::parse(parser.value(clusterOption));
        if (!options.cluster)
            return QStringLiteral("invalid cluster address '%1': give redis://HOST:PORT/ROOM, ROOM of letters, digits, "
                                  "'.', '_' and '-'")
                .arg(parser.value(clusterOption));
    }

    if (parser.isSet(webOption)) {
        Web web;
        const QString text = parser.value(webOption);
        const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
        const QString portText = colon < 0 ? text : text.mid(colon + 1);
        const uint value = portText.toUInt(&ok);
        if (!ok || value > 65535)
            return QStringLiteral("invalid web port '%1': give a number from 0 to 65535").arg(portText);
        web.port = quint16(value);
        if (colon >= 0
            && (!web.address.setAddress(text.left(colon)) || web.address.protocol() != QAbstractSocket::IPv4Protocol))
            return QStringLiteral("invalid web address '%1': give a numeric IPv4 address").arg(text.left(colon));
        web.allowedOrigin = parser.value(webOriginOption).toUtf8();
        options.web = web;
    } else if (parser.isSet(webOriginOption)) {
        return QStringLiteral("--web-origin needs --web");
    }
    const std::optional<std::chrono::seconds> headTimeout = webSeconds(parser.value(webHeadTimeoutOption), 1);
    if (!headTimeout)
        return QStringLiteral("invalid web head timeout '%1': give a number of seconds from 1 to %2")
            .arg(parser.value(webHeadTimeoutOption))
            .arg(kMaxWebSeconds.count());
    options.webHeadTimeout = *headTimeout;
    const std::optional<std::chrono::seconds> pingInterval = webSeconds(parser.value(webPingIntervalOption), 0);
    if (!pingInterval)
        return QStringLiteral("invalid web ping interval '%1': give a number of seconds from 0 to %2")
            .arg(parser.value(webPingIntervalOption))
            .arg(kMaxWebSeconds.count());
    options.webPingInterval = *pingInterval;

    const auto limitError = [&parser](const QCommandLineOption &option) {
        return QStringLiteral("invalid --%1 '%2': give a number, 0 for no limit")
            .arg(option.names().constFirst(), parser.value(option));
    };
    if (parser.isSet(maxPerAddressOption)) {
        const std::optional<int> limit = connectionLimit(parser.value(maxPerAddressOption));
        if (!limit)
            return limitError(maxPerAddressOption);
        options.maxPerAddress = *limit;
    }
    if (parser.isSet(maxConnectionsOption)) {
        options.maxConnections = connectionLimit(parser.value(maxConnectionsOption));
        if (!options.maxConnections)
            return limitError(maxConnectionsOption);
    }

    const uint sendThreads = parser.value(sendThreadsOption).toUInt(&ok);
    if (!ok || sendThreads < 1 || sendThreads > kMaxSendThreads)
        return QStringLiteral("invalid --send-threads '%1': give a number from 1 to %2")
            .arg(parser.value(sendThreadsOption))
            .arg(kMaxSendThreads);
    options.sendThreads = sendThreads;

    options.history = !parser.isSet(noHistoryOption);
    if (parser.isSet(roomOption))
        options.roomFile = parser.value(roomOption);
    if (!options.history && options.roomFile)
        return QStringLiteral("--room keeps the room's picture, which --no-history turns off: give one of them");
    const std::optional<SyncPolicy> sync = SyncPolicy::parse(parser.value(syncOption));
    if (!sync)
        return QStringLiteral("invalid --sync '%1': give always, none or a number of milliseconds such as 100ms")
            .arg(parser.value(syncOption));
    options.sync = *sync;
    if (parser.isSet(syncOption) && !options.roomFile)
        return QStringLiteral("--sync says when the room file reaches the disk: give --room FILE too");
    // A cluster keeps the room in Redis, and writes its picture there from the history.
    if (options.cluster && (!options.history || options.roomFile))
        return QStringLiteral("--cluster keeps the room and its picture in Redis: leave out --no-history and --room");
    return options;
}
