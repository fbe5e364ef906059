// Named rooms on the web port: /r/NAME and its WebSocket, picture and film, each room's
// own members, head count and picture, the refusal of a room beyond the directory's
// most, and names outside the rule, which make nothing. The directory is the test's:
// the web port knows rooms only through RoomDirectory.

#include "tests/web/roomsdirectory.h"
#include "tests/web/webroom.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <map>

using namespace webroom;

namespace {

// Takes the three digits after "HTTP/1.1 ", which is nine characters long. An empty or cut answer
// gives 0, which no test expects.
int statusOf(const QByteArray &answer)
{
    return answer.mid(9, 3).toInt();
}

// The head counts a client was told, in order.
QList<int> countsTold(const QList<QString> &messages)
{
    QList<int> counts;
    // A message that is not JSON, or has no such number, is listed as -1, so it cannot pass for a
    // head count.
    for (const QString &message : messages)
        counts << QJsonDocument::fromJson(message.toUtf8()).object().value(QStringLiteral("participants")).toInt(-1);
    return counts;
}

} // namespace

// In each test the directory is declared before the room that points to it, so it is destroyed
// last.
class TestWebRooms : public QObject
{
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void roomsAreApart();
    void aRoomBeyondTheMostIsRefusedWithItsReason();
    void aDroppedRoomLeavesTheFront();
    void withoutADirectoryOnlyTheDefaultRoomIsServed();
};

// Pairs each path with its status and with whether asking for it creates the room. Looking at a
// page or a bare WebSocket address makes nothing; asking for a picture or a film does, and a name
// outside the rule never does.
void TestWebRooms::answers_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    // Whether the answer made a room in the directory.
    QTest::addColumn<bool>("makes");
    QTest::newRow("a room's page") << QByteArray("/r/attic") << 200 << false;
    QTest::newRow("the default room's page by name") << QByteArray("/r/default") << 200 << false;
    QTest::newRow("a trailing slash") << QByteArray("/r/attic/") << 301 << false;
    // The longest name allowed; the row with 65 characters below is the first beyond it.
    QTest::newRow("64 characters") << QByteArray("/r/" + QByteArray(64, 'a')) << 200 << false;
    QTest::newRow("a room's picture") << QByteArray("/r/attic/room.png") << 200 << true;
    // The default room belongs to the front itself, so naming it adds nothing to the directory.
    QTest::newRow("the default room's picture by name") << QByteArray("/r/default/room.png") << 200 << false;
    // The room is made before its film is looked for, so the answer is 404 and the room exists all
    // the same.
    QTest::newRow("a room's film, without a room file") << QByteArray("/r/attic/film.gif") << 404 << true;
    // 426 asks the client to upgrade. As no one joins, no room is made.
    QTest::newRow("a room's WebSocket, not upgraded") << QByteArray("/r/attic/ws") << 426 << false;
    QTest::newRow("upper case") << QByteArray("/r/Attic") << 404 << false;
    QTest::newRow("upper case, its picture") << QByteArray("/r/Attic/room.png") << 404 << false;
    QTest::newRow("a dot") << QByteArray("/r/a.b") << 404 << false;
    QTest::newRow("dots") << QByteArray("/r/../room.png") << 404 << false;
    QTest::newRow("escaped dots") << QByteArray("/r/%2e%2e/room.png") << 404 << false;
    QTest::newRow("a slash inside") << QByteArray("/r/a/b") << 404 << false;
    QTest::newRow("empty") << QByteArray("/r/") << 404 << false;
    QTest::newRow("empty, its picture") << QByteArray("/r//room.png") << 404 << false;
    QTest::newRow("65 characters") << QByteArray("/r/" + QByteArray(65, 'a')) << 404 << false;
    QTest::newRow("65 characters, their WebSocket") << QByteArray("/r/" + QByteArray(65, 'a') + "/ws") << 404 << false;
}

