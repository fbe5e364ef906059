// Who may do what in a room: the keys a link carries, viewers muted at the relay whatever
// carries them, addresses denied or kept from drawing, and the moderator's clear, on a
// room served as sketchpad-relay --web serves it.

#include "tests/web/webroom.h"

#include <QNetworkProxyFactory>
#include <QtTest>

using namespace webroom;
using Role = AccessKeys::Role;

namespace {

// The rooms here and keyQuery() work from this same secret, so the keys made below match them; a
// row that needs a foreign key makes its own secret.
const QByteArray kSecret(AccessKeys::kSecretSize, 'q');
// The paths in clear_data() spell this name out as /r/class-4b, and the hook in applyTo() knows it
// as a room that exists: change them together.
const QByteArray kNamedRoom = QByteArrayLiteral("class-4b");
// A loopback address of the test's own, apart from the recorder's 127.0.0.1.
const QHostAddress kOtherPeer(QStringLiteral("127.0.0.2"));

// Makes the query of a link from the key for one room and one role; no room means the default one.
// The Role::Draw handed to AccessKeys is what a link without a key gets, not the role of this key:
// rows whose room defaults to view use these keys too.
QByteArray keyQuery(Role role, const QByteArray &room = QByteArray())
{
    return "key=" + AccessKeys(kSecret, Role::Draw).key(room, role);
}

// Reads the code by its position: "HTTP/1.1 " is nine characters, so "HTTP/1.1 403 Forbidden"
// gives 403. An empty answer gives 0, which no row expects.
int statusOf(const QByteArray &answer)
{
    return answer.mid(9, 3).toInt();
}

// A participant of either kind that sends records and keeps what it is sent.
class Participant
{
public:
    // whoDraws() deletes either kind through a pointer to this base, which needs a virtual
    // destructor.
    virtual ~Participant() = default;
    // True once the participant's own end is connected. The room may not have counted it yet, so a
    // test that depends on membership waits for memberCount() as well.
    virtual bool waitJoined() = 0;
    virtual void send(const QByteArray &bytes) = 0;
    // Everything received since construction, run together: where messages or reads ended is not
    // kept.
    virtual QByteArray received() const = 0;
    virtual bool isOpen() const = 0;
};

// Starts its handshake in the constructor and finishes it only while the event loop runs, so a
// test calls waitJoined() or waitRefused() before relying on the outcome.
class WebSocketParticipant : public Participant
{
public:
    WebSocketParticipant(quint16 port, const QByteArray &query)
    {
        QObject::connect(&m_socket, &QWebSocket::binaryMessageReceived, [this](const QByteArray &m) { m_received += m; });
        // Remembered in a flag because the state alone cannot tell a link that has ended from one
        // that has not opened yet.
        QObject::connect(&m_socket, &QWebSocket::disconnected, [this] { m_ended = true; });
        // The query comes without its question mark: "key=K" gives /ws?key=K, and an empty one
        // gives plain /ws, a link with no key at all.
        const QString target = QStringLiteral("ws://127.0.0.1:%1/ws").arg(port)
                               + (query.isEmpty() ? QString() : QLatin1Char('?') + QString::fromLatin1(query));
        m_socket.open(QUrl(target));
    }
    bool waitJoined() override
    {
        return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, kWaitMs);
    }
    void send(const QByteArray &bytes) override { m_socket.sendBinaryMessage(bytes); }
    QByteArray received() const override { return m_received; }
    bool isOpen() const override { return m_socket.state() == QAbstractSocket::ConnectedState; }
    // Its handshake was answered with anything but the upgrade.
    bool waitRefused()
    {
        // Waits for the end first: before the handshake is answered the socket is not connected
        // either, so checking the state at once would pass too early.
        return QTest::qWaitFor([this] { return m_ended; }, kWaitMs) && m_socket.state() != QAbstractSocket::ConnectedState;
    }

private:
    QWebSocket m_socket;
    QByteArray m_received;
    bool m_ended = false;
};

