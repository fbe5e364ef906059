#include "net/drawpoint.h"
#include "store/padhistory.h"
#include "tests/skiporfail.h"
#include "tests/support/crowd.h"
#include "tests/support/loopback.h"
#include "tests/support/relayprocess.h"

#include <QDeadlineTimer>
#include <QNetworkInterface>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtEndian>
#include <QtTest>

#include <arpa/inet.h>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString kRelay = QStringLiteral(RELAY_PATH);

// A blocking loopback client whose reads give up after two seconds. Not a loopback::Peer:
// the relay is another process, so a read can simply wait in the kernel, with no event
// loop to run meanwhile.
struct Peer
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    explicit Peer(quint16 port)
    {
        timeval limit{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~Peer() { ::close(fd); }
    bool connected = false;

    QByteArray read(int size)
    {
        QByteArray bytes;
        while (bytes.size() < size) {
            char buffer[64];
            const ssize_t n = ::recv(fd, buffer, std::min<std::size_t>(sizeof buffer, size - bytes.size()), 0);
            if (n <= 0)
                break;
            bytes.append(buffer, n);
        }
        return bytes;
    }
    // 0 when the relay has closed the connection, -1 when the wait ran out.
    ssize_t readEnd()
    {
        char byte;
        return ::recv(fd, &byte, 1, 0);
    }
};

// CPU time the process has spent, in clock ticks.
qint64 cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // The fields after the command name, which is in parentheses and may hold spaces.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : 0;
}

// A drawing of count records: strokes across the pad and beyond it, crossing themselves.
QByteArray drawing(int count)
{
    QByteArray bytes;
    QRandomGenerator random(51);
    qint32 x = 160, y = 100;
    for (int i = 0; i < count; ++i) {
        x = qBound(-40, x + random.bounded(-6, 7), 360);
        y = qBound(-40, y + random.bounded(-6, 7), 250);
        const RecordBytes record = encodeRecord({x, y});
        bytes.append(record.data(), int(record.size()));
    }
    return bytes;
}

// What a peer that joins after drawing should get first.
QByteArray pictureOf(const QByteArray &drawn)
{
    PadHistory history;
    history.append(drawn.constData(), std::size_t(drawn.size()));
    return history.replay();
}

// Sends drawn from a new peer and waits for its whole echo, behind whatever picture it is
// given on joining, so that the relay has taken it.
bool draw(quint16 port, const QByteArray &drawn)
{
    Peer painter(port);
    if (!painter.connected || ::send(painter.fd, drawn.constData(), std::size_t(drawn.size()), 0) != drawn.size())
        return false;
    QByteArray got;
    char buffer[65536];
    while (!got.endsWith(drawn) && got.size() < drawn.size() + (4 << 20)) {
        const ssize_t n = ::recv(painter.fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        got.append(buffer, int(n));
    }
    return got.endsWith(drawn);
}

QByteArray recordBytes(qint32 x, qint32 y)
{
    const RecordBytes record = encodeRecord({x, y});
    return QByteArray(record.data(), int(record.size()));
}

// This process holds a descriptor per peer too, and can hand the relay no higher hard
// limit than its own: raises its own limits to count, as root may. False if it cannot.
bool allowDescriptors(int count)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= rlim_t(count))
        return true;
    limit.rlim_cur = rlim_t(count);
    if (limit.rlim_max != RLIM_INFINITY)
        limit.rlim_max = std::max(limit.rlim_max, rlim_t(count));
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Peers connected in one go: half of the relay's backlog, which is what it asks for
// (SOMAXCONN) or less where the system holds every listener to less, so that a crowd
// joining never overflows it, however slowly the relay accepts. A handshake the backlog
// has no room for waits a second for the system to try again.
int joiningBatch()
{
    constexpr int kUnknownBacklog = 128;
    QFile file(QStringLiteral("/proc/sys/net/core/somaxconn"));
    bool ok = false;
    const int system = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt(&ok) : 0;
    return std::max(1, std::min(ok && system > 0 ? system : kUnknownBacklog, SOMAXCONN) / 2);
}

// Reads what arrives until nothing more comes for a moment.
QByteArray readAll(Peer &peer)
{
    timeval brief{0, 300000};
    ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
    QByteArray bytes;
    char buffer[65536];
    for (int i = 0; i < 1000; ++i) {
        const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        bytes.append(buffer, int(n));
    }
    return bytes;
}

// The body of GET path from the relay's web front.
// The whole response, head and body, to a GET that names the relay as it was reached.
QByteArray httpResponse(quint16 port, const QByteArray &path)
{
    Peer client(port);
    const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
                               + "\r\nConnection: close\r\n\r\n";
    if (!client.connected || ::send(client.fd, request.constData(), std::size_t(request.size()), 0) != request.size())
        return {};
    QByteArray response;
    char buffer[4096];
    for (int i = 0; i < 1000; ++i) {
        const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        response.append(buffer, int(n));
    }
    return response;
}

