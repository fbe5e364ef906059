#include "app/relayoptions.h"

#include <QNetworkInterface>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <sys/stat.h>

namespace {

// Every field, one a line, so that a difference reads at a glance.
QString describe(const RelayOptions &options)
{
    QStringList lines;
    lines << QStringLiteral("port %1").arg(options.port)
          << QStringLiteral("listen %1 = %2").arg(options.listenText).arg(options.listenAddress, 8, 16, QLatin1Char('0'))
          << QStringLiteral("history %1").arg(options.history)
          << QStringLiteral("room %1").arg(options.roomFile.value_or(QStringLiteral("-")))
          << QStringLiteral("sync %1").arg(options.sync.toString());
    if (options.web)
        lines << QStringLiteral("web %1:%2 origin '%3'")
                     .arg(options.web->address.toString())
                     .arg(options.web->port)
                     .arg(QString::fromUtf8(options.web->allowedOrigin));
    else
        lines << QStringLiteral("web -");
    lines << QStringLiteral("web head timeout %1 s").arg(options.webHeadTimeout.count())
          << QStringLiteral("web ping interval %1 s").arg(options.webPingInterval.count())
          << QStringLiteral("max per address %1").arg(options.maxPerAddress)
          << QStringLiteral("max connections %1")
                 .arg(options.maxConnections ? QString::number(*options.maxConnections) : QStringLiteral("-"))
          << QStringLiteral("send threads %1").arg(options.sendThreads);
    if (options.cluster)
        lines << QStringLiteral("cluster %1 room %2 user '%3' password %4")
                     .arg(options.cluster->server(), QString::fromUtf8(options.cluster->prefix),
                          QString::fromUtf8(options.cluster->user),
                          options.cluster->password
                              ? QLatin1Char('\'') + QString::fromUtf8(*options.cluster->password) + QLatin1Char('\'')
                              : QStringLiteral("-"));
    else
        lines << QStringLiteral("cluster -");
    lines << QStringLiteral("keys %1, default role %2")
                 .arg(options.keys.hasKeys() ? QStringLiteral("yes") : QStringLiteral("no"))
                 .arg(QString::fromLatin1(AccessKeys::roleName(options.keys.defaultRole())));
    // The rules a peer at 10.1.2.3 meets where it dials each of three local addresses.
    const Admission::Address peer = Admission::fromIPv4(0x0a010203);
    for (const quint32 local : {0x7f000001u, 0x7f000002u, 0x7f000003u})
        lines << QStringLiteral("at 127.0.0.%1: deny 10.1.2.3 %2, draw from 10.1.2.3 %3")
                     .arg(local & 0xff)
                     .arg(options.peerRules.at(local).denies(peer))
                     .arg(options.peerRules.at(local).mayDraw(peer));
    if (options.link)
        lines << QStringLiteral("link: %1").arg(options.linkText());
    return lines.join(QLatin1Char('\n'));
}

// The defaults the help text promises, spelt out rather than taken from the code.
RelayOptions documentedDefaults()
{
    RelayOptions options;
    options.port = 51;
    options.listenText = QStringLiteral("0.0.0.0");
    options.listenAddress = 0;
    options.history = true;
    options.roomFile.reset();
    options.sync = *SyncPolicy::parse(QStringLiteral("100ms"));
    options.web.reset();
    options.webHeadTimeout = std::chrono::seconds(10);
    options.webPingInterval = std::chrono::seconds(30);
    options.maxPerAddress = 64;
    options.maxConnections.reset();
    options.cluster.reset();
    options.sendThreads = 1;
    return options;
}

// The documented defaults with change made to them, described.
QString expect(const std::function<void(RelayOptions &)> &change = {})
{
    RelayOptions options = documentedDefaults();
    if (change)
        change(options);
    return describe(options);
}

ClusterAddress clusterAt(const char *url, std::optional<QByteArray> password = std::nullopt)
{
    ClusterAddress address = *ClusterAddress::parse(QString::fromLatin1(url));
    if (password)
        address.password = password;
    return address;
}

// --deny and --draw-from as ranges; nullptr: not given.
PeerRules peerRules(const char *deny, const char *drawFrom)
{
    PeerRules rules;
    if (deny)
        rules.deny = *AddressRanges::parse(deny);
    if (drawFrom)
        rules.drawFrom = AddressRanges::parse(drawFrom);
    return rules;
}

// Documentation's addresses (RFC 5737), on no interface of a test machine.
const char *const kForeignAddress = "198.51.100.7";

RelayOptions::Web webOn(const char *address, quint16 port, const QByteArray &origin = {})
{
    RelayOptions::Web web;
    web.address = QHostAddress(QString::fromLatin1(address));
    web.port = port;
    web.allowedOrigin = origin;
    return web;
}

} // namespace