// A peer on the raw TCP port. It has no key to show, so what the relay can judge it by is the
// address it connects from.
class TcpParticipantPeer : public Participant
{
public:
    TcpParticipantPeer(quint16 port, const QHostAddress &from)
    {
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { m_received += m_socket.readAll(); });
        m_socket.bind(from);
        m_socket.connectToHost(QHostAddress::LocalHost, port);
    }
    // Blocks without the test's event loop. The system can complete a TCP connection before the
    // server accepts it, so success here does not show that the relay took the peer in.
    bool waitJoined() override { return m_socket.waitForConnected(kWaitMs); }
    void send(const QByteArray &bytes) override { m_socket.write(bytes); }
    QByteArray received() const override { return m_received; }
    bool isOpen() const override { return m_socket.state() == QAbstractSocket::ConnectedState; }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
};

// A room with keys or without, and the rules of its ports.
class AccessRoom : public WebRoom
{
public:
    // The base has built the relay and the web front by the time this body runs, and m_rules is
    // initialised before its address is given out. Both ports are then judged by the one table.
    AccessRoom(const QByteArray &secret, Role defaultRole, PeerRules rules = PeerRules())
        : m_rules(std::move(rules))
    {
        relay.setPeerRules(&m_rules);
        applyTo(*web, secret, defaultRole);
    }
    // Sets up a front with keys, address rules and a clear hook. The hook captures this room, so
    // the room must outlive any call of it.
    void applyTo(WebFront &front, const QByteArray &secret, Role defaultRole)
    {
        front.setAccessKeys(AccessKeys(secret, defaultRole));
        front.setPeerRules(&m_rules);
        front.clearRoom = [this](QByteArrayView room) {
            // Noted before the answer is decided, so a room that does not exist is listed too: the
            // row for "nowhere" expects it here along with a 404. The view owns no bytes, hence
            // the copy.
            cleared.append(room.toByteArray());
            return room == "default" || room == kNamedRoom;
        };
    }
    // The rooms the hook was asked to clear, in order. A request refused before it reaches the
    // hook leaves no entry, which is how clear() tells the two apart.
    QList<QByteArray> cleared;

private:
    PeerRuleTable m_rules;
};

} // namespace

// Each slot with a _data partner runs once per row. The tests that need a room build a fresh one
// each time, so counters and metrics start anew and can be compared exactly.
class TestAccess : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void keys_data();
    void keys();
    void whoDraws_data();
    void whoDraws();
    void refusedLinkSaysWhy_data();
    void refusedLinkSaysWhy();
    void clear_data();
    void clear();
    void deniedAddressesAreRefusedAtAccept();
};

// Loopback needs no proxy, and asking the system's (libproxy, on a thread of Qt's) reads
// each address across threads that ThreadSanitizer cannot see ordered.
void TestAccess::initTestCase()
{
    QNetworkProxyFactory::setUseSystemConfiguration(false);
}