QByteArray httpGet(quint16 port, const QByteArray &path)
{
    const QByteArray response = httpResponse(port, path);
    return response.mid(response.indexOf("\r\n\r\n") + 4);
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestRelayProgram : public QObject
{
    Q_OBJECT
private slots:
    void options_data();
    void options();
    void saysWhereToJoin_data();
    void saysWhereToJoin();
    void busyPortIsRefused();
    void lowPortWithoutPrivilegeSaysHowToGrantIt();
    void outOfDescriptorsIsReportedOnceAndRecovers();
    void lowSoftLimitIsRaised_data();
    void lowSoftLimitIsRaised();
    void overTheLimitsNewcomersAreRefused_data();
    void overTheLimitsNewcomersAreRefused();
    void burstOfResetsIsSummarised();
    void relaysAndStopsCleanlyOnSignal_data();
    void relaysAndStopsCleanlyOnSignal();
    void lateJoinerGetsThePicture_data();
    void lateJoinerGetsThePicture();
    void roomFileKeepsThePictureAcrossAKill();
    void fileThatIsNotARoomIsRefusedAndKept();
    void secondRelayOnTheSameRoomIsRefused();
    void roomFileHealthIsInTheMetrics();
    void linksAreGivenAndKeysNeverLogged();
};

void TestRelayProgram::options_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    QTest::newRow("help") << QStringList{"--help"} << 0 << "--listen <ADDR>";
    QTest::newRow("help says where windows join") << QStringList{"--help"} << 0 << "Windows always join on 51";
    QTest::newRow("version") << QStringList{"--version"} << 0 << "sketchpad-relay 1.0.0";
    QTest::newRow("port not a number") << QStringList{"--port", "abc"} << 1 << "invalid port 'abc'";
    QTest::newRow("port too large") << QStringList{"--port", "65536"} << 1 << "invalid port '65536'";
    QTest::newRow("listen address not numeric") << QStringList{"--listen", "localhost"} << 1
                                                << "invalid listen address 'localhost'";
    QTest::newRow("unknown option") << QStringList{"--verbose"} << 1
                                    << "sketchpad-relay: unknown option '--verbose' (see --help)\n";
    QTest::newRow("an argument that is no option") << QStringList{"extra-arg"} << 1
                                                   << "sketchpad-relay: unexpected argument 'extra-arg' (see --help)\n";
    // Documentation's addresses (RFC 5737), on no interface of a test machine.
    QTest::newRow("a web address not of this machine")
        << QStringList{"--listen", "127.0.0.1", "--port", "0", "--web", "198.51.100.7:0"} << 1
        << "sketchpad-relay: invalid web address '198.51.100.7': not an address of this machine\n";
    QTest::newRow("a listen address not of this machine")
        << QStringList{"--listen", "198.51.100.7", "--port", "0"} << 1
        << "sketchpad-relay: invalid listen address '198.51.100.7': not an address of this machine\n";
    QTest::newRow("a room file without history") << QStringList{"--no-history", "--room", "/nonexistent/room"} << 1
                                                 << "give one of them";
    QTest::newRow("sync without a room file") << QStringList{"--sync", "always"} << 1 << "give --room FILE or --rooms DIR too";
    QTest::newRow("sync not a policy") << QStringList{"--room", "/nonexistent/room", "--sync", "often"} << 1
                                       << "invalid --sync 'often'";
    QTest::newRow("a room in a folder that does not exist")
        << QStringList{"--listen", "127.0.0.1", "--port", "0", "--room", "/nonexistent/room"} << 1
        << "sketchpad-relay: /nonexistent/room: cannot create the room file: the folder /nonexistent does not exist\n";
    QTest::newRow("a room at an address not of this machine")
        << QStringList{"--room-at", "198.51.100.7=attic"} << 1
        << "sketchpad-relay: invalid --room-at address '198.51.100.7': not an address of this machine\n";
    QTest::newRow("a room at every address") << QStringList{"--room-at", "0.0.0.0=attic"} << 1
                                             << "invalid --room-at address '0.0.0.0'";
    QTest::newRow("a room at a name, not an address") << QStringList{"--room-at", "localhost=attic"} << 1
                                                      << "invalid --room-at address 'localhost'";
    QTest::newRow("a room name in capitals") << QStringList{"--room-at", "127.0.0.2=Attic"} << 1
                                             << "invalid --room-at '127.0.0.2=Attic'";
    QTest::newRow("a room without a name") << QStringList{"--room-at", "127.0.0.2"} << 1
                                           << "invalid --room-at '127.0.0.2'";
    QTest::newRow("a room name with a dot") << QStringList{"--room-at", "127.0.0.2=../x"} << 1
                                            << "invalid --room-at '127.0.0.2=../x'";
    QTest::newRow("two rooms at one address")
        << QStringList{"--room-at", "127.0.0.2=attic", "--room-at", "127.0.0.2=cellar"} << 1
        << "invalid --room-at '127.0.0.2=cellar': address 127.0.0.2 is given a room twice";
    QTest::newRow("a room at an address the relay does not listen on")
        << QStringList{"--listen", "127.0.0.1", "--room-at", "127.0.0.2=attic"} << 1
        << "the relay listens on 127.0.0.1 alone (--listen)";
    QTest::newRow("no rooms at all") << QStringList{"--max-rooms", "0"} << 1 << "invalid --max-rooms '0'";
    QTest::newRow("rooms kept without history") << QStringList{"--no-history", "--rooms", "/nonexistent"} << 1
                                                << "--rooms keeps the rooms' pictures";
    QTest::newRow("help names the rooms' options") << QStringList{"--help"} << 0 << "--room-at <ADDRESS=NAME>";
    QTest::newRow("limit per address negative") << QStringList{"--max-per-address", "-1"} << 1
                                                << "invalid --max-per-address '-1'";
    QTest::newRow("limit in all not a number") << QStringList{"--max-connections", "many"} << 1
                                               << "invalid --max-connections 'many'";
    QTest::newRow("a link without the secret") << QStringList{"--link", "default", "--role", "view"} << 1
                                               << "--link needs --secret-file";
    QTest::newRow("a bad range to draw from") << QStringList{"--draw-from", "10.0.0.0/99"} << 1
                                              << "invalid --draw-from '10.0.0.0/99'";
    QTest::newRow("rules for an address no port listens on")
        << QStringList{"--listen", "127.0.0.1", "--deny", "127.0.0.2=10.0.0.0/8"} << 1
        << "invalid --deny address '127.0.0.2': no port of the relay listens on it";
    QTest::newRow("help names the rules of one address") << QStringList{"--help"} << 0
                                                         << "--draw-from <[ADDRESS=]CIDR[,CIDR...]>";
    QTest::newRow("help names the roles") << QStringList{"--help"} << 0 << "--secret-file <FILE>";
}

