#include "app/relayoptions.h"

#include "app/accessoptions.h"
#include "app/commandlinemistake.h"
#include "app/localaddresses.h"
#include "app/optionmistake.h"
#include "app/roomoptions.h"
#include "app/tlsoptions.h"

#include <QCommandLineParser>
#include <QFile>

#include <arpa/inet.h>

namespace {

// Each option's name, declared in one step and read in another.
namespace name {
const QString port = QStringLiteral("port");
const QString listen = QStringLiteral("listen");
const QString web = QStringLiteral("web");
const QString webOrigin = QStringLiteral("web-origin");
const QString webHeadTimeout = QStringLiteral("web-head-timeout");
const QString webPingInterval = QStringLiteral("web-ping-interval");
const QString cluster = QStringLiteral("cluster");
const QString clusterPasswordFile = QStringLiteral("cluster-password-file");
const QString maxPerAddress = QStringLiteral("max-per-address");
const QString maxConnections = QStringLiteral("max-connections");
const QString sendThreads = QStringLiteral("send-threads");
} // namespace name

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

// The first line of path, without its line end: the password itself.
QByteArray readPassword(const QString &path)
{
    QFile file(path);
    const auto unreadable = [&file, &path] {
        return OptionMistake{
            QStringLiteral("cannot read the cluster's password file %1: %2").arg(path, file.errorString())};
    };
    if (!file.open(QIODevice::ReadOnly))
        throw unreadable();
    QByteArray text = file.read(RelayOptions::kMaxPasswordBytes + 2);
    if (file.error() != QFileDevice::NoError)
        throw unreadable();
    const qsizetype end = text.indexOf('\n');
    if (end >= 0)
        text.truncate(end);
    if (text.endsWith('\r'))
        text.chop(1);
    if (text.size() > RelayOptions::kMaxPasswordBytes)
        throw OptionMistake{QStringLiteral("the cluster's password file %1 holds more than a password: its first "
                                           "line is longer than %2 bytes")
                                .arg(path)
                                .arg(RelayOptions::kMaxPasswordBytes)};
    if (text.isEmpty())
        throw OptionMistake{QStringLiteral("the cluster's password file %1 is empty: its first line is the password")
                                .arg(path)};
    return text;
}

// The relay's command line read in steps, each option's rules in the step of its part,
// in the order the parts start; the first mistake met ends the reading.
class CommandLine
{
public:
    CommandLine();
    // Throws OptionMistake.
    RelayOptions read(const QStringList &arguments);

private:
    void declareListening();
    void declareWeb();
    void declareCluster();
    void declareLimits();
    void parse(const QStringList &arguments);
    void readListening();
    void readCluster();
    void readWeb();
    void readLimits();
    void checkCombinations() const;

    void add(const QString &option, const QString &description, const QString &valueName = {},
             const QString &defaultValue = {})
    {
        m_parser.addOption(QCommandLineOption(option, description, valueName, defaultValue));
    }
    QString value(const QString &option) const { return m_parser.value(option); }
    bool isSet(const QString &option) const { return m_parser.isSet(option); }