// The values streamed by the row helper must follow the order and types of the columns added here,
// as QtTest matches them by position and checks their types.
void TestAccess::keys_data()
{
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<int>("defaultRole");
    QTest::addColumn<QByteArray>("room");
    QTest::addColumn<QByteArray>("query");
    // The role given, or -1 and the reason.
    QTest::addColumn<int>("role");
    QTest::addColumn<QByteArray>("reason");
    const QByteArray none;
    // Roles travel as int so that one column can also hold -1 for a refusal.
    const int draw = int(Role::Draw), view = int(Role::View), moderate = int(Role::Moderate);
    const QByteArray notThisRooms = "the link's key is not this room's: ask for a new link";
    const QByteArray malformed = "the link's key is malformed: ask for a new link";
    const QByteArray tooLong = "the link's key is too long: ask for a new link";
    const auto row = [](const char *name, const QByteArray &secret, int defaultRole, const QByteArray &room,
                        const QByteArray &query, int role, const QByteArray &reason = QByteArray()) {
        QTest::newRow(name) << secret << defaultRole << room << query << role << reason;
    };
    row("no keys, no key: the default draws", none, draw, none, none, draw);
    row("no keys, no key: the default watches", none, view, none, none, view);
    row("no keys: a key is ignored", none, view, none, keyQuery(Role::Moderate), view);
    row("no keys: anything is ignored", none, draw, none, "x=1", draw);
    // Length is judged even where keys are not in use: "x=1" above is ignored, yet these 129
    // characters are refused.
    row("no keys: a huge query is refused", none, draw, none, QByteArray(129, 'k'), -1, tooLong);
    row("keys, no key: the default draws", kSecret, draw, none, none, draw);
    row("keys, no key: the default watches", kSecret, view, none, none, view);
    row("a view key", kSecret, draw, none, keyQuery(Role::View), view);
    row("a draw key under a default of view", kSecret, view, none, keyQuery(Role::Draw), draw);
    row("a moderator's key", kSecret, view, none, keyQuery(Role::Moderate), moderate);
    // The key was made for an empty room name and is judged under "default": both must mean the
    // same room.
    row("the default room by its name", kSecret, view, "default", keyQuery(Role::Draw), draw);
    row("a named room's key", kSecret, view, kNamedRoom, keyQuery(Role::Draw, kNamedRoom), draw);
    // With this row and the next, a key is held to its room in both directions, and a moderator's
    // key opens no other room. The default of draw is no fallback for a key that fails.
    row("another room's key", kSecret, draw, kNamedRoom, keyQuery(Role::Moderate), -1, notThisRooms);
    row("a named room's key in the default room", kSecret, draw, none, keyQuery(Role::View, kNamedRoom), -1,
        notThisRooms);
    row("a key of another secret", kSecret, draw, none,
        "key=" + AccessKeys(QByteArray(32, 'r'), Role::Draw).key({}, Role::Draw), -1, notThisRooms);
    // Twenty-two characters of the right alphabet pass the check of shape, so this one fails on
    // its value and gets the other reason than the malformed keys below.
    row("a wrong key of the right shape", kSecret, draw, none, "key=" + QByteArray(22, 'A'), -1, notThisRooms);
    row("a key a character short", kSecret, draw, none, keyQuery(Role::Draw).chopped(1), -1, malformed);
    row("a key a character long", kSecret, draw, none, keyQuery(Role::Draw) + 'A', -1, malformed);
    // 21 and 1 make the right length of 22, so the plus sign alone condemns it: the URL-safe
    // alphabet has a minus in its place.
    row("a key in standard base64", kSecret, draw, none, "key=" + QByteArray(21, 'A') + '+', -1, malformed);
    // The three characters of %41 and 19 more make 22, so the length is right as written and the
    // percent sign has to be what is refused.
    row("a key percent-encoded", kSecret, draw, none, "key=%41" + QByteArray(19, 'A'), -1, malformed);
    // An empty key is not the same as no key: a link without one would get the default, draw,
    // while this one is refused.
    row("an empty key", kSecret, draw, none, "key=", -1, malformed);
    // The key must come first in the query. In the next row everything after "key=" counts as the
    // key, so the extra field spoils its shape.
    row("a key after another field", kSecret, draw, none, "a=1&" + keyQuery(Role::Draw), -1,
        "the link's address is not one of this relay's: it carries no key=KEY");
    row("a field after the key", kSecret, draw, none, keyQuery(Role::Draw) + "&a=1", -1, malformed);
    // Too long wins over malformed: 4000 characters are also the wrong shape, but the length is
    // the reason given.
    row("a huge key", kSecret, draw, none, "key=" + QByteArray(4000, 'A'), -1, tooLong);
}

// The key a query carries, judged in a room: a key matches one room and one role.
void TestAccess::keys()
{
    QFETCH(QByteArray, secret);
    QFETCH(int, defaultRole);
    QFETCH(QByteArray, room);
    QFETCH(QByteArray, query);
    QFETCH(int, role);
    QFETCH(QByteArray, reason);
    const AccessKeys::Verdict verdict = AccessKeys(secret, Role(defaultRole)).roleFor(room, query);
    // The verdict's role is optional; a missing one becomes the -1 of the refusing rows. The
    // reason is compared in the accepting rows too, where it must be empty.
    QCOMPARE(verdict.role ? int(*verdict.role) : -1, role);
    QCOMPARE(verdict.reason, reason);
}

