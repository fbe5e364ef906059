#include "app/relayoptions.h"

#include "app/commandlinemistake.h"
#include "app/localaddresses.h"
#include "app/secretfile.h"
#include "net/roomname.h"

#include <QCommandLineParser>
#include <QFile>
#include <QUrl>

#include <arpa/inet.h>

namespace {

// What a step of reading finds wrong: the line that says so.
struct Mistake
{
    QString line;
};

// Each option's name, declared in one step and read in another.
namespace name {
const QString port = QStringLiteral("port");
const QString listen = QStringLiteral("listen");
const QString noHistory = QStringLiteral("no-history");
const QString room = QStringLiteral("room");
const QString sync = QStringLiteral("sync");
const QString rooms = QStringLiteral("rooms");
const QString maxRooms = QStringLiteral("max-rooms");
const QString roomAt = QStringLiteral("room-at");
const QString web = QStringLiteral("web");
const QString webOrigin = QStringLiteral("web-origin");
const QString webHeadTimeout = QStringLiteral("web-head-timeout");
const QString webPingInterval = QStringLiteral("web-ping-interval");
const QString cluster = QStringLiteral("cluster");
const QString clusterPasswordFile = QStringLiteral("cluster-password-file");
const QString maxPerAddress = QStringLiteral("max-per-address");
const QString maxConnections = QStringLiteral("max-connections");
const QString sendThreads = QStringLiteral("send-threads");
const QString secretFile = QStringLiteral("secret-file");
const QString defaultRole = QStringLiteral("default-role");
const QString drawFrom = QStringLiteral("draw-from");
const QString deny = QStringLiteral("deny");
const QString link = QStringLiteral("link");
const QString role = QStringLiteral("role");
const QString webUrl = QStringLiteral("web-url");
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
    if (!file.open(QIODevice::ReadOnly))
        throw Mistake{QStringLiteral("cannot read the cluster's password file %1: %2").arg(path, file.errorString())};
    QByteArray text = file.read(RelayOptions::kMaxPasswordBytes + 2);
    if (file.error() != QFileDevice::NoError)
        throw Mistake{QStringLiteral("cannot read the cluster's password file %1: %2").arg(path, file.errorString())};
    const qsizetype end = text.indexOf('\n');
    if (end >= 0)
        text.truncate(end);
    if (text.endsWith('\r'))
        text.chop(1);
    if (text.size() > RelayOptions::kMaxPasswordBytes)
        throw Mistake{QStringLiteral("the cluster's password file %1 holds more than a password: its first line is "
                                     "longer than %2 bytes")
                          .arg(path)
                          .arg(RelayOptions::kMaxPasswordBytes)};
    if (text.isEmpty())
        throw Mistake{QStringLiteral("the cluster's password file %1 is empty: its first line is the password")
                          .arg(path)};
    return text;
}

// The relay's command line read in steps, each option's rules in the step of its part,
// in the order the parts start; the first mistake met ends the reading.
class CommandLine
{
public:
    CommandLine();
    // Throws Mistake.
    RelayOptions read(const QStringList &arguments);

private:
    void declareRoom();
    void declareWeb();
    void declareCluster();
    void declareLimits();
    void declareAccess();
    void parse(const QStringList &arguments);
    void readListening();
    void readCluster();
    void readWeb();
    void readLimits();
    void readRoom();
    void readRooms();
    void readRoomAt(const QString &text);
    void readAccess();
    void readLink();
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
    declareRoom();
    declareWeb();
    declareCluster();
    declareLimits();
    declareAccess();
}

RelayOptions CommandLine::read(const QStringList &arguments)
{
    parse(arguments);
    readListening();
    readCluster();
    readWeb();
    readLimits();
    readRoom();
    readRooms();
    readAccess();
    readLink();
    checkCombinations();
    return m_options;
}

void CommandLine::declareRoom()
{
    add(name::port,
        QStringLiteral("TCP port to listen on (default 51). Windows always join on 51: on any other port only "
                       "browsers and programs told the port can join."),
        QStringLiteral("N"), QString::number(m_defaults.port));
    add(name::listen, QStringLiteral("IPv4 address of this machine to listen on (default: all interfaces)."),
        QStringLiteral("ADDR"), m_defaults.listenText);
    add(name::noHistory,
        QStringLiteral("Relay only: a peer that joins gets only the records that follow, not the picture so far."));
    add(name::room, QStringLiteral("Keep the room's picture in FILE across restarts (created when missing)."),
        QStringLiteral("FILE"));
    add(name::sync,
        QStringLiteral("With --room: when the file reaches the disk: always, none, or every Nms (default 100ms)."),
        QStringLiteral("WHEN"), m_defaults.sync.toString());
    add(name::rooms,
        QStringLiteral("Keep each named room's picture in DIR/NAME.room across restarts (DIR created when missing)."),
        QStringLiteral("DIR"));
    add(name::maxRooms,
        QStringLiteral("Refuse a participant for a new named room when N are open already (default %1).")
            .arg(m_defaults.maxRooms),
        QStringLiteral("N"), QString::number(m_defaults.maxRooms));
    add(name::roomAt,
        QStringLiteral("Windows that dial ADDRESS (an address of this machine) draw in room NAME; every other "
                       "address is the default room. Repeat it for more rooms. NAME: 1 to 64 of a-z, 0-9, - and _."),
        QStringLiteral("ADDRESS=NAME"));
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

void CommandLine::declareAccess()
{
    add(name::secretFile,
        QStringLiteral("Give out links with keys: view, draw or moderate one room. Every key is derived from the 32 "
                       "bytes of FILE (made, readable by its owner alone, when missing), so relays given the same "
                       "file take the same links."),
        QStringLiteral("FILE"));
    add(name::defaultRole,
        QStringLiteral("What a page whose link has no key may do: view or draw (default draw)."),
        QStringLiteral("ROLE"), QStringLiteral("draw"));
    add(name::drawFrom,
        QStringLiteral("Only TCP peers (windows) from these addresses draw; the others watch: their dots are dropped "
                       "(default: everyone draws). E.g. 192.168.1.10,10.0.0.0/8."),
        QStringLiteral("CIDR[,CIDR...]"));
    add(name::deny, QStringLiteral("Refuse connections from these addresses on both ports."),
        QStringLiteral("CIDR[,CIDR...]"));
    add(name::link,
        QStringLiteral("Print the link to room NAME (default: the relay's own room) for --role, and end. Needs "
                       "--secret-file."),
        QStringLiteral("NAME"));
    add(name::role, QStringLiteral("With --link: view, draw or moderate (draws, and clears the room)."),
        QStringLiteral("ROLE"));
    add(name::webUrl,
        QStringLiteral("With --link: where the web port is reached, e.g. http://192.168.1.2:8080, put before the link."),
        QStringLiteral("URL"));
}

// Options the relay does not know, a value missing or left over, and words that are
// not options at all are mistakes of the command line's shape.
void CommandLine::parse(const QStringList &arguments)
{
    if (!m_parser.parse(arguments))
        throw Mistake{commandLineMistake(m_parser, arguments)};
    // Parses again, and prints and exits for --help and --version alone.
    m_parser.process(arguments);
    const QStringList extra = m_parser.positionalArguments();
    if (!extra.isEmpty())
        throw Mistake{unexpectedArgument(extra.constFirst())};
}

void CommandLine::readListening()
{
    bool ok = false;
    const uint port = value(name::port).toUInt(&ok);
    if (!ok || port > 65535)
        throw Mistake{QStringLiteral("invalid port '%1': give a number from 0 to 65535").arg(value(name::port))};
    m_options.port = quint16(port);
    m_options.listenText = value(name::listen);
    in_addr listenAddress{};
    if (::inet_pton(AF_INET, m_options.listenText.toLatin1().constData(), &listenAddress) != 1)
        throw Mistake{QStringLiteral("invalid listen address '%1': give a numeric IPv4 address")
                          .arg(m_options.listenText)};
    m_options.listenAddress = ntohl(listenAddress.s_addr);
    if (!LocalAddresses::canBind(QHostAddress(m_options.listenAddress)))
        throw Mistake{QStringLiteral("invalid listen address '%1': not an address of this machine")
                          .arg(m_options.listenText)};
}

void CommandLine::readCluster()
{
    if (!isSet(name::cluster)) {
        if (isSet(name::clusterPasswordFile))
            throw Mistake{QStringLiteral("--cluster-password-file needs --cluster")};
        return;
    }
    const QString text = value(name::cluster);
    m_options.cluster = ClusterAddress::parse(text);
    if (!m_options.cluster)
        throw Mistake{QStringLiteral("invalid cluster address '%1': give redis://[USER:PASSWORD@]HOST:PORT/ROOM, ROOM "
                                     "of letters, digits, '.', '_' and '-'")
                          .arg(ClusterAddress::withoutPassword(text))};
    ClusterAddress &cluster = *m_options.cluster;
    if (isSet(name::clusterPasswordFile)) {
        if (cluster.password)
            throw Mistake{QStringLiteral("give the cluster's password in its address or in --cluster-password-file, "
                                         "not both")};
        cluster.password = readPassword(value(name::clusterPasswordFile));
    } else if (!cluster.user.isEmpty() && !cluster.password) {
        throw Mistake{QStringLiteral("the cluster's user '%1' needs a password: give redis://USER:PASSWORD@HOST:PORT/"
                                     "ROOM, or --cluster-password-file FILE")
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
            throw Mistake{QStringLiteral("invalid web port '%1': give a number from 0 to 65535").arg(portText)};
        web.port = quint16(port);
        const QString address = colon < 0 ? QString() : text.left(colon);
        if (colon >= 0 && (!web.address.setAddress(address) || web.address.protocol() != QAbstractSocket::IPv4Protocol))
            throw Mistake{QStringLiteral("invalid web address '%1': give a numeric IPv4 address").arg(address)};
        if (!LocalAddresses::canBind(web.address))
            throw Mistake{QStringLiteral("invalid web address '%1': not an address of this machine").arg(address)};
        web.allowedOrigin = value(name::webOrigin).toUtf8();
        m_options.web = web;
    } else if (isSet(name::webOrigin)) {
        throw Mistake{QStringLiteral("--web-origin needs --web")};
    }
    const std::optional<std::chrono::seconds> headTimeout = webSeconds(value(name::webHeadTimeout), 1);
    if (!headTimeout)
        throw Mistake{QStringLiteral("invalid web head timeout '%1': give a number of seconds from 1 to %2")
                          .arg(value(name::webHeadTimeout))
                          .arg(RelayOptions::kMaxWebSeconds.count())};
    m_options.webHeadTimeout = *headTimeout;
    const std::optional<std::chrono::seconds> pingInterval = webSeconds(value(name::webPingInterval), 0);
    if (!pingInterval)
        throw Mistake{QStringLiteral("invalid web ping interval '%1': give a number of seconds from 0 to %2")
                          .arg(value(name::webPingInterval))
                          .arg(RelayOptions::kMaxWebSeconds.count())};
    m_options.webPingInterval = *pingInterval;
}

void CommandLine::readLimits()
{
    const auto limit = [this](const QString &option) {
        const std::optional<int> number = connectionLimit(value(option));
        if (!number)
            throw Mistake{QStringLiteral("invalid --%1 '%2': give a number, 0 for no limit").arg(option, value(option))};
        return *number;
    };
    if (isSet(name::maxPerAddress))
        m_options.maxPerAddress = limit(name::maxPerAddress);
    if (isSet(name::maxConnections))
        m_options.maxConnections = limit(name::maxConnections);
    bool ok = false;
    const uint sendThreads = value(name::sendThreads).toUInt(&ok);
    if (!ok || sendThreads < 1 || sendThreads > RelayOptions::kMaxSendThreads)
        throw Mistake{QStringLiteral("invalid --send-threads '%1': give a number from 1 to %2")
                          .arg(value(name::sendThreads))
                          .arg(RelayOptions::kMaxSendThreads)};
    m_options.sendThreads = sendThreads;
}

void CommandLine::readRoom()
{
    m_options.history = !isSet(name::noHistory);
    if (isSet(name::room))
        m_options.roomFile = value(name::room);
    if (!m_options.history && m_options.roomFile)
        throw Mistake{QStringLiteral("--room keeps the room's picture, which --no-history turns off: give one of them")};
    const std::optional<SyncPolicy> sync = SyncPolicy::parse(value(name::sync));
    if (!sync)
        throw Mistake{QStringLiteral("invalid --sync '%1': give always, none or a number of milliseconds such as 100ms")
                          .arg(value(name::sync))};
    m_options.sync = *sync;
}

void CommandLine::readRooms()
{
    if (isSet(name::rooms)) {
        m_options.roomsFolder = value(name::rooms);
        if (m_options.roomsFolder->isEmpty())
            throw Mistake{QStringLiteral("invalid --rooms '': give a folder")};
        if (!m_options.history)
            throw Mistake{QStringLiteral("--rooms keeps the rooms' pictures, which --no-history turns off: give one "
                                         "of them")};
    }
    if (isSet(name::sync) && !m_options.roomFile && !m_options.roomsFolder)
        throw Mistake{QStringLiteral("--sync says when room files reach the disk: give --room FILE or --rooms DIR too")};
    bool ok = false;
    const int maxRooms = value(name::maxRooms).toInt(&ok);
    if (!ok || maxRooms < 1 || maxRooms > RelayOptions::kMostRooms)
        throw Mistake{QStringLiteral("invalid --max-rooms '%1': give a number from 1 to %2")
                          .arg(value(name::maxRooms))
                          .arg(RelayOptions::kMostRooms)};
    m_options.maxRooms = maxRooms;
    for (const QString &text : m_parser.values(name::roomAt))
        readRoomAt(text);
}

void CommandLine::readRoomAt(const QString &text)
{
    const qsizetype equals = text.indexOf(QLatin1Char('='));
    const QString address = text.left(equals);
    const QByteArray room = equals < 0 ? QByteArray() : text.mid(equals + 1).toUtf8();
    if (equals < 0 || !roomname::isValid(room))
        throw Mistake{QStringLiteral("invalid --room-at '%1': give ADDRESS=NAME, NAME 1 to %2 of a-z, 0-9, - and _")
                          .arg(text)
                          .arg(roomname::kMaxSize)};
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &parsed) != 1)
        throw Mistake{QStringLiteral("invalid --room-at address '%1': give a numeric IPv4 address").arg(address)};
    const quint32 number = ntohl(parsed.s_addr);
    if (number == 0 || !LocalAddresses::canBind(QHostAddress(number)))
        throw Mistake{QStringLiteral("invalid --room-at address '%1': not an address of this machine").arg(address)};
    if (m_options.listenAddress != 0 && m_options.listenAddress != number)
        throw Mistake{QStringLiteral("invalid --room-at address '%1': the relay listens on %2 alone (--listen)")
                          .arg(address, m_options.listenText)};
    if (!m_options.roomsAt.emplace(number, room).second)
        throw Mistake{QStringLiteral("invalid --room-at '%1': address %2 is given a room twice").arg(text, address)};
}

void CommandLine::readAccess()
{
    QByteArray secret;
    if (isSet(name::secretFile)) {
        try {
            secret = secretfile::readOrCreate(value(name::secretFile));
        } catch (const secretfile::Error &failure) {
            throw Mistake{QString::fromStdString(failure.what())};
        }
    }
    const std::optional<AccessKeys::Role> defaultRole = AccessKeys::roleNamed(value(name::defaultRole).toUtf8());
    if (!defaultRole || *defaultRole == AccessKeys::Role::Moderate)
        throw Mistake{QStringLiteral("invalid --default-role '%1': give view or draw").arg(value(name::defaultRole))};
    m_options.keys = AccessKeys(secret, *defaultRole);
    const auto ranges = [this](const QString &option) {
        const std::optional<AddressRanges> parsed = AddressRanges::parse(value(option).toUtf8());
        if (!parsed)
            throw Mistake{QStringLiteral("invalid --%1 '%2': give addresses or ranges such as 192.168.1.10,10.0.0.0/8, "
                                         "separated by commas, without spaces")
                              .arg(option, value(option).left(AddressRanges::kMaxText))};
        return *parsed;
    };
    if (isSet(name::deny))
        m_options.peerRules.deny = ranges(name::deny);
    if (isSet(name::drawFrom))
        m_options.peerRules.drawFrom = ranges(name::drawFrom);
}

void CommandLine::readLink()
{
    if (!isSet(name::link)) {
        if (isSet(name::role) || isSet(name::webUrl))
            throw Mistake{QStringLiteral("--%1 goes with --link").arg(isSet(name::role) ? name::role : name::webUrl)};
        return;
    }
    if (!m_options.keys.hasKeys())
        throw Mistake{QStringLiteral("--link needs --secret-file: the keys are derived from it")};
    RelayOptions::LinkRequest link;
    link.room = value(name::link).toUtf8();
    if (!roomname::isValid(link.room))
        throw Mistake{QStringLiteral("invalid room name '%1': give 1 to %2 of a-z, 0-9, '-' and '_'")
                          .arg(value(name::link).left(roomname::kMaxSize + 1))
                          .arg(roomname::kMaxSize)};
    const std::optional<AccessKeys::Role> role = AccessKeys::roleNamed(value(name::role).toUtf8());
    if (!role)
        throw Mistake{QStringLiteral("--link needs --role view, draw or moderate")};
    link.role = *role;
    if (isSet(name::webUrl)) {
        const QString text = value(name::webUrl);
        const QUrl url(text, QUrl::StrictMode);
        if (text.size() > RelayOptions::kMaxWebUrl || !url.isValid() || url.scheme() != QLatin1String("http")
            || url.host().isEmpty() || !url.userInfo().isEmpty() || (!url.path().isEmpty() && url.path() != QLatin1String("/"))
            || url.hasQuery() || url.hasFragment())
            throw Mistake{QStringLiteral("invalid --web-url '%1': give http://HOST:PORT")
                              .arg(text.left(RelayOptions::kMaxWebUrl))};
        link.webUrl = url.toString(QUrl::RemovePath);
    }
    m_options.link = link;
}

void CommandLine::checkCombinations() const
{
    // A cluster keeps the room in Redis, and writes its picture there from the history.
    if (m_options.cluster && (!m_options.history || m_options.roomFile || m_options.roomsFolder))
        throw Mistake{QStringLiteral("--cluster keeps the rooms and their pictures in Redis: leave out --no-history, "
                                     "--room and --rooms")};
}

} // namespace

QString RelayOptions::linkText() const
{
    return link->webUrl + QString::fromLatin1(keys.pageLink(link->room, link->role));
}

std::variant<RelayOptions, QString> RelayOptions::parse(const QStringList &arguments)
{
    try {
        return CommandLine().read(arguments);
    } catch (const Mistake &mistake) {
        return mistake.line;
    }
}