void TestRelayProgram::options()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    QProcess relay;
    relay.start(kRelay, arguments);
    QVERIFY(relay.waitForFinished(5000));
    QCOMPARE(relay.exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.exitCode(), exitCode);
    const QString output = QString::fromUtf8(relay.readAllStandardOutput() + relay.readAllStandardError());
    QVERIFY2(output.contains(said), qPrintable(output));
    // A mistake is said alone, before anything else.
    if (exitCode != 0)
        QVERIFY2(output.count(QLatin1Char('\n')) == 1, qPrintable(output));
}

void TestRelayProgram::saysWhereToJoin_data()
{
    QTest::addColumn<QStringList>("arguments");
    // %1 stands for the web port.
    QTest::addColumn<QString>("windows");
    QTest::addColumn<QString>("web");
    // An address of this machine that is not loopback, as a LAN's would be.
    const QString lan = QStringLiteral("192.0.2.7");
    QTest::newRow("all interfaces, on the windows' port")
        << QStringList{"--listen", "0.0.0.0", "--port", "51", "--web", "0"}
        << "windows join by the address typed at their prompt: " + lan + " (this machine: 127.0.0.1)"
        << "web page at http://" + lan + ":%1/ (this machine: http://127.0.0.1:%1/)";
    QTest::newRow("loopback alone") << QStringList{"--listen", "127.0.0.1", "--port", "51", "--web", "127.0.0.1:0"}
                                    << "windows join by the address typed at their prompt: 127.0.0.1"
                                    << "web page at http://127.0.0.1:%1/";
    QTest::newRow("the LAN's address alone, on another port")
        << QStringList{"--listen", lan, "--port", "0", "--web", lan + ":0"}
        << "windows cannot join on this port: they join on port 51 alone"
        << "web page at http://" + lan + ":%1/";
}

// Once it serves, the relay names the addresses windows type and the page's links: one
// for each address of this machine that reaches the port, loopback last. In a network
// of its own the test gives loopback a second address, as a machine on a LAN has.
void TestRelayProgram::saysWhereToJoin()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, windows);
    QFETCH(QString, web);
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    if (::geteuid() != 0 || interfaces.size() != 1 || !(interfaces.front().flags() & QNetworkInterface::IsLoopBack))
        SKIP_OR_FAIL("needs a network of its own, as root (tests/private-network.sh), to give loopback an address");
    if (!QNetworkInterface::allAddresses().contains(QHostAddress(QStringLiteral("192.0.2.7")))) {
        QProcess ip;
        ip.start(QStringLiteral("ip"), {"address", "add", "192.0.2.7/32", "dev", "lo"});
        QVERIFY(ip.waitForFinished(5000));
        QVERIFY2(ip.exitCode() == 0, ip.readAllStandardError().constData());
    }
    QProcess relay;
    relay.start(kRelay, arguments);
    QVERIFY(relay.waitForStarted(5000));
    static const QRegularExpression webLine(QStringLiteral("web page at http://[0-9.]+:(\\d+)/[^\n]*\n"));
    QString said;
    for (int i = 0; i < 100 && !webLine.match(said).hasMatch() && relay.state() == QProcess::Running; ++i) {
        relay.waitForReadyRead(100);
        said += QString::fromUtf8(relay.readAllStandardError());
    }
    const QString webPort = webLine.match(said).captured(1);
    QVERIFY2(!webPort.isEmpty(), qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("sketchpad-relay: %1\n").arg(windows)), qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("sketchpad-relay: %1\n").arg(web.arg(webPort))), qPrintable(said));
    relay.terminate();
    QVERIFY(relay.waitForFinished(5000));
}

void TestRelayProgram::busyPortIsRefused()
{
    loopback::Listener busy;
    QVERIFY(busy.listenOn());
    QProcess relay;
    relay.start(kRelay, {"--listen", "127.0.0.1", "--port", QString::number(busy.port())});
    QVERIFY(relay.waitForFinished(5000));
    QCOMPARE(relay.exitCode(), 1);
    const QString said = QString::fromUtf8(relay.readAllStandardError());
    QVERIFY2(said.contains(QStringLiteral("cannot listen on 127.0.0.1:%1: Address already in use\n").arg(busy.port())),
             qPrintable(said));
    QVERIFY2(!said.contains(QStringLiteral("Windows")), qPrintable(said));
}