    const RelayOptions m_defaults;
    RelayOptions m_options;
    QCommandLineParser m_parser;
};

CommandLine::CommandLine()
{
    m_parser.setApplicationDescription(QStringLiteral(
        "Relays sketch pad points: every record that a connection sends goes to every connection."));
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    m_parser.addHelpOption();
    m_parser.addVersionOption();
    declareListening();
    roomoptions::declare(m_parser);
    declareWeb();
    tlsoptions::declare(m_parser);
    declareCluster();
    declareLimits();
    accessoptions::declare(m_parser);
}

RelayOptions CommandLine::read(const QStringList &arguments)
{
    parse(arguments);
    readListening();
    readCluster();
    readWeb();
    tlsoptions::read(m_parser, m_options);
    readLimits();
    roomoptions::read(m_parser, m_options);
    accessoptions::read(m_parser, m_options);
    checkCombinations();
    return m_options;
}

void CommandLine::declareListening()
{
    add(name::port,
        QStringLiteral("TCP port to listen on (default 51). Windows always join on 51: on any other port only "
                       "browsers and programs told the port can join."),
        QStringLiteral("N"), QString::number(m_defaults.port));
    add(name::listen, QStringLiteral("IPv4 address of this machine to listen on (default: all interfaces)."),
        QStringLiteral("ADDR"), m_defaults.listenText);
}

void CommandLine::declareWeb()
{
    add(name::web,
        QStringLiteral("Also serve the web page, its WebSocket, /room.png, /film.gif, /timeline, /metrics, /role and a "
                       "moderator's POST /clear on [ADDR:]PORT (ADDR, an address of this machine, default: all "
                       "interfaces), and each named room at /r/NAME."),
        QStringLiteral("[ADDR:]PORT"));
    add(name::webOrigin,
        QStringLiteral("Let pages of this site join through the WebSocket too (e.g. http://sketch.lan:8080)."),
        QStringLiteral("ORIGIN"));
    add(name::webHeadTimeout,
        QStringLiteral("Close a web connection that has not sent its whole request after SECONDS (default 10)."),
        QStringLiteral("SECONDS"), QString::number(m_defaults.webHeadTimeout.count()));
    add(name::webPingInterval,
        QStringLiteral("Ping a browser's WebSocket every SECONDS, and cut it when it leaves a ping unanswered that "
                       "long (default 30; 0: never)."),
        QStringLiteral("SECONDS"), QString::number(m_defaults.webPingInterval.count()));
}

void CommandLine::declareCluster()
{
    add(name::cluster,
        QStringLiteral("Share the rooms with every relay given the same address: each room's order is kept in a "
                       "Redis stream. For a Redis that asks for a password: redis://USER:PASSWORD@HOST:PORT/ROOM, or "
                       "redis://:PASSWORD@HOST:PORT/ROOM."),
        QStringLiteral("redis://HOST:PORT/ROOM"));
    add(name::clusterPasswordFile,
        QStringLiteral("Take the Redis password from the first line of FILE instead of the address, so that it "
                       "does not show in the list of processes."),
        QStringLiteral("FILE"));
}

void CommandLine::declareLimits()
{
    add(name::maxPerAddress,
        QStringLiteral("Refuse a newcomer when its host holds N connections already (default %1; 0: no limit). "
                       "Every loopback address counts as one host.")
            .arg(m_defaults.maxPerAddress),
        QStringLiteral("N"), QString::number(m_defaults.maxPerAddress));
    add(name::maxConnections,
        QStringLiteral("Refuse a newcomer when the relay holds N connections (default: what its descriptor limit "
                       "allows; 0: no limit)."),
        QStringLiteral("N"));
    add(name::sendThreads,
        QStringLiteral("Send to a room of hundreds on N threads (default 1, at most %1). More pay off only where the "
                       "relay has cores to itself: the participants' programs on the same machine lose theirs.")
            .arg(RelayOptions::kMaxSendThreads),
        QStringLiteral("N"), QString::number(m_defaults.sendThreads));
}

// Options the relay does not know, a value missing or left over, and words that are
// not options at all are mistakes of the command line's shape.
void CommandLine::parse(const QStringList &arguments)
{
    if (!m_parser.parse(arguments))
        throw OptionMistake{commandLineMistake(m_parser, arguments)};
    // Parses again, and prints and exits for --help and --version alone.
    m_parser.process(arguments);
    const QStringList extra = m_parser.positionalArguments();
    if (!extra.isEmpty())
        throw OptionMistake{unexpectedArgument(extra.constFirst())};
}

void CommandLine::readListening()
{
    bool ok = false;
    const uint port = value(name::port).toUInt(&ok);
    if (!ok || port > 65535)
        throw OptionMistake{QStringLiteral("invalid port '%1': give a number from 0 to 65535").arg(value(name::port))};
    m_options.port = quint16(port);
    m_options.listenText = value(name::listen);
    in_addr listenAddress{};
    if (::inet_pton(AF_INET, m_options.listenText.toLatin1().constData(), &listenAddress) != 1)
        throw OptionMistake{QStringLiteral("invalid listen address '%1': give a numeric IPv4 address")
                                .arg(m_options.listenText)};
    m_options.listenAddress = ntohl(listenAddress.s_addr);
    if (!LocalAddresses::canBind(QHostAddress(m_options.listenAddress)))
        throw OptionMistake{QStringLiteral("invalid listen address '%1': not an address of this machine")
                                .arg(m_options.listenText)};
}

void CommandLine::readCluster()
{
    if (!isSet(name::cluster)) {
        if (isSet(name::clusterPasswordFile))
            throw OptionMistake{QStringLiteral("--cluster-password-file needs --cluster")};
        return;
    }
    const QString text = value(name::cluster);
    m_options.cluster = ClusterAddress::parse(text);
    if (!m_options.cluster)
        throw OptionMistake{QStringLiteral("invalid cluster address '%1': give redis://[USER:PASSWORD@]HOST:PORT/"
                                           "ROOM, ROOM of letters, digits, '.', '_' and '-'")
                                .arg(ClusterAddress::withoutPassword(text))};
    ClusterAddress &cluster = *m_options.cluster;
    if (isSet(name::clusterPasswordFile)) {
        if (cluster.password)
            throw OptionMistake{QStringLiteral("give the cluster's password in its address or in "
                                               "--cluster-password-file, not both")};
        cluster.password = readPassword(value(name::clusterPasswordFile));
    } else if (!cluster.user.isEmpty() && !cluster.password) {
        throw OptionMistake{QStringLiteral("the cluster's user '%1' needs a password: give "
                                           "redis://USER:PASSWORD@HOST:PORT/ROOM, or --cluster-password-file FILE")
                                .arg(QString::fromUtf8(cluster.user))};
    }
}

void CommandLine::readWeb()
{
    if (isSet(name::web)) {
        RelayOptions::Web web;
        const QString text = value(name::web);
        const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
        const QString portText = colon < 0 ? text : text.mid(colon + 1);
        bool ok = false;
        const uint port = portText.toUInt(&ok);
        if (!ok || port > 65535)
            throw OptionMistake{QStringLiteral("invalid web port '%1': give a number from 0 to 65535").arg(portText)};
        web.port = quint16(port);
        const QString address = colon < 0 ? QString() : text.left(colon);
        if (colon >= 0 && (!web.address.setAddress(address) || web.address.protocol() != QAbstractSocket::IPv4Protocol))
            throw OptionMistake{QStringLiteral("invalid web address '%1': give a numeric IPv4 address").arg(address)};
        if (!LocalAddresses::canBind(web.address))
            throw OptionMistake{
                QStringLiteral("invalid web address '%1': not an address of this machine").arg(address)};
        web.allowedOrigin = value(name::webOrigin).toUtf8();
        m_options.web = web;
    } else if (isSet(name::webOrigin)) {
        throw OptionMistake{QStringLiteral("--web-origin needs --web")};
    }
    const std::optional<std::chrono::seconds> headTimeout = webSeconds(value(name::webHeadTimeout), 1);
    if (!headTimeout)
        throw OptionMistake{QStringLiteral("invalid web head timeout '%1': give a number of seconds from 1 to %2")
                                .arg(value(name::webHeadTimeout))
                                .arg(RelayOptions::kMaxWebSeconds.count())};
    m_options.webHeadTimeout = *headTimeout;
    const std::optional<std::chrono::seconds> pingInterval = webSeconds(value(name::webPingInterval), 0);
    if (!pingInterval)
        throw OptionMistake{QStringLiteral("invalid web ping interval '%1': give a number of seconds from 0 to %2")
                                .arg(value(name::webPingInterval))
                                .arg(RelayOptions::kMaxWebSeconds.count())};
    m_options.webPingInterval = *pingInterval;
}

void CommandLine::readLimits()
{
    const auto limit = [this](const QString &option) {
        const std::optional<int> number = connectionLimit(value(option));
        if (!number)
            throw OptionMistake{
                QStringLiteral("invalid --%1 '%2': give a number, 0 for no limit").arg(option, value(option))};
        return *number;
    };
    if (isSet(name::maxPerAddress))
        m_options.maxPerAddress = limit(name::maxPerAddress);
    if (isSet(name::maxConnections))
        m_options.maxConnections = limit(name::maxConnections);
    bool ok = false;
    const uint sendThreads = value(name::sendThreads).toUInt(&ok);
    if (!ok || sendThreads < 1 || sendThreads > RelayOptions::kMaxSendThreads)
        throw OptionMistake{QStringLiteral("invalid --send-threads '%1': give a number from 1 to %2")
                                .arg(value(name::sendThreads))
                                .arg(RelayOptions::kMaxSendThreads)};
    m_options.sendThreads = sendThreads;
}

void CommandLine::checkCombinations() const
{
    // A cluster keeps the room in Redis, and writes its picture there from the history.
    if (m_options.cluster && (!m_options.history || m_options.roomFile || m_options.roomsFolder))
        throw OptionMistake{QStringLiteral("--cluster keeps the rooms and their pictures in Redis: leave out "
                                           "--no-history, --room and --rooms")};
}

} // namespace

std::variant<RelayOptions, QString> RelayOptions::parse(const QStringList &arguments)
{
    try {
        return CommandLine().read(arguments);
    } catch (const OptionMistake &mistake) {
        return mistake.line;
    }
}