void TestWebRooms::answers()
{
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(bool, makes);
    RoomsDirectory directory;
    WebRoom room;
    room.web->setRooms(&directory);
    const QByteArray answer = httpGet(room.webPort(), path.constData());
    QCOMPARE(statusOf(answer), status);
    // The directory starts empty, so its size after one request tells whether that request made a
    // room.
    QCOMPARE(directory.rooms.size(), std::size_t(makes ? 1 : 0));
    // The redirect leads to the same path without its slash.
    if (status == 301)
        QVERIFY2(answer.contains("\r\nLocation: /r/attic\r\n"), answer.constData());
}

// Two clients share the attic, one sits in the cellar and one in the default room. Records, head
// counts and pictures must each stay within their own room.
void TestWebRooms::roomsAreApart()
{
    RoomsDirectory directory;
    WebRoom room;
    room.web->setRooms(&directory);
    WebClient first(room.webPort(), QString(), QStringLiteral("/r/attic/ws"));
    WebClient second(room.webPort(), QString(), QStringLiteral("/r/attic/ws"));
    WebClient elsewhere(room.webPort(), QString(), QStringLiteral("/r/cellar/ws"));
    WebClient inDefault(room.webPort(), QString(), QStringLiteral("/r/default/ws"));
    QList<QString> toldSecond;
    QList<QString> toldElsewhere;
    // Connected before the wait below, because a head count can come as soon as a client joins and
    // would be missed.
    connect(&second.socket(), &QWebSocket::textMessageReceived, this, [&](const QString &m) { toldSecond << m; });
    connect(&elsewhere.socket(), &QWebSocket::textMessageReceived, this, [&](const QString &m) { toldElsewhere << m; });
    for (WebClient *client : {&first, &second, &elsewhere, &inDefault})
        QVERIFY(client->waitConnected());
    // The attic and the cellar; the default room is not in the directory.
    QCOMPARE(directory.rooms.size(), std::size_t(2));

    const QByteArray drawn = records({{1, 2}, {3, 4}, {5, 6}});
    first.socket().sendBinaryMessage(drawn);
    QVERIFY(QTest::qWaitFor([&] { return second.received.size() >= drawn.size(); }, kWaitMs));
    QCOMPARE(second.received, drawn);
    // A record in the cellar and one in the default room mark the end of what reached them.
    const QByteArray cellar = records({{9, 9}});
    elsewhere.socket().sendBinaryMessage(cellar);
    QVERIFY(QTest::qWaitFor([&] { return elsewhere.received.size() >= cellar.size(); }, kWaitMs));
    // Anything that had leaked from the attic would have come before this record, so comparing the
    // whole of what was received finds it.
    QCOMPARE(elsewhere.received, cellar);
    const QByteArray home = records({{7, 7}});
    inDefault.socket().sendBinaryMessage(home);
    QVERIFY(room.recorded(1));
    QCOMPARE(room.recorder->received, home);
    // Counts what the attic took in: its own three records and nothing of the other two rooms.
    QCOMPARE(directory.rooms.at("attic")->room.counters().bytesIn, quint64(drawn.size()));

    // Each room's head count is its own: two in the attic, one in the cellar.
    QVERIFY(QTest::qWaitFor([&] { return !toldSecond.isEmpty() && countsTold(toldSecond).back() == 2; }, kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return !toldElsewhere.isEmpty() && countsTold(toldElsewhere).back() == 1; }, kWaitMs));
    // And its own picture.
    const QByteArray attic = httpGet(room.webPort(), "/r/attic/room.png");
    const QByteArray cellarPicture = httpGet(room.webPort(), "/r/cellar/room.png");
    QCOMPARE(statusOf(attic), 200);
    QCOMPARE(statusOf(cellarPicture), 200);
    QVERIFY(bodyOf(attic) != bodyOf(cellarPicture));
}