void TestRelayProgram::lowPortWithoutPrivilegeSaysHowToGrantIt()
{
    // A copy carries no file capability (make run grants the built relay one), so it
    // says what a relay started without the privilege says.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QFileDevice::Permissions runnable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                              | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                              | QFileDevice::ExeOther;
    QString program = folder.filePath(QStringLiteral("sketchpad-relay"));
    QVERIFY(QFile::copy(kRelay, program));
    QVERIFY(QFile::setPermissions(folder.path(), runnable) && QFile::setPermissions(program, runnable));
    QStringList arguments{"--listen", "127.0.0.1", "--port", "51"};
    if (::geteuid() == 0) {
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            SKIP_OR_FAIL("running as root without setpriv: cannot drop the privilege to bind port 51");
        arguments = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", program}
                    + arguments;
        program = setpriv;
    }
    QProcess relay;
    relay.start(program, arguments);
    QVERIFY(relay.waitForStarted(5000));
    if (!relay.waitForFinished(3000)) {
        relay.kill();
        relay.waitForFinished(3000);
        SKIP_OR_FAIL("a relay without privilege may bind port 51 here");
    }
    const QString said = QString::fromUtf8(relay.readAllStandardError());
    if (!said.contains(QStringLiteral("cannot listen")))
        SKIP_OR_FAIL(qPrintable(QStringLiteral("the relay could not be run without privilege here: ") + said));
    QCOMPARE(relay.exitCode(), 1);
    QVERIFY2(said.contains(":51: Permission denied\n"), qPrintable(said));
    QVERIFY2(said.contains("setcap cap_net_bind_service=+ep"), qPrintable(said));
}

// At its hard limit, with peers waiting in the backlog that it has no descriptors for,
// the relay rests instead of being woken for them again and again, says so once, goes on
// serving the peers it holds, and takes the waiting ones in as others leave.
void TestRelayProgram::outOfDescriptorsIsReportedOnceAndRecovers()
{
    // Descriptors enough for its own files and a few dozen peers, once it has raised its
    // soft limit to this hard one.
    constexpr int kLimit = 48;
    QProcess relay;
    relay.setChildProcessModifier([] {
        const rlimit few{kLimit / 3, kLimit};
        ::setrlimit(RLIMIT_NOFILE, &few);
    });
    // No limit of its own, so that it meets the system's.
    const quint16 port = startRelay(relay, {"--max-connections", "0"});
    QVERIFY(port != 0);
    const QByteArray drawn = recordBytes(5, 6);
    QVERIFY(draw(port, drawn));
    const QByteArray picture = pictureOf(drawn);

    // More peers than the relay has descriptors for: the rest wait to be accepted.
    Crowd crowd;
    QVERIFY(crowd.join(port, kLimit + 4));
    // Longer than the listener rests after a failed accept; a relay woken again and again
    // for the connections it cannot take would burn the whole wait.
    const qint64 cpuBefore = cpuTicks(relay.processId());
    QTest::qWait(1500);
    const qint64 cpuSpent = cpuTicks(relay.processId()) - cpuBefore;
    QVERIFY2(cpuSpent * 1000 / ::sysconf(_SC_CLK_TCK) < 150,
             qPrintable(QStringLiteral("%1 ticks of CPU while it could take nobody").arg(cpuSpent)));
    QByteArray said = relay.readAllStandardError();
    QCOMPARE(said.count("Too many open files (24), on API 'accept'"), 1);

    // It takes connections in the order they came: the peers it holds are the first ones
    // and got the picture; the ones waiting got nothing, and are still connected.
    crowd.readWaiting();
    int held = 0;
    while (held < crowd.size() && crowd.received(held) == picture)
        ++held;
    const int everyone = crowd.size();
    for (int i = held; i < everyone; ++i)
        QVERIFY2(crowd.received(i).isEmpty() && !crowd.ended(i),
                 qPrintable(QStringLiteral("peer %1 of %2, behind %3 held, got %4")
                                .arg(i)
                                .arg(everyone)
                                .arg(held)
                                .arg(QString::fromLatin1(crowd.received(i).toHex()))));
    // As many leave below as there are waiting.
    QVERIFY2(held > everyone - held && held < everyone,
             qPrintable(QStringLiteral("%1 of %2 peers held").arg(held).arg(everyone)));

    // The peers it holds are still served.
    const QDeadlineTimer deadline(10000);
    const QByteArray first = recordBytes(7, 8);
    QVERIFY(crowd.send(held - 1, first));
    QVERIFY(crowd.readUntil(0, held, picture.size() + first.size(), deadline));
    for (int i = 0; i < held; ++i)
        QCOMPARE(crowd.received(i), picture + first);

    // Descriptors given back let every waiting peer in: each gets the picture, which now
    // holds the record above, and then what is drawn.
    crowd.leave(0, held - 1);
    const QByteArray pictureLater = pictureOf(drawn + first);
    QVERIFY2(crowd.readUntil(held, everyone, pictureLater.size(), deadline),
             "the waiting peers were not all let in once others left");
    const QByteArray second = recordBytes(9, 10);
    QVERIFY(crowd.send(everyone - 1, second));
    QVERIFY(crowd.readUntil(held - 1, held, picture.size() + first.size() + second.size(), deadline));
    QVERIFY(crowd.readUntil(held, everyone, pictureLater.size() + second.size(), deadline));
    crowd.readWaiting();
    QCOMPARE(crowd.received(held - 1), picture + first + second);
    for (int i = held; i < everyone; ++i)
        QCOMPARE(crowd.received(i), pictureLater + second);

    ::kill(pid_t(relay.processId()), SIGTERM);
    QVERIFY(relay.waitForFinished(5000));
    QCOMPARE(relay.exitCode(), 0);
    // Whatever it said while peers came and went was the same failure, summed up.
    said += relay.readAllStandardError();
    const QList<QByteArray> lines = said.trimmed().split('\n');
    for (const QByteArray &line : lines)
        QVERIFY2(line.contains("Too many open files (24), on API 'accept'") || line.contains("listening on")
                     || line.contains("windows cannot join") || line.endsWith("stopped"),
                 said.constData());
}

