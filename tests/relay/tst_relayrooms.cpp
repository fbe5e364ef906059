// A relay process of many rooms: windows choose theirs by the address they dial
// (--room-at), each room keeps its own file (--rooms) across a restart, a damaged file
// refuses its room alone, a room beyond --max-rooms is refused while the others go on,
// and each address has its own --deny and --draw-from. Raw peers on 127.0.0.x, ports
// chosen by the system.

#include "net/drawpoint.h"
#include "store/padhistory.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kStartMs = 10000;

// The relay on every address and ports the system chooses, the web port on 127.0.0.1;
// its TCP and web ports, 0 when it never said them.
struct Relay
{
    QProcess process;
    quint16 port = 0;
    quint16 webPort = 0;
    QByteArray said;

    bool start(const QStringList &options)
    {
        process.start(QStringLiteral(RELAY_PATH),
                      QStringList{"--listen", "0.0.0.0", "--port", "0", "--web", "127.0.0.1:0"} + options);
        if (!process.waitForStarted(kStartMs))
            return false;
        static const QRegularExpression listening(QStringLiteral("listening on 0\\.0\\.0\\.0:(\\d+)"));
        static const QRegularExpression web(QStringLiteral("web page at http://127\\.0\\.0\\.1:(\\d+)/"));
        for (int i = 0; i < kStartMs / 100 && !web.match(QString::fromUtf8(said)).hasMatch(); ++i) {
            process.waitForReadyRead(100);
            said += process.readAllStandardError();
        }
        port = quint16(listening.match(QString::fromUtf8(said)).captured(1).toUInt());
        webPort = quint16(web.match(QString::fromUtf8(said)).captured(1).toUInt());
        return port != 0 && webPort != 0;
    }
    bool stop()
    {
        process.terminate();
        return process.waitForFinished(kStartMs) && process.exitCode() == 0;
    }
    ~Relay()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(kStartMs);
        }
    }
};

// A blocking peer that dials address, from the address from when given; a read that
// waits 300 ms for nothing ends.
struct Peer
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    bool connected = false;

    Peer(const char *address, quint16 port, const char *from = nullptr)
    {
        timeval brief{0, 300000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
        if (from) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &source.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0)
                return;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &to.sin_addr);
        connected = ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    }
    ~Peer() { ::close(fd); }

    bool send(const QByteArray &bytes)
    {
        return ::send(fd, bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    // Whatever arrives until nothing more comes for a moment; *ended when the relay closed.
    QByteArray readAll(bool *ended = nullptr)
    {
        QByteArray bytes;
        char buffer[65536];
        for (int i = 0; i < 1000; ++i) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (ended)
                    *ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                break;
            }
            bytes.append(buffer, int(n));
        }
        return bytes;
    }
    // Draws bytes and reads until its own echo has come back.
    bool draw(const QByteArray &bytes)
    {
        if (!send(bytes))
            return false;
        QByteArray got;
        for (int i = 0; i < 20 && !got.endsWith(bytes); ++i)
            got += readAll();
        return got.endsWith(bytes);
    }
};

QByteArray drawing(int count, qint32 from)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i) {
        const RecordBytes record = encodeRecord({from + i % 300, 10 + i / 300});
        bytes.append(record.data(), int(record.size()));
    }
    return bytes;
}

QByteArray pictureOf(const QByteArray &drawn)
{
    PadHistory history;
    history.append(drawn.constData(), std::size_t(drawn.size()));
    return history.replay();
}

QByteArray httpGet(quint16 port, const QByteArray &path, const char *from = nullptr)
{
    Peer client("127.0.0.1", port, from);
    if (!client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
                     + "\r\nConnection: close\r\n\r\n"))
        return {};
    QByteArray answer;
    for (int i = 0; i < 20 && !answer.contains("\r\n\r\n"); ++i)
        answer += client.readAll();
    return answer + client.readAll();
}

} // namespace

class TestRelayRooms : public QObject
{
    Q_OBJECT
private slots:
    void windowsJoinTheRoomTheirAddressNames();
    void roomsComeBackAfterARestart();
    void aRoomBeyondTheMostIsRefusedAlone();
    void aModeratorClearsLiveAndStoredRooms();
    void eachAddressHasItsOwnRules();
};