// The command line as the relay reads it: what each option sets, and the exact line for
// each mistake, the first one met when there are several.
class TestRelayOptions : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void parse_data();
    void parse();
    void secretFile_data();
    void secretFile();
    void link_data();
    void link();

private:
    // Password files, written once.
    QString file(const char *name) const { return m_files.filePath(QString::fromLatin1(name)); }
    QTemporaryDir m_files;
};

void TestRelayOptions::initTestCase()
{
    QVERIFY2(!QNetworkInterface::allAddresses().contains(QHostAddress(QString::fromLatin1(kForeignAddress))),
             "the documentation's address is this machine's: the rows that need another fail");
    QVERIFY(m_files.isValid());
    const std::pair<const char *, QByteArray> files[] = {
        {"password", "s3cret\nsecond line\n"},
        {"password-crlf", "s3cret\r\n"},
        {"password-unended", "with spaces and : @ /"},
        {"empty", ""},
        {"blank-line", "\nsecond line\n"},
        {"longest", QByteArray(RelayOptions::kMaxPasswordBytes, 'p') + '\n'},
        {"too-long", QByteArray(RelayOptions::kMaxPasswordBytes + 1, 'p')},
    };
    for (const auto &[name, text] : files) {
        QFile out(file(name));
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(text), text.size());
    }
    QFile secret(file("secret"));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    QCOMPARE(secret.write(QByteArray(AccessKeys::kSecretSize, 's')), AccessKeys::kSecretSize);
    QVERIFY(secret.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
}

