// The web port's router as a table: a method and a path against a table of routes
// lead to one handler, to 404, or to 405 with the methods the path has.

#include "net/roomname.h"
#include "web/httprequest.h"
#include "web/router.h"

#include <QtTest>

#include <stdexcept>

namespace {

// The web port's own table, and the shape of the rooms' routes beside it.
Router tableWithRooms(QByteArray *called, QByteArray *room)
{
    Router router;
    const auto route = [&](const char *method, const char *pattern, Router::Access access) {
        const QByteArray name = QByteArray(method) + ' ' + pattern;
        router.add({method, pattern, access, [called, room, name](const Router::Exchange &exchange) {
                        *called = name;
                        *room = exchange.room;
                    }});
    };
    route("GET", "/", Router::Access::Participant);
    route("GET", "/ws", Router::Access::Participant);
    route("GET", "/room.png", Router::Access::Participant);
    route("GET", "/metrics", Router::Access::Operator);
    route("GET", "/r/{room}/ws", Router::Access::Participant);
    route("PUT", "/r/{room}/key", Router::Access::Operator);
    route("DELETE", "/r/{room}/key", Router::Access::Operator);
    return router;
}

} // namespace

class TestRouter : public QObject
{
    Q_OBJECT
private slots:
    void routes_data();
    void routes();
    void roomNames_data();
    void roomNames();
    void tableMistakesAreRefused();
};

void TestRouter::routes_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    // The handler called, or the status of the refusal.
    QTest::addColumn<QByteArray>("handler");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("allow");
    QTest::addColumn<QByteArray>("room");

    QTest::newRow("page") << QByteArray("GET") << QByteArray("/") << QByteArray("GET /") << 0 << QByteArray() << QByteArray();
    QTest::newRow("WebSocket") << QByteArray("GET") << QByteArray("/ws") << QByteArray("GET /ws") << 0 << QByteArray()
                               << QByteArray();
    QTest::newRow("picture") << QByteArray("GET") << QByteArray("/room.png") << QByteArray("GET /room.png") << 0
                             << QByteArray() << QByteArray();
    QTest::newRow("metrics") << QByteArray("GET") << QByteArray("/metrics") << QByteArray("GET /metrics") << 0
                             << QByteArray() << QByteArray();
    QTest::newRow("a room's WebSocket") << QByteArray("GET") << QByteArray("/r/attic-2_b/ws")
                                        << QByteArray("GET /r/{room}/ws") << 0 << QByteArray() << QByteArray("attic-2_b");
    QTest::newRow("a room's key, put") << QByteArray("PUT") << QByteArray("/r/attic/key")
                                       << QByteArray("PUT /r/{room}/key") << 0 << QByteArray() << QByteArray("attic");
    QTest::newRow("a room's key, deleted") << QByteArray("DELETE") << QByteArray("/r/attic/key")
                                           << QByteArray("DELETE /r/{room}/key") << 0 << QByteArray()
                                           << QByteArray("attic");

    QTest::newRow("POST to the page") << QByteArray("POST") << QByteArray("/") << QByteArray() << 405
                                      << QByteArray("GET") << QByteArray();
    QTest::newRow("HEAD of metrics") << QByteArray("HEAD") << QByteArray("/metrics") << QByteArray() << 405
                                     << QByteArray("GET") << QByteArray();
    QTest::newRow("methods compared with case") << QByteArray("get") << QByteArray("/") << QByteArray() << 405
                                                << QByteArray("GET") << QByteArray();
    QTest::newRow("GET of a room's key") << QByteArray("GET") << QByteArray("/r/attic/key") << QByteArray() << 405
                                         << QByteArray("PUT, DELETE") << QByteArray();

    QTest::newRow("unknown path") << QByteArray("GET") << QByteArray("/index.html") << QByteArray() << 404
                                  << QByteArray() << QByteArray();
    QTest::newRow("unknown path, other method") << QByteArray("POST") << QByteArray("/index.html") << QByteArray()
                                                << 404 << QByteArray() << QByteArray();
    QTest::newRow("trailing slash") << QByteArray("GET") << QByteArray("/metrics/") << QByteArray() << 404
                                    << QByteArray() << QByteArray();
    QTest::newRow("double slash") << QByteArray("GET") << QByteArray("//ws") << QByteArray() << 404 << QByteArray()
                                  << QByteArray();
    QTest::newRow("paths compared with case") << QByteArray("GET") << QByteArray("/WS") << QByteArray() << 404
                                              << QByteArray() << QByteArray();
    QTest::newRow("rooms without a name") << QByteArray("GET") << QByteArray("/r//ws") << QByteArray() << 404
                                          << QByteArray() << QByteArray();
    QTest::newRow("a room with capitals") << QByteArray("GET") << QByteArray("/r/Attic/ws") << QByteArray() << 404
                                          << QByteArray() << QByteArray();
    QTest::newRow("a room's unknown path") << QByteArray("GET") << QByteArray("/r/attic/film") << QByteArray() << 404
                                           << QByteArray() << QByteArray();
    QTest::newRow("the pattern itself") << QByteArray("GET") << QByteArray("/r/{room}/ws") << QByteArray() << 404
                                        << QByteArray() << QByteArray();
}

void TestRouter::routes()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, handler);
    QFETCH(int, status);
    QFETCH(QByteArray, allow);
    QFETCH(QByteArray, room);

    QByteArray called;
    QByteArray calledRoom;
    const Router router = tableWithRooms(&called, &calledRoom);
    const Router::Match match = router.match(method, path);
    QCOMPARE(match.status, status);
    QCOMPARE(match.allow, allow);
    QCOMPARE(match.route != nullptr, !handler.isEmpty());
    if (match.route) {
        const HttpRequest request;
        match.route->handler({nullptr, request, match.room});
        QCOMPARE(called, handler);
        QCOMPARE(calledRoom, room);
    }
}

void TestRouter::roomNames_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("valid");
    QTest::newRow("letters") << QByteArray("attic") << true;
    QTest::newRow("digits, dash and underscore") << QByteArray("0-room_9") << true;
    QTest::newRow("one character") << QByteArray("a") << true;
    QTest::newRow("64 characters") << QByteArray(64, 'a') << true;
    QTest::newRow("65 characters") << QByteArray(65, 'a') << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("a capital") << QByteArray("Attic") << false;
    QTest::newRow("a dot") << QByteArray("..") << false;
    QTest::newRow("an escape") << QByteArray("a%2Fb") << false;
    QTest::newRow("a space") << QByteArray("a b") << false;
}

void TestRouter::roomNames()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, valid);
    QCOMPARE(roomname::isValid(name), valid);
}

void TestRouter::tableMistakesAreRefused()
{
    Router router;
    const Router::Handler none = [](const Router::Exchange &) {};
    router.add({"GET", "/", Router::Access::Participant, none});
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, router.add({"GET", "/", Router::Access::Operator, none}));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, router.add({"GET", "metrics", Router::Access::Operator, none}));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             router.add({"GET", "/r/{room}/{room}", Router::Access::Operator, none}));
    router.add({"POST", "/", Router::Access::Participant, none});
    QCOMPARE(router.match("DELETE", "/").allow, QByteArray("GET, POST"));
}

QTEST_APPLESS_MAIN(TestRouter)

#include "tst_router.moc"