void TestRelayRooms::windowsJoinTheRoomTheirAddressNames()
{
    Relay relay;
    QVERIFY2(relay.start({"--no-history", "--room-at", "127.0.0.2=attic", "--room-at", "127.0.0.3=cellar"}),
             relay.said.constData());
    // Listeners first, so that each is in its room before anything is drawn there.
    Peer inAttic("127.0.0.2", relay.port);
    Peer inCellar("127.0.0.3", relay.port);
    Peer inDefault("127.0.0.1", relay.port);
    Peer elsewhere("127.0.0.4", relay.port);
    for (Peer *peer : {&inAttic, &inCellar, &inDefault, &elsewhere})
        QVERIFY(peer->connected);

    struct Drawn
    {
        const char *address;
        QByteArray first;
        QByteArray last;
    };
    const Drawn rooms[] = {{"127.0.0.2", drawing(50, 1), drawing(2, 100)},
                           {"127.0.0.3", drawing(30, 200), drawing(3, 150)},
                           {"127.0.0.1", drawing(20, 40), drawing(1, 120)}};
    // Each room's drawers take turns, so that a record let into the wrong room would
    // show in the middle of another's.
    std::vector<std::unique_ptr<Peer>> drawers;
    for (const Drawn &room : rooms) {
        drawers.push_back(std::make_unique<Peer>(room.address, relay.port));
        QVERIFY(drawers.back()->draw(room.first));
    }
    for (std::size_t i = 0; i < std::size(rooms); ++i)
        QVERIFY(drawers[i]->draw(rooms[i].last));
    QCOMPARE(inAttic.readAll(), rooms[0].first + rooms[0].last);
    QCOMPARE(inCellar.readAll(), rooms[1].first + rooms[1].last);
    QCOMPARE(inDefault.readAll(), rooms[2].first + rooms[2].last);
    QCOMPARE(elsewhere.readAll(), rooms[2].first + rooms[2].last);
    QVERIFY(relay.stop());
}

void TestRelayRooms::roomsComeBackAfterARestart()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QStringList options{"--rooms", folder.path(), "--room-at", "127.0.0.2=attic", "--room-at",
                              "127.0.0.3=cellar", "--room-at", "127.0.0.5=damaged"};
    QFile damaged(folder.filePath("damaged.room"));
    QVERIFY(damaged.open(QIODevice::WriteOnly));
    damaged.write(QByteArray(4096, 'x'));
    damaged.close();
    const QByteArray inAttic = drawing(900, 5);
    const QByteArray inCellar = drawing(400, 60);
    QByteArray atticPng;
    {
        Relay relay;
        QVERIFY2(relay.start(options), relay.said.constData());
        QVERIFY(Peer("127.0.0.2", relay.port).draw(inAttic));
        QVERIFY(Peer("127.0.0.3", relay.port).draw(inCellar));
        // The damaged room is refused alone, said once.
        bool ended = false;
        Peer refused("127.0.0.5", relay.port);
        QVERIFY(refused.connected);
        QVERIFY(refused.readAll(&ended).isEmpty());
        QVERIFY(ended);
        QVERIFY(Peer("127.0.0.2", relay.port).draw(drawing(1, 5)));
        atticPng = httpGet(relay.webPort, "/r/attic/room.png");
        QVERIFY(atticPng.startsWith("HTTP/1.1 200"));
        QVERIFY(relay.stop());
        const QByteArray said = relay.said + relay.process.readAllStandardError();
        QCOMPARE(said.count("refused room damaged"), 1);
    }
    QVERIFY(QFile::exists(folder.filePath("attic.room")));
    QVERIFY(QFile::exists(folder.filePath("cellar.room")));
    damaged.open(QIODevice::ReadOnly);
    QCOMPARE(damaged.readAll(), QByteArray(4096, 'x'));

    Relay relay;
    QVERIFY2(relay.start(options), relay.said.constData());
    Peer lateInAttic("127.0.0.2", relay.port);
    Peer lateInCellar("127.0.0.3", relay.port);
    Peer lateInDefault("127.0.0.1", relay.port);
    QCOMPARE(lateInAttic.readAll(), pictureOf(inAttic + drawing(1, 5)));
    QCOMPARE(lateInCellar.readAll(), pictureOf(inCellar));
    QCOMPARE(lateInDefault.readAll(), QByteArray());
    // The same picture on the web port, the same bytes.
    QCOMPARE(httpGet(relay.webPort, "/r/attic/room.png"), atticPng);
    // And its film, from its own file.
    const QByteArray film = httpGet(relay.webPort, "/r/attic/film.gif");
    QVERIFY2(film.startsWith("HTTP/1.1 200") && film.contains("\r\n\r\nGIF89a"), film.left(200).constData());
    QVERIFY(relay.stop());
}