void TestRelayOptions::parse_data()
{
    using namespace std::chrono_literals;
    QTest::addColumn<QStringList>("arguments");
    // Empty when the arguments are good.
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("options");

    const auto good = [](const char *name, const QStringList &arguments, const QString &options) {
        QTest::newRow(name) << arguments << QString() << options;
    };
    const auto bad = [](const char *name, const QStringList &arguments, const char *error) {
        QTest::newRow(name) << arguments << QString::fromUtf8(error) << QString();
    };

    good("defaults", {}, expect());
    good("port", {"--port", "0"}, expect([](RelayOptions &o) { o.port = 0; }));
    good("highest port", {"--port", "65535"}, expect([](RelayOptions &o) { o.port = 65535; }));
    good("listen address", {"--listen", "127.0.0.1"}, expect([](RelayOptions &o) {
             o.listenText = "127.0.0.1";
             o.listenAddress = 0x7f000001;
         }));
    good("another loopback address", {"--listen", "127.0.0.2"}, expect([](RelayOptions &o) {
             o.listenText = "127.0.0.2";
             o.listenAddress = 0x7f000002;
         }));
    good("no history", {"--no-history"}, expect([](RelayOptions &o) { o.history = false; }));
    good("room file", {"--room", "/srv/room"}, expect([](RelayOptions &o) { o.roomFile = "/srv/room"; }));
    good("room file synced always", {"--room", "r", "--sync", "always"}, expect([](RelayOptions &o) {
             o.roomFile = "r";
             o.sync = *SyncPolicy::parse("always");
         }));
    good("room file never synced", {"--room", "r", "--sync", "none"}, expect([](RelayOptions &o) {
             o.roomFile = "r";
             o.sync = *SyncPolicy::parse("none");
         }));
    good("room file synced every 250ms", {"--room", "r", "--sync", "250ms"}, expect([](RelayOptions &o) {
             o.roomFile = "r";
             o.sync = *SyncPolicy::parse("250ms");
         }));
    good("web port on all interfaces", {"--web", "8080"},
         expect([](RelayOptions &o) { o.web = webOn("0.0.0.0", 8080); }));
    good("web address and port, another site's pages",
         {"--web", "127.0.0.1:0", "--web-origin", "http://sketch.lan:8080"},
         expect([](RelayOptions &o) { o.web = webOn("127.0.0.1", 0, "http://sketch.lan:8080"); }));
    good("web timings at their ends", {"--web-head-timeout", "86400", "--web-ping-interval", "0"},
         expect([](RelayOptions &o) {
             o.webHeadTimeout = 86400s;
             o.webPingInterval = 0s;
         }));
    good("web timings at their other ends", {"--web-head-timeout", "1", "--web-ping-interval", "86400"},
         expect([](RelayOptions &o) {
             o.webHeadTimeout = 1s;
             o.webPingInterval = 86400s;
         }));
    good("no limits", {"--max-per-address", "0", "--max-connections", "0"}, expect([](RelayOptions &o) {
             o.maxPerAddress = 0;
             o.maxConnections = 0;
         }));
    good("limits", {"--max-per-address", "3", "--max-connections", "10"}, expect([](RelayOptions &o) {
             o.maxPerAddress = 3;
             o.maxConnections = 10;
         }));
    good("send threads, the most", {"--send-threads", "8"}, expect([](RelayOptions &o) { o.sendThreads = 8; }));
    good("cluster", {"--cluster", "redis://127.0.0.1:6380/room-1"}, expect([](RelayOptions &o) {
             o.cluster = ClusterAddress::parse("redis://127.0.0.1:6380/room-1");
         }));
    good("cluster with a user and a password", {"--cluster", "redis://relay:s3cret@127.0.0.1:6380/r"},
         expect([](RelayOptions &o) { o.cluster = clusterAt("redis://relay:s3cret@127.0.0.1:6380/r"); }));
    good("cluster with a password alone", {"--cluster", "redis://:s3cret@127.0.0.1/r"},
         expect([](RelayOptions &o) { o.cluster = clusterAt("redis://127.0.0.1/r", "s3cret"); }));
    good("cluster password percent-encoded", {"--cluster", "redis://relay:p%40ss%3Aw%2Fd@127.0.0.1/r"},
         expect([](RelayOptions &o) { o.cluster = clusterAt("redis://relay:x@127.0.0.1/r", "p@ss:w/d"); }));
    good("cluster password from a file", {"--cluster", "redis://relay@127.0.0.1/r", "--cluster-password-file", file("password")},
         expect([](RelayOptions &o) { o.cluster = clusterAt("redis://relay@127.0.0.1/r", "s3cret"); }));
    good("cluster password from a file with CRLF",
         {"--cluster", "redis://127.0.0.1/r", "--cluster-password-file", file("password-crlf")},
         expect([](RelayOptions &o) { o.cluster = clusterAt("redis://127.0.0.1/r", "s3cret"); }));
    good("cluster password from a file without a line end",
         {"--cluster", "redis://127.0.0.1/r", "--cluster-password-file", file("password-unended")},
         expect([](RelayOptions &o) { o.cluster = clusterAt("redis://127.0.0.1/r", "with spaces and : @ /"); }));
    good("cluster password of the longest kind",
         {"--cluster", "redis://127.0.0.1/r", "--cluster-password-file", file("longest")},
         expect([](RelayOptions &o) {
             o.cluster = clusterAt("redis://127.0.0.1/r", QByteArray(RelayOptions::kMaxPasswordBytes, 'p'));
         }));
    good("cluster with the web port", {"--cluster", "redis://127.0.0.1/r", "--web", "0"}, expect([](RelayOptions &o) {
             o.cluster = ClusterAddress::parse("redis://127.0.0.1:6379/r");
             o.web = webOn("0.0.0.0", 0);
         }));

    bad("unknown option", {"--verbose"}, "unknown option '--verbose' (see --help)");
    bad("unknown option with one dash", {"-bogus"}, "unknown option '-bogus' (see --help)");
    bad("unknown option with a value", {"--bogus=1", "--port", "x"}, "unknown option '--bogus' (see --help)");
    bad("option without its value", {"--port"}, "missing value after '--port' (see --help)");
    bad("a value for an option that takes none", {"--no-history=yes"},
        "unexpected value after '--no-history' (see --help)");
    bad("an argument that is no option", {"extra-arg"}, "unexpected argument 'extra-arg' (see --help)");
    bad("an argument after the options", {"--port", "5151", "room"}, "unexpected argument 'room' (see --help)");
    bad("port not a number", {"--port", "abc"}, "invalid port 'abc': give a number from 0 to 65535");
    bad("port too large", {"--port", "65536"}, "invalid port '65536': give a number from 0 to 65535");
    bad("port negative", {"--port", "-1"}, "invalid port '-1': give a number from 0 to 65535");
    bad("listen address a name", {"--listen", "localhost"},
        "invalid listen address 'localhost': give a numeric IPv4 address");
    bad("listen address IPv6", {"--listen", "::1"}, "invalid listen address '::1': give a numeric IPv4 address");
    bad("listen address short", {"--listen", "10.1"}, "invalid listen address '10.1': give a numeric IPv4 address");
    bad("listen address not this machine's", {"--listen", kForeignAddress},
        "invalid listen address '198.51.100.7': not an address of this machine");
    bad("the port's mistake is said first", {"--listen", "localhost", "--port", "x"},
        "invalid port 'x': give a number from 0 to 65535");
    bad("cluster not redis", {"--cluster", "http://127.0.0.1/room"},
        "invalid cluster address 'http://127.0.0.1/room': give redis://[USER:PASSWORD@]HOST:PORT/ROOM, ROOM of letters, digits, '.', "
        "'_' and '-'");
    bad("cluster room with a space", {"--cluster", "redis://127.0.0.1/a b"},
        "invalid cluster address 'redis://127.0.0.1/a b': give redis://[USER:PASSWORD@]HOST:PORT/ROOM, ROOM of letters, digits, '.', "
        "'_' and '-'");
    bad("cluster address said back without its password", {"--cluster", "redis://relay:s3cret@127.0.0.1/a b"},
        "invalid cluster address 'redis://relay:***@127.0.0.1/a b': give redis://[USER:PASSWORD@]HOST:PORT/ROOM, ROOM "
        "of letters, digits, '.', '_' and '-'");
    bad("cluster address said back without a lone password", {"--cluster", "redis://s3cret@127.0.0.1:x/r"},
        "invalid cluster address 'redis://***@127.0.0.1:x/r': give redis://[USER:PASSWORD@]HOST:PORT/ROOM, ROOM of "
        "letters, digits, '.', '_' and '-'");
    bad("cluster user without a password", {"--cluster", "redis://relay@127.0.0.1/r"},
        "the cluster's user 'relay' needs a password: give redis://USER:PASSWORD@HOST:PORT/ROOM, or "
        "--cluster-password-file FILE");
    bad("cluster password twice", {"--cluster", "redis://:pw@127.0.0.1/r", "--cluster-password-file", file("password")},
        "give the cluster's password in its address or in --cluster-password-file, not both");
    bad("password file without a cluster", {"--cluster-password-file", file("password")},
        "--cluster-password-file needs --cluster");
    bad("password file missing", {"--cluster", "redis://127.0.0.1/r", "--cluster-password-file", file("missing")},
        qPrintable(QStringLiteral("cannot read the cluster's password file %1: No such file or directory")
                       .arg(file("missing"))));
    bad("password file a folder", {"--cluster", "redis://127.0.0.1/r", "--cluster-password-file", m_files.path()},
        qPrintable(QStringLiteral("cannot read the cluster's password file %1: file to open is a directory").arg(m_files.path())));
    bad("password file empty", {"--cluster", "redis://127.0.0.1/r", "--cluster-password-file", file("empty")},
        qPrintable(QStringLiteral("the cluster's password file %1 is empty: its first line is the password")
                       .arg(file("empty"))));
    bad("password file's first line empty",
        {"--cluster", "redis://127.0.0.1/r", "--cluster-password-file", file("blank-line")},
        qPrintable(QStringLiteral("the cluster's password file %1 is empty: its first line is the password")
                       .arg(file("blank-line"))));
    bad("password file's line too long",
        {"--cluster", "redis://127.0.0.1/r", "--cluster-password-file", file("too-long")},
        qPrintable(QStringLiteral("the cluster's password file %1 holds more than a password: its first line is "
                                  "longer than 4096 bytes")
                       .arg(file("too-long"))));
    bad("web port not a number", {"--web", "http"}, "invalid web port 'http': give a number from 0 to 65535");
    bad("web port too large", {"--web", "127.0.0.1:65536"}, "invalid web port '65536': give a number from 0 to 65535");
    bad("web port missing after the address", {"--web", "127.0.0.1:"},
        "invalid web port '': give a number from 0 to 65535");
    bad("web address a name", {"--web", "localhost:8080"},
        "invalid web address 'localhost': give a numeric IPv4 address");
    bad("web address IPv6", {"--web", "::1:8080"}, "invalid web address '::1': give a numeric IPv4 address");
    bad("web address not this machine's", {"--web", QString::fromLatin1(kForeignAddress) + QStringLiteral(":8080")},
        "invalid web address '198.51.100.7': not an address of this machine");
    bad("web origin without the web port", {"--web-origin", "http://sketch.lan"}, "--web-origin needs --web");
    bad("web head timeout zero", {"--web-head-timeout", "0"},
        "invalid web head timeout '0': give a number of seconds from 1 to 86400");
    bad("web head timeout over a day", {"--web-head-timeout", "86401"},
        "invalid web head timeout '86401': give a number of seconds from 1 to 86400");
    bad("web head timeout without --web is still checked", {"--web-head-timeout", "soon"},
        "invalid web head timeout 'soon': give a number of seconds from 1 to 86400");
    bad("web ping interval over a day", {"--web", "0", "--web-ping-interval", "86401"},
        "invalid web ping interval '86401': give a number of seconds from 0 to 86400");
    bad("web ping interval negative", {"--web-ping-interval", "-1"},
        "invalid web ping interval '-1': give a number of seconds from 0 to 86400");
    bad("limit per address negative", {"--max-per-address", "-1"},
        "invalid --max-per-address '-1': give a number, 0 for no limit");
    bad("limit in all not a number", {"--max-connections", "many"},
        "invalid --max-connections 'many': give a number, 0 for no limit");
    bad("no send threads", {"--send-threads", "0"}, "invalid --send-threads '0': give a number from 1 to 8");
    bad("more send threads than kept", {"--send-threads", "9"}, "invalid --send-threads '9': give a number from 1 to 8");
    bad("send threads not a number", {"--send-threads", "all"}, "invalid --send-threads 'all': give a number from 1 to 8");
    bad("a room file without history", {"--no-history", "--room", "r"},
        "--room keeps the room's picture, which --no-history turns off: give one of them");
    bad("sync not a policy", {"--room", "r", "--sync", "often"},
        "invalid --sync 'often': give always, none or a number of milliseconds such as 100ms");
    bad("sync without a room file", {"--sync", "always"},
        "--sync says when room files reach the disk: give --room FILE or --rooms DIR too");
    bad("cluster with a room file", {"--cluster", "redis://127.0.0.1/r", "--room", "r"},
        "--cluster keeps the rooms and their pictures in Redis: leave out --no-history, --room and --rooms");
    bad("cluster without history", {"--cluster", "redis://127.0.0.1/r", "--no-history"},
        "--cluster keeps the rooms and their pictures in Redis: leave out --no-history, --room and --rooms");
    bad("cluster with a rooms folder", {"--cluster", "redis://127.0.0.1/r", "--rooms", "d"},
        "--cluster keeps the rooms and their pictures in Redis: leave out --no-history, --room and --rooms");

    const QString secret = file("secret");
    good("keys", {"--secret-file", secret}, expect([&](RelayOptions &o) {
             o.keys = AccessKeys(QByteArray(AccessKeys::kSecretSize, 's'), AccessKeys::Role::Draw);
         }));
    good("pages without a key watch", {"--default-role", "view"},
         expect([](RelayOptions &o) { o.keys = AccessKeys(QByteArray(), AccessKeys::Role::View); }));
    good("a denied range", {"--deny", "10.0.0.0/8"},
         expect([](RelayOptions &o) { o.peerRules = PeerRuleTable(peerRules("10.0.0.0/8", nullptr)); }));
    good("windows of one range draw", {"--draw-from", "192.168.1.0/24,10.1.2.3"},
         expect([](RelayOptions &o) { o.peerRules = PeerRuleTable(peerRules(nullptr, "10.1.2.3")); }));
    good("windows of another range watch", {"--draw-from", "192.168.1.0/24"},
         expect([](RelayOptions &o) { o.peerRules = PeerRuleTable(peerRules(nullptr, "192.168.1.0/24")); }));
    good("a denied range where one address is dialled", {"--deny", "127.0.0.2=10.0.0.0/8"},
         expect([](RelayOptions &o) { o.peerRules.set(0x7f000002, peerRules("10.0.0.0/8", nullptr)); }));
    good("two addresses, each with rules of its own",
         {"--draw-from", "127.0.0.2=10.1.2.3", "--draw-from", "127.0.0.3=192.168.1.0/24", "--deny",
          "127.0.0.3=10.1.2.3"},
         expect([](RelayOptions &o) {
             o.peerRules.set(0x7f000002, peerRules(nullptr, "10.1.2.3"));
             o.peerRules.set(0x7f000003, peerRules("10.1.2.3", "192.168.1.0/24"));
         }));
    good("an address's own ranges take the place of every address's",
         {"--draw-from", "192.168.1.0/24", "--draw-from", "127.0.0.2=10.1.2.3", "--deny", "10.0.0.0/8", "--deny",
          "127.0.0.3=192.168.0.0/16"},
         expect([](RelayOptions &o) {
             o.peerRules = PeerRuleTable(peerRules("10.0.0.0/8", "192.168.1.0/24"));
             o.peerRules.set(0x7f000002, peerRules("10.0.0.0/8", "10.1.2.3"));
             o.peerRules.set(0x7f000003, peerRules("192.168.0.0/16", "192.168.1.0/24"));
         }));
    good("an address given one rule keeps every address's other", {"--deny", "10.1.2.3", "--draw-from",
                                                                    "127.0.0.3=192.168.1.0/24"},
         expect([](RelayOptions &o) {
             o.peerRules = PeerRuleTable(peerRules("10.1.2.3", nullptr));
             o.peerRules.set(0x7f000003, peerRules("10.1.2.3", "192.168.1.0/24"));
         }));
    good("rules where only the web port listens",
         {"--listen", "127.0.0.2", "--web", "127.0.0.3:0", "--deny", "127.0.0.3=10.1.2.3"},
         expect([](RelayOptions &o) {
             o.listenText = "127.0.0.2";
             o.listenAddress = 0x7f000002;
             o.web = webOn("127.0.0.3", 0);
             o.peerRules.set(0x7f000003, peerRules("10.1.2.3", nullptr));
         }));
    bad("a moderator by default", {"--default-role", "moderate"}, "invalid --default-role 'moderate': give view or draw");
    bad("a role that is not one", {"--default-role", "admin"}, "invalid --default-role 'admin': give view or draw");
    bad("a range with bits past its prefix", {"--draw-from", "10.0.0.1/8"},
        "invalid --draw-from '10.0.0.1/8': give addresses or ranges such as 192.168.1.10,10.0.0.0/8, separated by "
        "commas, without spaces");
    bad("an empty item in the denied ranges", {"--deny", "10.0.0.1,"},
        "invalid --deny '10.0.0.1,': give addresses or ranges such as 192.168.1.10,10.0.0.0/8, separated by commas, "
        "without spaces");
    bad("an address's ranges malformed", {"--draw-from", "127.0.0.2=10.0.0.1/8"},
        "invalid --draw-from '127.0.0.2=10.0.0.1/8': give addresses or ranges such as 192.168.1.10,10.0.0.0/8, "
        "separated by commas, without spaces");
    bad("an address without ranges", {"--deny", "127.0.0.2="},
        "invalid --deny '127.0.0.2=': give addresses or ranges such as 192.168.1.10,10.0.0.0/8, separated by commas, "
        "without spaces");
    bad("ranges for an address left out", {"--deny", "=10.0.0.0/8"},
        "invalid --deny address '': give a numeric IPv4 address");
    bad("ranges for a name", {"--deny", "localhost=10.0.0.0/8"},
        "invalid --deny address 'localhost': give a numeric IPv4 address");
    bad("ranges for an IPv6 address", {"--draw-from", "::1=10.0.0.0/8"},
        "invalid --draw-from address '::1': give a numeric IPv4 address");
    bad("ranges for every interface", {"--draw-from", "0.0.0.0=10.0.0.0/8"},
        "invalid --draw-from address '0.0.0.0': not an address of this machine");
    bad("ranges for an address not this machine's", {"--deny", QString::fromLatin1(kForeignAddress) + "=10.0.0.0/8"},
        "invalid --deny address '198.51.100.7': not an address of this machine");
    bad("ranges for an address no port listens on", {"--listen", "127.0.0.2", "--deny", "127.0.0.3=10.0.0.0/8"},
        "invalid --deny address '127.0.0.3': no port of the relay listens on it (see --listen and --web)");
    bad("ranges for an address neither port listens on",
        {"--listen", "127.0.0.2", "--web", "127.0.0.4:0", "--draw-from", "127.0.0.3=10.0.0.0/8"},
        "invalid --draw-from address '127.0.0.3': no port of the relay listens on it (see --listen and --web)");
    bad("an address given --deny twice", {"--deny", "127.0.0.2=10.0.0.0/8", "--deny", "127.0.0.2=192.168.0.0/16"},
        "invalid --deny '127.0.0.2=192.168.0.0/16': address 127.0.0.2 is given --deny twice");
    bad("every address given --draw-from twice", {"--draw-from", "10.0.0.0/8", "--draw-from", "192.168.0.0/16"},
        "invalid --draw-from '192.168.0.0/16': --draw-from for every address is given twice: give one list");
    bad("a link without the secret", {"--link", "default", "--role", "view"},
        "--link needs --secret-file: the keys are derived from it");
    bad("a link without a role", {"--secret-file", secret, "--link", "default"},
        "--link needs --role view, draw or moderate");
    bad("a link with a role that is not one", {"--secret-file", secret, "--link", "default", "--role", "teacher"},
        "--link needs --role view, draw or moderate");
    bad("a link to a room that cannot be", {"--secret-file", secret, "--link", "Class/A", "--role", "view"},
        "invalid room name 'Class/A': give 1 to 64 of a-z, 0-9, '-' and '_'");
    bad("a role without a link", {"--role", "view"}, "--role goes with --link");
    bad("a web address without a link", {"--web-url", "http://a:1"}, "--web-url goes with --link");
    bad("a web address with a path", {"--secret-file", secret, "--link", "a", "--role", "view", "--web-url",
                                      "http://a:1/r/x"},
        "invalid --web-url 'http://a:1/r/x': give http://HOST:PORT or https://HOST:PORT");
    bad("a web address of another scheme", {"--secret-file", secret, "--link", "a", "--role", "view", "--web-url",
                                            "ftp://a:1"},
        "invalid --web-url 'ftp://a:1': give http://HOST:PORT or https://HOST:PORT");
}