void TestRelayProgram::lowSoftLimitIsRaised_data()
{
    QTest::addColumn<int>("soft");
    QTest::addColumn<int>("hard");
    QTest::addColumn<int>("participants");
    QTest::addColumn<QString>("serving");
    QTest::newRow("soft 64, hard 256: twice the soft limit")
        << 64 << 256 << 128 << "serving up to 192 participants (256 descriptors)";
    // A login session's soft limit, and a hard limit that a server is given.
    QTest::newRow("soft 1,024, hard 20,000: 10,000 participants")
        << 1024 << 20000 << 10000 << "serving up to 19936 participants (20000 descriptors)";
}

// Started under a low soft limit, the relay raises it to the hard limit and serves far
// more participants than the soft limit would have let it, every one of them whole: the
// picture as it joins, then every record drawn, in the order they were drawn.
void TestRelayProgram::lowSoftLimitIsRaised()
{
    QFETCH(int, soft);
    QFETCH(int, hard);
    QFETCH(int, participants);
    QFETCH(QString, serving);
    // Beyond the peers: the test's own files, its event loop and the relay's pipes.
    constexpr int kOwnDescriptors = 64;
    if (!allowDescriptors(std::max(hard, participants + kOwnDescriptors)))
        SKIP_OR_FAIL(qPrintable(QStringLiteral("cannot raise this test's descriptor limit to %1")
                                    .arg(std::max(hard, participants + kOwnDescriptors))));
    QProcess relay;
    relay.setChildProcessModifier([soft, hard] {
        const rlimit low{rlim_t(soft), rlim_t(hard)};
        ::setrlimit(RLIMIT_NOFILE, &low);
    });
    QByteArray said;
    const quint16 port = startRelay(relay, {"--max-per-address", "0"}, &said);
    QVERIFY(port != 0);
    QVERIFY2(said.contains(serving.toUtf8()), said.constData());

    // Every newcomer gets the picture as it is accepted, which paces the crowd: the next
    // batch connects once the last one is in.
    const QByteArray drawn = recordBytes(160, 100);
    QVERIFY(draw(port, drawn));
    const QByteArray picture = pictureOf(drawn);
    const int batch = joiningBatch();
    const QDeadlineTimer deadline(20000);
    Crowd crowd;
    while (crowd.size() < participants) {
        const int first = crowd.size();
        QVERIFY2(crowd.join(port, std::min(batch, participants - first)),
                 qPrintable(QStringLiteral("participant %1 could not connect: %2").arg(crowd.size()).arg(errno)));
        if (!crowd.readUntil(first, crowd.size(), picture.size(), deadline)) {
            int served = 0;
            for (int i = 0; i < crowd.size(); ++i)
                served += crowd.received(i) == picture ? 1 : 0;
            QFAIL(qPrintable(QStringLiteral("%1 of the %2 participants connected so far were served")
                                 .arg(served)
                                 .arg(crowd.size())));
        }
    }

    // A few of them draw, each once its own record came back, so that the relay took
    // them in that order and every participant must get them so.
    const int painters[] = {participants - 1, 0, participants / 2};
    QByteArray expected = picture;
    for (const int painter : painters) {
        const QByteArray record = recordBytes(painter % 320, -painter);
        QVERIFY(crowd.send(painter, record));
        expected += record;
        QVERIFY2(crowd.readUntil(painter, painter + 1, expected.size(), deadline),
                 qPrintable(QStringLiteral("participant %1's record never came back").arg(painter)));
    }
    QVERIFY(crowd.readUntil(0, participants, expected.size(), deadline));
    crowd.readWaiting();
    for (int i = 0; i < participants; ++i)
        QVERIFY2(crowd.received(i) == expected && !crowd.ended(i),
                 qPrintable(QStringLiteral("participant %1 of %2 got %3, not %4")
                                .arg(i)
                                .arg(participants)
                                .arg(QString::fromLatin1(crowd.received(i).toHex()),
                                     QString::fromLatin1(expected.toHex()))));
    ::kill(pid_t(relay.processId()), SIGTERM);
    QVERIFY(relay.waitForFinished(10000));
    QCOMPARE(relay.exitCode(), 0);
}

void TestRelayProgram::overTheLimitsNewcomersAreRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("admitted");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("per address, by default") << QStringList{} << 64 << "64 connections from its address already";
    QTest::newRow("in all") << QStringList{"--max-connections", "10"} << 10 << "10 connections in all already";
}