// Rows for a WebSocket leave the address columns empty and rows for a TCP peer leave the query
// empty; the two helpers fill in what does not apply. The reason in the last column doubles as the
// label looked up in the metrics.
void TestAccess::whoDraws_data()
{
    QTest::addColumn<bool>("tcp");
    // The WebSocket's query; the TCP peer's source address.
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QString>("from");
    QTest::addColumn<int>("defaultRole");
    // --draw-from, empty: everyone.
    QTest::addColumn<QByteArray>("drawFrom");
    // A clear record amid its burst, which only the room itself may send.
    QTest::addColumn<bool>("forgesClear");
    // Empty: its records are drawn, a forged clear dropped; else the reason all it sends
    // is dropped for.
    QTest::addColumn<QString>("dropped");
    const int draw = int(Role::Draw), view = int(Role::View);
    const auto web = [](const char *name, const QByteArray &query, int defaultRole, bool forgesClear,
                        const QString &dropped) {
        QTest::newRow(name) << false << query << QString() << defaultRole << QByteArray() << forgesClear << dropped;
    };
    const auto tcp = [](const char *name, const QString &from, int defaultRole, const QByteArray &drawFrom,
                        bool forgesClear, const QString &dropped) {
        QTest::newRow(name) << true << QByteArray() << from << defaultRole << drawFrom << forgesClear << dropped;
    };
    web("WebSocket with a view key", keyQuery(Role::View), draw, false, "viewer");
    web("WebSocket with a draw key", keyQuery(Role::Draw), view, false, QString());
    web("WebSocket with a moderator's key", keyQuery(Role::Moderate), view, false, QString());
    web("WebSocket without a key, pages watch", QByteArray(), view, false, "viewer");
    web("WebSocket without a key, pages draw", QByteArray(), draw, false, QString());
    web("WebSocket with a view key forges a clear", keyQuery(Role::View), draw, true, "viewer");
    web("WebSocket with a draw key forges a clear", keyQuery(Role::Draw), view, true, QString());
    // A moderator clears through POST /clear alone.
    web("WebSocket with a moderator's key forges a clear", keyQuery(Role::Moderate), view, true, QString());
    tcp("raw TCP peer, everyone draws", "127.0.0.2", draw, QByteArray(), false, QString());
    tcp("raw TCP peer inside --draw-from", "127.0.0.2", draw, "127.0.0.2,10.0.0.0/8", false, QString());
    tcp("raw TCP peer outside --draw-from", "127.0.0.3", draw, "127.0.0.2,10.0.0.0/8", false, "denied_address");
    // Windows carry no key: the pages' default is not theirs.
    tcp("raw TCP peer where pages watch", "127.0.0.2", view, QByteArray(), false, QString());
    tcp("raw TCP peer inside --draw-from forges a clear", "127.0.0.2", draw, "127.0.0.2", true, QString());
    tcp("raw TCP peer outside --draw-from forges a clear", "127.0.0.3", draw, "127.0.0.2", true, "denied_address");
}