void TestRelayRooms::aRoomBeyondTheMostIsRefusedAlone()
{
    Relay relay;
    QVERIFY2(relay.start({"--no-history", "--max-rooms", "1", "--room-at", "127.0.0.2=attic", "--room-at",
                          "127.0.0.3=cellar"}),
             relay.said.constData());
    Peer inAttic("127.0.0.2", relay.port);
    QVERIFY(inAttic.draw(drawing(3, 1)));
    bool ended = false;
    Peer refused("127.0.0.3", relay.port);
    QVERIFY(refused.connected);
    QVERIFY(refused.readAll(&ended).isEmpty());
    QVERIFY(ended);
    // Nothing else is disturbed: the attic and the default room go on, on every port.
    QVERIFY(inAttic.draw(drawing(2, 7)));
    QVERIFY(Peer("127.0.0.1", relay.port).draw(drawing(2, 9)));
    const QByteArray busy = httpGet(relay.webPort, "/r/cellar/ws");
    QVERIFY2(busy.startsWith("HTTP/1.1 503") && busy.contains("--max-rooms"), busy.constData());
    const QByteArray metrics = httpGet(relay.webPort, "/metrics");
    QVERIFY2(metrics.contains("\nsketchpad_rooms_live 2\n"), metrics.constData());
    QVERIFY2(metrics.contains("\nsketchpad_room_refusals_total{reason=\"max_rooms\"} 1\n"), metrics.constData());
    QVERIFY2(metrics.contains("\nsketchpad_room_participants{room=\"attic\"} 1\n"), metrics.constData());
    QVERIFY(relay.stop());
    QVERIFY2(relay.said.contains("--max-rooms") || relay.process.readAllStandardError().contains("--max-rooms"),
             relay.said.constData());
}

// A moderator's clear reaches a live room's members at once and starts its file afresh;
// a room out of memory is read from its file and cleared there, so that whoever joins
// either after a restart gets the clear alone.
void TestRelayRooms::aModeratorClearsLiveAndStoredRooms()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString secret = folder.filePath("secret");
    const QStringList options{"--rooms", folder.path(), "--room-at", "127.0.0.2=attic", "--room-at",
                              "127.0.0.3=cellar", "--secret-file", secret};
    const auto moderatorKey = [&](const char *room) {
        QProcess link;
        link.start(QStringLiteral(RELAY_PATH),
                   {"--secret-file", secret, "--link", room, "--role", "moderate"});
        link.waitForFinished(kStartMs);
        return link.readAllStandardOutput().trimmed().split('=').last();
    };
    const auto clear = [&](quint16 webPort, const QByteArray &room, const QByteArray &key) {
        Peer client("127.0.0.1", webPort);
        client.send("POST /r/" + room + "/clear?key=" + key + " HTTP/1.1\r\nHost: 127.0.0.1:"
                    + QByteArray::number(webPort) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        for (int i = 0; i < 20 && !answer.contains("\r\n\r\n"); ++i)
            answer += client.readAll();
        return answer;
    };
    const RecordBytes clearRecord = encodeRecord(kClearPoint);
    const QByteArray cleared(clearRecord.data(), int(clearRecord.size()));
    {
        Relay relay;
        QVERIFY2(relay.start(options), relay.said.constData());
        QVERIFY(Peer("127.0.0.3", relay.port).draw(drawing(40, 60)));
        Peer member("127.0.0.2", relay.port);
        QVERIFY(member.draw(drawing(50, 5)));
        const QByteArray answer = clear(relay.webPort, "attic", moderatorKey("attic"));
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
        QCOMPARE(member.readAll(), cleared);
        QVERIFY(member.draw(drawing(3, 100)));
        // Another room's moderator key clears nothing here.
        QVERIFY(clear(relay.webPort, "cellar", moderatorKey("attic")).startsWith("HTTP/1.1 403"));
        QVERIFY(relay.stop());
    }
    Relay relay;
    QVERIFY2(relay.start(options), relay.said.constData());
    QCOMPARE(Peer("127.0.0.2", relay.port).readAll(), cleared + pictureOf(drawing(3, 100)));
    // The cellar is not in memory: it is read from its file, and cleared in it.
    const QByteArray answer = clear(relay.webPort, "cellar", moderatorKey("cellar"));
    QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.constData());
    QVERIFY(relay.stop());
    Relay again;
    QVERIFY2(again.start(options), again.said.constData());
    QCOMPARE(Peer("127.0.0.3", again.port).readAll(), cleared);
    QVERIFY(again.stop());
}