// Newcomers beyond a limit are closed at once, the log sums them up in a line or two, and
// those let in are served.
void TestRelayProgram::overTheLimitsNewcomersAreRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, admitted);
    QFETCH(QString, refusal);
    QProcess relay;
    QByteArray said;
    const quint16 port = startRelay(relay, arguments + QStringList{"--web", "127.0.0.1:0"}, &said);
    QVERIFY(port != 0);
    static const QRegularExpression webLine(QStringLiteral("web page at http://127\\.0\\.0\\.1:(\\d+)/"));
    for (int i = 0; i < 50 && !webLine.match(QString::fromUtf8(said)).hasMatch(); ++i) {
        relay.waitForReadyRead(100);
        said += relay.readAllStandardError();
    }
    const quint16 webPort = quint16(webLine.match(QString::fromUtf8(said)).captured(1).toUInt());
    QVERIFY(webPort != 0);

    const int refused = 6;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < admitted + refused; ++i) {
        peers.push_back(std::make_unique<Peer>(port));
        QVERIFY(peers.back()->connected);
    }
    const RecordBytes record = encodeRecord({3, 4});
    QCOMPARE(::send(peers.front()->fd, record.data(), record.size(), 0), ssize_t(record.size()));
    for (int i = 0; i < admitted; ++i)
        QCOMPARE(peers[std::size_t(i)]->read(8), QByteArray(record.data(), int(record.size())));
    for (int i = admitted; i < admitted + refused; ++i) {
        errno = 0;
        const ssize_t end = peers[std::size_t(i)]->readEnd();
        QVERIFY2(end == 0 || (end < 0 && errno == ECONNRESET), qPrintable(QStringLiteral("newcomer %1 was let in").arg(i)));
    }
    // The refusals show in /metrics, by the limit they met. The web port counts against
    // the same limits, but /metrics keeps a reserve of its own: it answers while the
    // relay is full, and is not counted as refused.
    const QByteArray metrics = httpResponse(webPort, "/metrics");
    peers.clear();
    QVERIFY2(metrics.startsWith("HTTP/1.1 200"), metrics.constData());
    const QByteArray limit = arguments.isEmpty() ? "per_address" : "total";
    QVERIFY2(metrics.contains("sketchpad_connections_refused_total{limit=\"" + limit + "\"} "
                              + QByteArray::number(refused)),
             metrics.constData());
    QVERIFY2(metrics.contains("sketchpad_tcp_wakeups_total "), metrics.constData());
    ::kill(pid_t(relay.processId()), SIGTERM);
    QVERIFY(relay.waitForFinished(5000));
    QCOMPARE(relay.exitCode(), 0);
    said += relay.readAllStandardError();
    QCOMPARE(said.count(refusal.toUtf8()), 2);
    QVERIFY2(said.contains(QStringLiteral("(repeated %1 times)").arg(refused - 1).toUtf8()), said.constData());
}

// Thousands of peers that connect and reset at once: each reset is a failure, but the
// log says so in a few lines that count them.
void TestRelayProgram::burstOfResetsIsSummarised()
{
    QProcess relay;
    // More connections from this one address than its limit may be open at once.
    const quint16 port = startRelay(relay, {"--max-per-address", "0"});
    QVERIFY(port != 0);
    const int resets = 5000;
    for (int i = 0; i < resets; ++i) {
        Peer peer(port);
        QVERIFY(peer.connected);
        const linger hard{1, 0};
        ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    // Every reset has been taken in once the relay serves a newcomer.
    Peer last(port);
    const RecordBytes record = encodeRecord({1, 2});
    QCOMPARE(::send(last.fd, record.data(), record.size(), 0), ssize_t(record.size()));
    QCOMPARE(last.read(8), QByteArray(record.data(), int(record.size())));
    ::kill(pid_t(relay.processId()), SIGTERM);
    QVERIFY(relay.waitForFinished(5000));
    QCOMPARE(relay.exitCode(), 0);

    const QList<QByteArray> lines = relay.readAllStandardError().trimmed().split('\n');
    qint64 failures = 0;
    static const QRegularExpression repeated(QStringLiteral(" \\(repeated (\\d+) times\\)$"));
    for (const QByteArray &line : lines) {
        if (line.contains("listening on") || line.contains("windows cannot join") || line.contains("stopped"))
            continue;
        const QRegularExpressionMatch count = repeated.match(QString::fromUtf8(line));
        failures += count.hasMatch() ? count.captured(1).toLongLong() : 1;
    }
    QVERIFY2(lines.size() <= 12, lines.join('\n').constData());
    QVERIFY2(failures > 0, "the resets were not reported at all");
    QVERIFY(failures <= resets);
}

void TestRelayProgram::relaysAndStopsCleanlyOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

void TestRelayProgram::relaysAndStopsCleanlyOnSignal()
{
    QFETCH(int, signal);
    QProcess relay;
    const quint16 port = startRelay(relay);
    QVERIFY(port != 0);
    Peer first(port), second(port);
    QVERIFY(first.connected && second.connected);

    const RecordBytes record = encodeRecord({-1, 300});
    const QByteArray bytes(record.data(), int(record.size()));
    // Until the second connection has been accepted, a record may miss it: send
    // until the second one sees one, then every later record reaches both.
    bool through = false;
    for (int i = 0; i < 20 && !through; ++i) {
        QCOMPARE(::send(first.fd, record.data(), record.size(), 0), ssize_t(record.size()));
        QCOMPARE(first.read(8), bytes);
        timeval brief{0, 100000};
        ::setsockopt(second.fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
        through = second.read(8) == bytes;
    }
    QVERIFY(through);

    ::kill(pid_t(relay.processId()), signal);
    QVERIFY(relay.waitForFinished(5000));
    QCOMPARE(relay.exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.exitCode(), 0);
    QVERIFY(relay.readAllStandardError().contains("sketchpad-relay: stopped"));
    timeval limit{2, 0};
    ::setsockopt(second.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    QCOMPARE(first.readEnd(), ssize_t(0));
    QCOMPARE(second.readEnd(), ssize_t(0));
}

void TestRelayProgram::lateJoinerGetsThePicture_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("remembers");
    QTest::newRow("history, by default") << QStringList{} << true;
    QTest::newRow("--no-history") << QStringList{"--no-history"} << false;
}

// A peer that joins after others drew gets the records that redraw the picture, then the
// live records, in one order; a plain relay gives it only the live ones.
void TestRelayProgram::lateJoinerGetsThePicture()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, remembers);
    QProcess relay;
    const quint16 port = startRelay(relay, arguments);
    QVERIFY(port != 0);
    const QByteArray drawn = drawing(20000);
    QVERIFY(draw(port, drawn));

    Peer late(port);
    QVERIFY(late.connected);
    const QByteArray picture = pictureOf(drawn);
    QVERIFY(picture.size() < drawn.size() / 2);
    QCOMPARE(readAll(late), remembers ? picture : QByteArray());

    const QByteArray live = drawing(3);
    QVERIFY(draw(port, live));
    QCOMPARE(readAll(late), live);
    relay.terminate();
    QVERIFY(relay.waitForFinished(5000));
}