// A participant draws a burst: the room takes it, a forged clear in it dropped and
// counted, or reads it all at its own pace and drops it, counted, keeps the connection
// and still sends it everything.
void TestAccess::whoDraws()
{
    QFETCH(bool, tcp);
    QFETCH(QByteArray, query);
    QFETCH(QString, from);
    QFETCH(int, defaultRole);
    QFETCH(QByteArray, drawFrom);
    QFETCH(bool, forgesClear);
    QFETCH(QString, dropped);
    PeerRules rules;
    // Left unset when the column is empty, which means everyone draws; a list that was set but
    // held nothing would be another matter.
    if (!drawFrom.isEmpty())
        rules.drawFrom = AddressRanges::parse(drawFrom);
    AccessRoom room(kSecret, Role(defaultRole), rules);
    std::unique_ptr<Participant> participant;
    if (tcp)
        participant = std::make_unique<TcpParticipantPeer>(room.tcpPort(), QHostAddress(from));
    else
        participant = std::make_unique<WebSocketParticipant>(room.webPort(), query);
    QVERIFY(participant->waitJoined());
    // Two members are the recorder and the participant. Connecting alone does not prove the
    // second, so the test waits for the room's own count before it sends.
    QVERIFY(QTest::qWaitFor([&] { return room.relay.room().memberCount() == 2; }, kWaitMs));

    // A burst far beyond one read, so that dropping it takes many passes of the room.
    constexpr int kBurst = 16 * 1024;
    QList<QPoint> burst;
    // Neighbouring points differ and the pattern repeats only after 960 records: record 319 is
    // (319, 79) and record 320 is (0, 80). A lost or swapped record therefore shows in the
    // comparison.
    for (int i = 0; i < kBurst; ++i)
        burst.append(QPoint(i % 320, i % 240));
    QByteArray sent = records(burst);
    // The offset is 8192 whole records, so the forged clear lands between two of them. Any offset
    // that is not a multiple of the record size would cut a record and shift all that follow.
    if (forgesClear)
        sent.insert(kBurst / 2 * qsizetype(kRecordSize), records({QPoint(kClearPoint.X, kClearPoint.Y)}));
    participant->send(sent);
    // A reference to the room's live counters, so the checks and waits below see them move.
    const RoomCounters &counters = room.relay.room().counters();
    const int sentRecords = kBurst + (forgesClear ? 1 : 0);
    if (dropped.isEmpty()) {
        // Waits for 16384 records, not 16385, even when a clear was forged: the clear must not
        // reach the others, and the exact comparison below would show it if it did.
        QVERIFY(room.recorded(kBurst));
        QCOMPARE(points(room.recorder->received), burst);
        QCOMPARE(counters.bytesDroppedViewer + counters.bytesDroppedOutsideDrawFrom, 0u);
        QCOMPARE(counters.forgedClears, quint64(forgesClear ? 1 : 0));
        return;
    }
    // Bound by reference so that the wait below reads the counter afresh at each look; a copy
    // would keep its first value and the wait would time out.
    const quint64 &droppedBytes = dropped == QLatin1String("viewer") ? counters.bytesDroppedViewer
                                                                     : counters.bytesDroppedOutsideDrawFrom;
    // All that was sent must be counted, to the byte: 16384 records, or 16385 with the forged
    // clear.
    QVERIFY(QTest::qWaitFor([&] { return droppedBytes == quint64(sentRecords) * kRecordSize; }, kWaitMs));
    // A muted member's clear goes with the rest of what it sends, as a viewer's record.
    QCOMPARE(counters.forgedClears, 0u);
    // What others draw still reaches it, and nothing of its own went anywhere.
    room.recorder->socket.write(records({{7, 9}}));
    // Exactly one record: had any of the muted burst been sent round, the participant would hold
    // more than the recorder's point.
    QVERIFY(QTest::qWaitFor([&] { return participant->received().size() == qsizetype(kRecordSize); }, kWaitMs));
    QCOMPARE(points(participant->received()), QList<QPoint>{QPoint(7, 9)});
    // The room sends a record back to its sender as well, so the recorder gets its own point, and
    // only that.
    QVERIFY(room.recorded(1));
    QCOMPARE(points(room.recorder->received), QList<QPoint>{QPoint(7, 9)});
    QVERIFY(participant->isOpen());
    // Only the recorder's record counts as taken in; dropped bytes have their own counters and
    // must not show here.
    QCOMPARE(counters.bytesIn, quint64(kRecordSize));
    const QByteArray metrics = httpGet(room.webPort(), "/metrics");
    // The metric counts records where the room's counter held bytes. The line break closes the
    // number, so 16384 cannot match the start of a longer one.
    QVERIFY2(metrics.contains("sketchpad_dropped_records_total{reason=\"" + dropped.toLatin1() + "\"} "
                              + QByteArray::number(sentRecords) + '\n'),
             metrics.constData());
}

void TestAccess::refusedLinkSaysWhy_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("a wrong key") << "key=" + QByteArray(22, 'A')
                                 << QByteArray("the link's key is not this room's: ask for a new link");
    QTest::newRow("another room's key") << keyQuery(Role::Draw, kNamedRoom)
                                        << QByteArray("the link's key is not this room's: ask for a new link");
    // The comparison with the whole body also shows that nothing of the link's text is repeated in
    // the answer.
    QTest::newRow("a malformed key") << QByteArray("key=<script>")
                                     << QByteArray("the link's key is malformed: ask for a new link");
    QTest::newRow("an oversized key") << "key=" + QByteArray(2000, 'A')
                                      << QByteArray("the link's key is too long: ask for a new link");
}