void TestRelayOptions::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QFETCH(QString, options);

    const std::variant<RelayOptions, QString> parsed =
        RelayOptions::parse(QStringList{QStringLiteral("sketchpad-relay")} + arguments);
    // Whichever came out, described, so that a wrong kind of answer shows what it was.
    const QString got = std::holds_alternative<QString>(parsed) ? std::get<QString>(parsed)
                                                               : describe(std::get<RelayOptions>(parsed));
    QCOMPARE(got, error.isEmpty() ? options : error);
    QCOMPARE(std::holds_alternative<QString>(parsed), !error.isEmpty());
}

void TestRelayOptions::secretFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("mode");
    // What the line says after "the secret file PATH"; empty when the secret is read.
    QTest::addColumn<QString>("error");
    const QString sizeError = QStringLiteral("does not hold a secret: it must be exactly 32 bytes; remove it to make a "
                                             "new one");
    QTest::newRow("the owner's alone") << QByteArray(32, 'k') << 0600 << QString();
    QTest::newRow("read-only for its owner") << QByteArray(32, 'k') << 0400 << QString();
    QTest::newRow("readable by the group") << QByteArray(32, 'k') << 0640
                                           << QStringLiteral("may be read by others (mode 0640): make it the owner's "
                                                             "alone with chmod 600 %1");
    QTest::newRow("readable by everyone") << QByteArray(32, 'k') << 0644
                                          << QStringLiteral("may be read by others (mode 0644): make it the owner's "
                                                            "alone with chmod 600 %1");
    QTest::newRow("empty") << QByteArray() << 0600 << sizeError;
    QTest::newRow("a byte short") << QByteArray(31, 'k') << 0600 << sizeError;
    QTest::newRow("a byte over") << QByteArray(33, 'k') << 0600 << sizeError;
    QTest::newRow("a big file") << QByteArray(1 << 20, 'k') << 0600 << sizeError;
}