// With a directory of one room, the attic takes the only place and the cellar is refused. The
// default room and the attic itself must stay open to newcomers.
void TestWebRooms::aRoomBeyondTheMostIsRefusedWithItsReason()
{
    RoomsDirectory directory(1);
    WebRoom room;
    room.web->setRooms(&directory);
    WebClient inAttic(room.webPort(), QString(), QStringLiteral("/r/attic/ws"));
    QVERIFY(inAttic.waitConnected());
    WebClient refused(room.webPort(), QString(), QStringLiteral("/r/cellar/ws"));
    QVERIFY(QTest::qWaitFor([&] { return refused.socket().state() == QAbstractSocket::UnconnectedState; }, kWaitMs));
    // What the page reads when its WebSocket failed: the reason, one line.
    const QByteArray answer = httpGet(room.webPort(), "/r/cellar/ws");
    QCOMPARE(statusOf(answer), 503);
    QCOMPARE(bodyOf(answer), QByteArray("all 1 rooms are taken\n"));
    // The page itself is served, so that it can say so, and nothing else is disturbed.
    QCOMPARE(statusOf(httpGet(room.webPort(), "/r/cellar")), 200);
    QCOMPARE(directory.rooms.size(), std::size_t(1));
    QCOMPARE(inAttic.socket().state(), QAbstractSocket::ConnectedState);
    // Joining a room that exists needs no new place, so the limit does not stop it.
    WebClient stillInAttic(room.webPort(), QString(), QStringLiteral("/r/attic/ws"));
    QVERIFY(stillInAttic.waitConnected());
    // The default room does not count towards the directory's most.
    WebClient inDefault(room.webPort());
    QVERIFY(inDefault.waitConnected());
}

// Draws in a room, has its picture painted, then drops the room and asks again under the same
// name. A picture or member list kept by name would show up here as the old drawing.
void TestWebRooms::aDroppedRoomLeavesTheFront()
{
    RoomsDirectory directory;
    WebRoom room;
    room.web->setRooms(&directory);
    {
        WebClient drawer(room.webPort(), QString(), QStringLiteral("/r/attic/ws"));
        QVERIFY(drawer.waitConnected());
        const QByteArray drawn = records({{30, 30}, {40, 40}});
        drawer.socket().sendBinaryMessage(drawn);
        QVERIFY(QTest::qWaitFor([&] { return drawer.received.size() >= drawn.size(); }, kWaitMs));
    }
    // Asked for before the drop, so that the front has had a picture of this room to keep.
    const QByteArray drawnPicture = bodyOf(httpGet(room.webPort(), "/r/attic/room.png"));
    // The relay learns through the event loop that the drawer has gone, so the room is dropped
    // once its last seat is empty.
    QVERIFY(QTest::qWaitFor([&] { return directory.rooms.at("attic")->room.memberCount() == 0; }, kWaitMs));
    directory.drop("attic");
    // Made afresh, empty: the front kept nothing of the room that went.
    const QByteArray blank = bodyOf(httpGet(room.webPort(), "/r/attic/room.png"));
    QVERIFY(blank != drawnPicture);
    // The cellar was never drawn in, so its picture is what an empty room looks like.
    QCOMPARE(blank, bodyOf(httpGet(room.webPort(), "/r/cellar/room.png")));
}

void TestWebRooms::withoutADirectoryOnlyTheDefaultRoomIsServed()
{
    WebRoom room;
    QCOMPARE(statusOf(httpGet(room.webPort(), "/r/attic")), 404);
    // 404 and not 426: with no directory there is no such room to upgrade to.
    QCOMPARE(statusOf(httpGet(room.webPort(), "/r/attic/ws")), 404);
    QCOMPARE(statusOf(httpGet(room.webPort(), "/r/default")), 200);
    QCOMPARE(statusOf(httpGet(room.webPort(), "/r/default/room.png")), 200);
}

QTEST_MAIN(TestWebRooms)
#include "tst_webrooms.moc"