// A link the relay refuses: 403 at the upgrade, and the same line, which a browser's
// WebSocket does not tell, for the page that asks its role; nobody joins.
void TestAccess::refusedLinkSaysWhy()
{
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, reason);
    // Without a key this room lets pages draw, so each refusal below comes from the bad key and
    // not from a key that is missing.
    AccessRoom room(kSecret, Role::Draw);
    // A complete handshake, so that the 403 on /ws is owed to the key and not to a faulty upgrade
    // request.
    const QByteArray upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    for (const QByteArray &path : {"/ws?" + query, "/role?" + query}) {
        const QByteArray answer = httpAsk(room.webPort(), "GET", path, path.startsWith("/ws") ? upgrade : QByteArray());
        QCOMPARE(statusOf(answer), 403);
        QCOMPARE(bodyOf(answer), reason + '\n');
    }
    // The same link through a real WebSocket client, the third refusal the metrics are to show.
    WebSocketParticipant refused(room.webPort(), query);
    QVERIFY(refused.waitRefused());
    QCOMPARE(room.web->webParticipants(), 0);
    QCOMPARE(bodyOf(httpAsk(room.webPort(), "GET", "/role?" + keyQuery(Role::Moderate))), QByteArray("moderate\n"));
    QCOMPARE(bodyOf(httpAsk(room.webPort(), "GET", "/role")), QByteArray("draw\n"));
    const QByteArray metrics = httpGet(room.webPort(), "/metrics");
    // Three refusals: /ws asked by hand, /role, and the WebSocket client. The two good questions
    // to /role in between add nothing.
    QVERIFY2(metrics.contains("sketchpad_access_refusals_total{reason=\"bad_key\"} 3\n"), metrics.constData());
}

// The refusing rows differ from a good request in one thing each, such as the role, the room, the
// method or a header, so the status names what was at fault.
void TestAccess::clear_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<int>("status");
    // The room the hook was asked to clear; empty when it was not.
    QTest::addColumn<QByteArray>("cleared");
    const QByteArray none;
    const auto row = [](const char *name, const QByteArray &method, const QByteArray &path, const QByteArray &headers,
                        int status, const QByteArray &cleared) {
        QTest::newRow(name) << method << path << headers << status << cleared;
    };
    row("a moderator clears", "POST", "/clear?" + keyQuery(Role::Moderate), none, 200, "default");
    row("a moderator clears a named room", "POST", "/r/class-4b/clear?" + keyQuery(Role::Moderate, kNamedRoom), none,
        200, kNamedRoom);
    row("an empty body is no body", "POST", "/clear?" + keyQuery(Role::Moderate), "Content-Length: 0\r\n", 200,
        "default");
    // The key is good for the name "nowhere", so the request gets as far as the hook; the hook's
    // false is what makes it a 404.
    row("a room that is not there", "POST", "/r/nowhere/clear?" + keyQuery(Role::Moderate, "nowhere"), none, 404,
        "nowhere");
    row("a drawer may not", "POST", "/clear?" + keyQuery(Role::Draw), none, 403, none);
    row("a viewer may not", "POST", "/clear?" + keyQuery(Role::View), none, 403, none);
    row("no key may not", "POST", "/clear", none, 403, none);
    row("another room's moderator may not", "POST", "/clear?" + keyQuery(Role::Moderate, kNamedRoom), none, 403, none);
    row("a moderator of the default room may not clear another", "POST",
        "/r/class-4b/clear?" + keyQuery(Role::Moderate), none, 403, none);
    row("a wrong key", "POST", "/clear?key=" + QByteArray(22, 'A'), none, 403, none);
    row("a GET", "GET", "/clear?" + keyQuery(Role::Moderate), none, 405, none);
    row("a PUT", "PUT", "/r/class-4b/clear?" + keyQuery(Role::Moderate, kNamedRoom), none, 405, none);
    // The key is good and the declared length alone is refused.
    row("a body", "POST", "/clear?" + keyQuery(Role::Moderate), "Content-Length: 5\r\n", 413, none);
    row("a length that is no number", "POST", "/clear?" + keyQuery(Role::Moderate), "Content-Length: five\r\n", 400,
        none);
    // Two lengths are refused even though they agree and both say there is no body, which a single
    // zero in the row above is allowed to say.
    row("two lengths", "POST", "/clear?" + keyQuery(Role::Moderate), "Content-Length: 0\r\nContent-Length: 0\r\n",
        400, none);
    row("a chunked body", "POST", "/clear?" + keyQuery(Role::Moderate), "Transfer-Encoding: chunked\r\n", 400, none);
}