// A secret file that is there: taken only when it is the owner's alone and a secret's size.
void TestRelayOptions::secretFile()
{
    QFETCH(QByteArray, content);
    QFETCH(int, mode);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("secret"));
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly));
    QCOMPARE(out.write(content), content.size());
    out.close();
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
    const auto parsed = RelayOptions::parse({QStringLiteral("sketchpad-relay"), QStringLiteral("--secret-file"), path});
    if (error.isEmpty()) {
        QVERIFY(std::holds_alternative<RelayOptions>(parsed));
        QCOMPARE(std::get<RelayOptions>(parsed).keys.key("default", AccessKeys::Role::View),
                 AccessKeys(content, AccessKeys::Role::Draw).key("default", AccessKeys::Role::View));
    } else {
        QCOMPARE(std::get<QString>(parsed), QStringLiteral("the secret file %1 ").arg(path) + error.arg(path));
    }
}

void TestRelayOptions::link_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("room");
    QTest::addColumn<QByteArray>("role");
    QTest::newRow("the relay's room") << QStringList{"--link", "default", "--role", "moderate"} << "/" << QByteArray()
                                      << QByteArray("moderate");
    QTest::newRow("a named room") << QStringList{"--link", "class-4b", "--role", "draw"} << "/r/class-4b"
                                  << QByteArray("class-4b") << QByteArray("draw");
    QTest::newRow("where the web port is") << QStringList{"--link", "default", "--role", "view", "--web-url",
                                                         "http://192.168.1.2:8080/"}
                                           << "http://192.168.1.2:8080/" << QByteArray() << QByteArray("view");
    QTest::newRow("where the web port is, over TLS")
        << QStringList{"--link", "class-4b", "--role", "draw", "--web-url", "https://sketch.lan:8443"}
        << "https://sketch.lan:8443/r/class-4b" << QByteArray("class-4b") << QByteArray("draw");
    QTest::newRow("the longest room name") << QStringList{"--link", QString(64, QLatin1Char('z')), "--role", "view"}
                                           << "/r/" + QString(64, QLatin1Char('z')) << QByteArray(64, 'z')
                                           << QByteArray("view");
}