// The room's file brings the picture back after the relay was killed outright, once the
// sync interval has passed since the last record.
void TestRelayProgram::roomFileKeepsThePictureAcrossAKill()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString room = folder.filePath(QStringLiteral("room"));
    const QByteArray drawn = drawing(50000);
    {
        QProcess relay;
        const quint16 port = startRelay(relay, {QStringLiteral("--room"), room});
        QVERIFY(port != 0);
        QVERIFY(draw(port, drawn));
        QTest::qWait(500);
        relay.kill();
        QVERIFY(relay.waitForFinished(5000));
    }
    QProcess relay;
    const quint16 port = startRelay(relay, {QStringLiteral("--room"), room});
    QVERIFY(port != 0);
    Peer late(port);
    QVERIFY(late.connected);
    QCOMPARE(readAll(late), pictureOf(drawn));
    relay.terminate();
    QVERIFY(relay.waitForFinished(5000));
    QCOMPARE(relay.exitCode(), 0);
}

void TestRelayProgram::fileThatIsNotARoomIsRefusedAndKept()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("notes.txt"));
    const QByteArray text("not a room at all, but somebody's notes\n");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();

    QProcess relay;
    relay.start(kRelay, {"--listen", "127.0.0.1", "--port", "0", "--room", path});
    QVERIFY(relay.waitForFinished(5000));
    QCOMPARE(relay.exitCode(), 1);
    const QString said = QString::fromUtf8(relay.readAllStandardError());
    QVERIFY2(said.contains(path), qPrintable(said));
    QVERIFY2(!said.contains(QLatin1String("listening")), qPrintable(said));
    QCOMPARE(fileBytes(path), text);
}

// A relay started by mistake on a room that another relay keeps stops before it touches
// the file, and says which relay holds it; the first goes on as if alone.
void TestRelayProgram::secondRelayOnTheSameRoomIsRefused()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString room = folder.filePath(QStringLiteral("room"));
    QProcess first;
    const quint16 port = startRelay(first, {QStringLiteral("--room"), room});
    QVERIFY(port != 0);
    const QByteArray before = drawing(30000);
    QVERIFY(draw(port, before));

    QProcess second;
    second.start(kRelay, {"--listen", "127.0.0.1", "--port", "0", "--room", room});
    QVERIFY(second.waitForFinished(5000));
    QCOMPARE(second.exitCode(), 1);
    const QString said = QString::fromUtf8(second.readAllStandardError());
    QCOMPARE(said, QStringLiteral("sketchpad-relay: %1: in use by another relay (pid %2, holding %1.lock)\n")
                       .arg(room)
                       .arg(first.processId()));

    // Past the journal's bound: the first relay compacts through FILE.tmp.
    const QByteArray after = drawing(600000);
    QVERIFY(draw(port, after));
    first.terminate();
    QVERIFY(first.waitForFinished(5000));
    QCOMPARE(first.exitCode(), 0);
    const QString firstSaid = QString::fromUtf8(first.readAllStandardError());
    QVERIFY2(!firstSaid.contains(QLatin1String("cannot")), qPrintable(firstSaid));

    QProcess again;
    const quint16 againPort = startRelay(again, {QStringLiteral("--room"), room});
    QVERIFY(againPort != 0);
    Peer late(againPort);
    QVERIFY(late.connected);
    QCOMPARE(readAll(late), pictureOf(before + after));
    again.terminate();
    QVERIFY(again.waitForFinished(5000));
}

