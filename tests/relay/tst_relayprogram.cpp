#include "drawpoint.h"
#include "padhistory.h"
#include "skiporfail.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QStandardPaths>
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

// A blocking loopback client whose reads give up after two seconds.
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

// A socket listening on a loopback port that the system chose.
struct Listener
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    quint16 port = 0;
    Listener()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(fd, 1);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }
};

// Starts the relay on a port of the system's choice and returns that port.
quint16 startRelay(QProcess &relay, const QStringList &more = {})
{
    relay.start(kRelay, QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                    QStringLiteral("0")} + more);
    if (!relay.waitForStarted(5000))
        return 0;
    QByteArray said;
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    for (int i = 0; i < 50 && !listening.match(QString::fromUtf8(said)).hasMatch(); ++i) {
        relay.waitForReadyRead(100);
        said += relay.readAllStandardError();
    }
    return quint16(listening.match(QString::fromUtf8(said)).captured(1).toUInt());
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
    void busyPortIsRefused();
    void lowPortWithoutPrivilegeSaysHowToGrantIt();
    void outOfDescriptorsIsReportedOnceAndRecovers();
    void burstOfResetsIsSummarised();
    void relaysAndStopsCleanlyOnSignal_data();
    void relaysAndStopsCleanlyOnSignal();
    void lateJoinerGetsThePicture_data();
    void lateJoinerGetsThePicture();
    void roomFileKeepsThePictureAcrossAKill();
    void fileThatIsNotARoomIsRefusedAndKept();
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
    QTest::newRow("unknown option") << QStringList{"--verbose"} << 1 << "Unknown option 'verbose'";
    QTest::newRow("a room file without history") << QStringList{"--no-history", "--room", "/nonexistent/room"} << 1
                                                 << "give one of them";
    QTest::newRow("sync without a room file") << QStringList{"--sync", "always"} << 1 << "give --room FILE too";
    QTest::newRow("sync not a policy") << QStringList{"--room", "/nonexistent/room", "--sync", "often"} << 1
                                       << "invalid --sync 'often'";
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
}

void TestRelayProgram::busyPortIsRefused()
{
    Listener busy;
    QProcess relay;
    relay.start(kRelay, {"--listen", "127.0.0.1", "--port", QString::number(busy.port)});
    QVERIFY(relay.waitForFinished(5000));
    QCOMPARE(relay.exitCode(), 1);
    const QString said = QString::fromUtf8(relay.readAllStandardError());
    QVERIFY2(said.contains(QStringLiteral("cannot listen on 127.0.0.1:%1: Address already in use\n").arg(busy.port)),
             qPrintable(said));
    QVERIFY2(!said.contains(QStringLiteral("Windows")), qPrintable(said));
}

void TestRelayProgram::lowPortWithoutPrivilegeSaysHowToGrantIt()
{
    QString program = kRelay;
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
        SKIP_OR_FAIL("the relay may bind port 51 here (it holds the capability)");
    }
    const QString said = QString::fromUtf8(relay.readAllStandardError());
    if (!said.contains(QStringLiteral("cannot listen")))
        SKIP_OR_FAIL(qPrintable(QStringLiteral("the relay could not be run without privilege here: ") + said));
    QCOMPARE(relay.exitCode(), 1);
    QVERIFY2(said.contains(":51: Permission denied\n"), qPrintable(said));
    QVERIFY2(said.contains("setcap cap_net_bind_service=+ep"), qPrintable(said));
}

void TestRelayProgram::outOfDescriptorsIsReportedOnceAndRecovers()
{
    QProcess relay;
    relay.setChildProcessModifier([] {
        const rlimit few{24, 24};
        ::setrlimit(RLIMIT_NOFILE, &few);
    });
    const quint16 port = startRelay(relay);
    QVERIFY(port != 0);

    // More peers than the relay has descriptors for: the rest wait to be accepted.
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 40; ++i) {
        peers.push_back(std::make_unique<Peer>(port));
        QVERIFY(peers.back()->connected);
    }
    QTest::qWait(1500); // longer than the listener rests after a failed accept
    QByteArray said = relay.readAllStandardError();
    QCOMPARE(said.count("Too many open files (24), on API 'accept'"), 1);

    // The peers it holds are still served.
    const RecordBytes record = encodeRecord({7, 8});
    const QByteArray bytes(record.data(), int(record.size()));
    QCOMPARE(::send(peers.front()->fd, record.data(), record.size(), 0), ssize_t(record.size()));
    QCOMPARE(peers.front()->read(8), bytes);

    // Descriptors given back let the waiting peers in.
    peers.erase(peers.begin(), peers.end() - 1);
    QCOMPARE(::send(peers.back()->fd, record.data(), record.size(), 0), ssize_t(record.size()));
    QByteArray echo;
    for (int i = 0; i < 3 && echo.size() < 8; ++i)
        echo += peers.back()->read(8 - int(echo.size()));
    QCOMPARE(echo, bytes);

    ::kill(pid_t(relay.processId()), SIGTERM);
    QVERIFY(relay.waitForFinished(5000));
    QCOMPARE(relay.exitCode(), 0);
}

// Thousands of peers that connect and reset at once: each reset is a failure, but the
// log says so in a few lines that count them.
void TestRelayProgram::burstOfResetsIsSummarised()
{
    QProcess relay;
    const quint16 port = startRelay(relay);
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
        if (line.contains("listening on") || line.contains("stopped"))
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

QTEST_GUILESS_MAIN(TestRelayProgram)
#include "tst_relayprogram.moc"