// --link: a secret file made where there is none, the owner's alone, and links that carry
// the key the relay takes, in the fragment; the same file gives the same links again.
void TestRelayOptions::link()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, path);
    QFETCH(QByteArray, room);
    QFETCH(QByteArray, role);
    QTemporaryDir dir;
    const QString secretPath = dir.filePath(QStringLiteral("made"));
    const QStringList command = QStringList{"sketchpad-relay", "--secret-file", secretPath} + arguments;
    const auto parsed = RelayOptions::parse(command);
    QVERIFY(std::holds_alternative<RelayOptions>(parsed));
    const QString link = std::get<RelayOptions>(parsed).linkText();
    QFile made(secretPath);
    QCOMPARE(made.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QVERIFY(made.open(QIODevice::ReadOnly));
    const QByteArray secret = made.readAll();
    QCOMPARE(secret.size(), AccessKeys::kSecretSize);
    const AccessKeys keys(secret, AccessKeys::Role::Draw);
    const QByteArray key = keys.key(room, *AccessKeys::roleNamed(role));
    QCOMPARE(link, path + QStringLiteral("#key=") + QString::fromLatin1(key));
    QCOMPARE(key.size(), AccessKeys::kKeySize);
    QCOMPARE(*keys.roleFor(room, "key=" + key).role, *AccessKeys::roleNamed(role));
    QCOMPARE(std::get<RelayOptions>(RelayOptions::parse(command)).linkText(), link);
}

QTEST_GUILESS_MAIN(TestRelayOptions)
#include "tst_relayoptions.moc"