// /metrics says whether the room still reaches its file; the log says it once.
void TestRelayProgram::roomFileHealthIsInTheMetrics()
{
    auto folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
    const QString room = folder->filePath(QStringLiteral("room"));
    QProcess relay;
    QByteArray said;
    const quint16 port = startRelay(relay, {"--room", room, "--web", "127.0.0.1:0"}, &said);
    QVERIFY(port != 0);
    static const QRegularExpression webAt(QStringLiteral("web page at http://127\\.0\\.0\\.1:(\\d+)/"));
    for (int i = 0; i < 50 && !webAt.match(QString::fromUtf8(said)).hasMatch(); ++i) {
        relay.waitForReadyRead(100);
        said += relay.readAllStandardError();
    }
    const quint16 webPort = quint16(webAt.match(QString::fromUtf8(said)).captured(1).toUInt());
    QVERIFY(webPort != 0);
    QVERIFY(httpGet(webPort, "/metrics").contains("\nsketchpad_room_file_healthy 1\n"));
    // The page's replay reads what the room file holds, up to what was just drawn.
    const QByteArray drawn = drawing(100);
    QVERIFY(draw(port, drawn));
    const QByteArray timeline = httpGet(webPort, "/timeline");
    QVERIFY(timeline.size() >= 16);
    QCOMPARE(qFromLittleEndian<quint32>(timeline.constData()), quint32(100));
    QVERIFY(timeline.endsWith(drawn));

    // Its folder gone, the room cannot be written again.
    folder.reset();
    QVERIFY(!QFileInfo::exists(room));
    QVERIFY(draw(port, drawing(100)));
    QTRY_VERIFY_WITH_TIMEOUT(httpGet(webPort, "/metrics").contains("\nsketchpad_room_file_healthy 0\n"), 5000);
    QVERIFY(draw(port, drawing(100)));
    relay.terminate();
    QVERIFY(relay.waitForFinished(5000));
    QCOMPARE(relay.exitCode(), 0);
    said += relay.readAllStandardError();
    QCOMPARE(said.count("in memory"), 1);
    QVERIFY2(said.contains("; the room is kept in memory only from now on\n"), said.constData());
}

// --link prints a link and ends; the relay takes the links' keys, and neither a key nor
// the secret ever reaches its log, whatever is asked with them.
void TestRelayProgram::linksAreGivenAndKeysNeverLogged()
{
    QTemporaryDir dir;
    const QString secretPath = dir.filePath(QStringLiteral("secret"));
    const auto link = [&](const char *room, const char *role) {
        QProcess program;
        program.start(kRelay, {"--secret-file", secretPath, "--link", room, "--role", role, "--web-url",
                               "http://127.0.0.1:8080"});
        program.waitForFinished(5000);
        if (program.exitCode() != 0 || !program.readAllStandardError().isEmpty())
            return QByteArray();
        return program.readAllStandardOutput();
    };
    static const QRegularExpression shape(QStringLiteral("^http://127\\.0\\.0\\.1:8080/#key=([A-Za-z0-9_-]{22})\n$"));
    const QRegularExpressionMatch moderator = shape.match(QString::fromLatin1(link("default", "moderate")));
    const QRegularExpressionMatch viewer = shape.match(QString::fromLatin1(link("default", "view")));
    QVERIFY(moderator.hasMatch() && viewer.hasMatch());
    const QByteArray moderatorKey = moderator.captured(1).toLatin1(), viewKey = viewer.captured(1).toLatin1();
    QVERIFY(moderatorKey != viewKey);
    QCOMPARE(link("class-4b", "view").left(30), QByteArray("http://127.0.0.1:8080/r/class-"));
    QCOMPARE(link("default", "moderate"), "http://127.0.0.1:8080/#key=" + moderatorKey + '\n');
    QFile secretFile(secretPath);
    QVERIFY(secretFile.open(QIODevice::ReadOnly));
    const QByteArray secret = secretFile.readAll();

    QProcess relay;
    relay.start(kRelay, {"--listen", "127.0.0.1", "--port", "0", "--web", "127.0.0.1:0", "--secret-file", secretPath,
                         "--default-role", "view"});
    QVERIFY(relay.waitForStarted(5000));
    static const QRegularExpression webLine(QStringLiteral("web page at http://127\\.0\\.0\\.1:(\\d+)/"));
    QByteArray said;
    for (int i = 0; i < 100 && !webLine.match(QString::fromUtf8(said)).hasMatch() && relay.state() == QProcess::Running;
         ++i) {
        relay.waitForReadyRead(100);
        said += relay.readAllStandardError();
    }
    const quint16 webPort = quint16(webLine.match(QString::fromUtf8(said)).captured(1).toUInt());
    QVERIFY2(webPort != 0, said.constData());
    QCOMPARE(httpGet(webPort, "/role?key=" + moderatorKey), QByteArray("moderate\n"));
    QCOMPARE(httpGet(webPort, "/role?key=" + viewKey), QByteArray("view\n"));
    QCOMPARE(httpGet(webPort, "/role"), QByteArray("view\n"));
    QCOMPARE(httpResponse(webPort, "/role?key=" + moderatorKey.chopped(1) + 'x').left(12), QByteArray("HTTP/1.1 403"));
    QCOMPARE(httpResponse(webPort, "/ws?key=" + viewKey).left(12), QByteArray("HTTP/1.1 426"));
    relay.terminate();
    QVERIFY(relay.waitForFinished(5000));
    said += relay.readAllStandardError() + relay.readAllStandardOutput();
    QVERIFY2(said.contains("stopped"), said.constData());
    for (const QByteArray &secretText : {moderatorKey, viewKey, moderatorKey.chopped(1), secret, secret.toHex(),
                                         secret.toBase64()})
        QVERIFY2(!said.contains(secretText), said.constData());
}

QTEST_GUILESS_MAIN(TestRelayProgram)
#include "tst_relayprogram.moc"