// POST /clear: the moderator's key alone reaches the room's clear, counted per room.
void TestAccess::clear()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, headers);
    QFETCH(int, status);
    QFETCH(QByteArray, cleared);
    // The default of draw is what a link without a key gets here, and drawing does not include
    // clearing: hence the 403 in that row.
    AccessRoom room(kSecret, Role::Draw);
    QCOMPARE(statusOf(httpAsk(room.webPort(), method, path, headers)), status);
    // The whole list is compared, so a clear that reached the hook twice would fail, as would a
    // refused request that reached it at all.
    QCOMPARE(room.cleared, cleared.isEmpty() ? QList<QByteArray>() : QList<QByteArray>{cleared});
    const QByteArray metrics = httpGet(room.webPort(), "/metrics");
    // The line must be there exactly when the clear succeeded. For "nowhere" the hook was asked
    // but nothing was cleared, so no count may appear under that name.
    QCOMPARE(metrics.contains("sketchpad_clears_total{room=\"" + cleared + "\"} 1\n"), status == 200);
}

// An address of --deny is reset at accept on both ports, before a byte is read or a
// limit counts it, and said in the log; its neighbours are served.
void TestAccess::deniedAddressesAreRefusedAtAccept()
{
    PeerRules rules;
    rules.deny = *AddressRanges::parse("127.0.0.2");
    // A room without keys, so that nothing but the address can cause a refusal.
    AccessRoom room(QByteArray(), Role::Draw, rules);
    QStringList said;
    // Both ports write to one list, so the comparison below checks their order and that each spoke
    // once.
    connect(&room.relay, &TServerSocket::notice, this, [&](const QString &line) { said << line; });
    room.web->notice = [&](const QString &line) { said << line; };

    TcpParticipantPeer denied(room.tcpPort(), kOtherPeer);
    // The count of refusals is awaited first: a socket that has not connected yet is not open
    // either, so the next check alone could pass before the relay had acted.
    QVERIFY(QTest::qWaitFor([&] { return room.relay.counters().refusedDenied == 1; }, kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return !denied.isOpen(); }, kWaitMs));
    // The one connection left is the recorder's; the denied peer takes up no place.
    QCOMPARE(room.relay.ActiveConnections(), 1);
    // No bytes at all come back, not even a status line, because the connection ends before any
    // request is read.
    QCOMPARE(httpAsk(room.webPort(), "GET", "/", QByteArray(), kOtherPeer), QByteArray());
    QCOMPARE(said, (QStringList{"refused a connection: its address is denied (--deny)",
                                "web port: refused a connection: its address is denied (--deny)"}));

    TcpParticipantPeer neighbour(room.tcpPort(), QHostAddress(QStringLiteral("127.0.0.3")));
    QVERIFY(neighbour.waitJoined());
    // The recorder and the neighbour. waitJoined() can return before the relay has accepted, so
    // the count is awaited.
    QVERIFY(QTest::qWaitFor([&] { return room.relay.ActiveConnections() == 2; }, kWaitMs));
    QCOMPARE(statusOf(httpAsk(room.webPort(), "GET", "/", QByteArray(), QHostAddress(QStringLiteral("127.0.0.3")))),
             200);
    const QByteArray metrics = httpGet(room.webPort(), "/metrics");
    // The web port counts its own refusal apart: the denied TCP peer is not added to this 1.
    QVERIFY2(metrics.contains("sketchpad_access_refusals_total{reason=\"denied_address\",port=\"web\"} 1\n"),
             metrics.constData());
}

// Supplies main() with the application object that sockets and timers need. The include after it
// brings in the moc code for the Q_OBJECT class, which is declared in a source file and not in a
// header.
QTEST_MAIN(TestAccess)
#include "tst_access.moc"