// --draw-from and --deny given for one address hold for the connections that reach it
// alone: a window outside one room's drawers draws in the other, watches in its own; a
// denied one is reset where it is denied and served elsewhere; the web port looks its
// connections up by their address the same way.
void TestRelayRooms::eachAddressHasItsOwnRules()
{
    const char *const drawerOfA = "127.0.0.9";
    const char *const drawerOfB = "127.0.0.10";
    const char *const deniedInB = "127.0.0.11";
    Relay relay;
    QVERIFY2(relay.start({"--room-at", "127.0.0.2=team-a", "--room-at", "127.0.0.3=team-b", "--draw-from",
                          QStringLiteral("127.0.0.2=%1").arg(drawerOfA), "--draw-from",
                          QStringLiteral("127.0.0.3=%1").arg(drawerOfB), "--deny",
                          QStringLiteral("127.0.0.3=%1").arg(deniedInB), "--deny",
                          QStringLiteral("127.0.0.1=%1").arg(deniedInB)}),
             relay.said.constData());
    Peer inA("127.0.0.2", relay.port, drawerOfA);
    Peer watcherInB("127.0.0.3", relay.port, drawerOfA);
    Peer inB("127.0.0.3", relay.port, drawerOfB);
    for (Peer *peer : {&inA, &watcherInB, &inB})
        QVERIFY(peer->connected);
    QVERIFY(inA.draw(drawing(20, 1)));

    // Outside team-b's drawers: what it sends is read and dropped, and it still receives.
    const QByteArray ignored = drawing(30, 100);
    QVERIFY(watcherInB.send(ignored));
    const QByteArray metricLine = "\nsketchpad_room_dropped_records_total{room=\"team-b\",reason=\"denied_address\"} "
                                  + QByteArray::number(ignored.size() / qsizetype(kRecordSize)) + '\n';
    QByteArray metrics;
    for (int i = 0; i < 50 && !metrics.contains(metricLine); ++i) {
        QTest::qWait(20);
        metrics = httpGet(relay.webPort, "/metrics");
    }
    QVERIFY2(metrics.contains(metricLine), metrics.constData());
    const QByteArray drawnInB = drawing(10, 200);
    QVERIFY(inB.draw(drawnInB));
    QCOMPARE(watcherInB.readAll(), drawnInB);
    QVERIFY(watcherInB.send(drawing(1, 5)));
    // A newcomer gets team-b's picture: the watcher's records never reached it.
    QCOMPARE(Peer("127.0.0.3", relay.port, drawerOfB).readAll(), pictureOf(drawnInB));

    // Denied where it dials team-b and the web port, served in team-a (where it watches).
    bool ended = false;
    Peer refused("127.0.0.3", relay.port, deniedInB);
    QVERIFY(refused.connected);
    QVERIFY(refused.readAll(&ended).isEmpty());
    QVERIFY(ended);
    QCOMPARE(httpGet(relay.webPort, "/", deniedInB), QByteArray());
    Peer servedInA("127.0.0.2", relay.port, deniedInB);
    QVERIFY(servedInA.connected);
    QCOMPARE(servedInA.readAll(), pictureOf(drawing(20, 1)));
    QVERIFY(inA.draw(drawing(2, 50)));
    QCOMPARE(servedInA.readAll(), drawing(2, 50));

    metrics = httpGet(relay.webPort, "/metrics");
    QVERIFY2(metrics.contains("\nsketchpad_tcp_denied_total 1\n"), metrics.constData());
    QVERIFY2(metrics.contains("\nsketchpad_access_refusals_total{reason=\"denied_address\",port=\"web\"} 1\n"),
             metrics.constData());
    QVERIFY2(metrics.contains("\nsketchpad_room_dropped_records_total{room=\"team-a\",reason=\"denied_address\"} 0\n"),
             metrics.constData());
    QVERIFY(relay.stop());
    const QByteArray said = relay.said + relay.process.readAllStandardError();
    QVERIFY2(said.contains("refused a connection: its address is denied (--deny)"), said.constData());
}

QTEST_GUILESS_MAIN(TestRelayRooms)
#include "tst_relayrooms.moc"
