// The relay's web port on loopback: its answers to good and bad requests, browsers'
// WebSockets as members of the room beside TCP peers, the room's picture and the
// figures of /metrics. No browser here: Qt's own WebSocket client and raw sockets.

#include "pad/dotstamp.h"
#include "tests/web/rawpeer.h"
#include "tests/web/webroom.h"
#include "ui/sketchpad.h"
#include "web/headcount.h"
#include "web/roompicture.h"
#include "web/webconnection.h"

#include <QApplication>
#include <QBuffer>
#include <QHostInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

using namespace webroom;

namespace {

const QByteArray kAllowedOrigin = QByteArrayLiteral("http://sketch.lan:8080");

// Sends request as it is and returns the status code of the answer (0 if none came).
int statusOf(quint16 port, const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(kWaitMs))
        return 0;
    socket.write(request);
    QByteArray answer;
    // A refused request ends with the connection; an accepted upgrade keeps it open.
    (void)QTest::qWaitFor([&] {
        answer += socket.readAll();
        return answer.contains("\r\n\r\n") || socket.state() != QAbstractSocket::ConnectedState;
    }, kWaitMs);
    answer += socket.readAll();
    const QList<QByteArray> statusLine = answer.left(answer.indexOf("\r\n")).split(' ');
    return statusLine.size() >= 2 ? statusLine[1].toInt() : 0;
}

QByteArray upgradeRequest(const QByteArray &origin)
{
    QByteArray request = "GET /ws HTTP/1.1\r\nHost: %HOST%\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.isEmpty())
        request += "Origin: " + origin + "\r\n";
    return request + "\r\n";
}

// /metrics as name{labels} -> value.
QMap<QString, double> metrics(WebRoom &room)
{
    QMap<QString, double> values;
    const QByteArray answer = httpGet(room.webPort(), "/metrics");
    const QByteArray body = bodyOf(answer);
    static const QRegularExpression sample(QStringLiteral("^([a-z_]+(?:\\{[^}]*\\})?) ([0-9.e+]+)$"));
    // A scraper refuses a page that declares a family twice, or gives one sample twice:
    // each shows here as a key of its own, which no test expects.
    QSet<QByteArray> families;
    for (const QByteArray &line : body.split('\n')) {
        if (line.startsWith("# TYPE ")) {
            const QByteArray family = line.split(' ').value(2);
            if (families.contains(family))
                values.insert(QStringLiteral("family declared twice: ") + QString::fromUtf8(family), 0);
            families.insert(family);
        }
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QRegularExpressionMatch match = sample.match(QString::fromUtf8(line));
        if (match.hasMatch() && values.contains(match.captured(1)))
            values.insert(QStringLiteral("sample given twice: ") + match.captured(1), 0);
        else if (match.hasMatch())
            values.insert(match.captured(1), match.captured(2).toDouble());
        else
            values.insert(QStringLiteral("unparsed: ") + QString::fromUtf8(line), 0);
    }
    return values;
}

// A raw WebSocket peer's view of what it was sent: the head counts of the text
// messages, in order, and the payload of the binary ones.
struct Heard
{
    QList<int> counts;
    QByteArray binary;
    bool other = false;

    void take(RawPeer &peer)
    {
        for (const ServerFrame &frame : takeFrames(peer.received)) {
            if (frame.opcode == 0x1)
                counts.append(QJsonDocument::fromJson(frame.payload).object().value(QStringLiteral("participants")).toInt(-1));
            else if (frame.opcode == 0x2 || frame.opcode == 0x0)
                binary += frame.payload;
            else
                other = true;
        }
    }
    // Reads until the last count told is members.
    bool waitFor(RawPeer &peer, int members)
    {
        return peer.readUntil([&](const QByteArray &) {
            take(peer);
            return !counts.isEmpty() && counts.back() == members;
        });
    }
};

QImage fetchPng(WebRoom &room, int *status)
{
    const QByteArray answer = httpGet(room.webPort(), "/room.png");
    *status = answer.mid(9, 3).toInt();
    return QImage::fromData(bodyOf(answer), "PNG").convertToFormat(QImage::Format_RGB32);
}

} // namespace

class TestWebFront : public QObject
{
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void noPictureWithoutHistory();
    void pictureIsTheWindowsPad();
    void recordsCrossBetweenKinds();
    void onlyTheRoomClears();
    void misbehavingBrowserIsClosedAlone_data();
    void misbehavingBrowserIsClosedAlone();
    void badFrameIsRefused_data();
    void badFrameIsRefused();
    void laggingBrowserIsCutOff();
    void headCountPace_data();
    void headCountPace();
    void browsersAreToldTheHeadCount();
    void metricsMove();
    void metricsCountTheReplayApart();
    void metricsAnswerOverTheLimit();
};

void TestWebFront::answers_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");

    const QByteArray get = "GET %1 HTTP/1.1\r\nHost: %HOST%\r\n\r\n";
    QTest::newRow("page") << QByteArray(get).replace("%1", "/") << 200;
    QTest::newRow("page with a query") << QByteArray(get).replace("%1", "/?room=1") << 200;
    QTest::newRow("metrics") << QByteArray(get).replace("%1", "/metrics") << 200;
    QTest::newRow("picture") << QByteArray(get).replace("%1", "/room.png") << 200;
    QTest::newRow("unknown path") << QByteArray(get).replace("%1", "/index.html") << 404;
    QTest::newRow("POST") << QByteArray("POST / HTTP/1.1\r\nHost: %HOST%\r\nContent-Length: 2\r\n\r\nhi") << 405;
    QTest::newRow("HEAD") << QByteArray("HEAD /metrics HTTP/1.1\r\nHost: %HOST%\r\n\r\n") << 405;
    QTest::newRow("not HTTP") << QByteArray("hello\r\n\r\n") << 400;
    QTest::newRow("header line without a colon") << QByteArray("GET / HTTP/1.1\r\nHost\r\n\r\n") << 400;

    // The head's limit counts every byte up to and including the empty line.
    const QByteArray head = "GET / HTTP/1.1\r\nHost: sketch.lan:8080\r\nX-Fill: ";
    const auto filled = [&](qsizetype total) { return head + QByteArray(total - head.size() - 4, 'a') + "\r\n\r\n"; };
    QTest::newRow("head of exactly 8 KiB") << filled(8 * 1024) << 200;
    QTest::newRow("head one byte over 8 KiB") << filled(8 * 1024 + 1) << 431;
    QTest::newRow("head that never ends") << head + QByteArray(64 * 1024, 'a') << 431;

    QTest::newRow("upgrade from a program") << upgradeRequest(QByteArray()) << 101;
    QTest::newRow("upgrade from the relay's page") << upgradeRequest("http://%HOST%") << 101;
    QTest::newRow("upgrade from the allowed origin") << upgradeRequest(kAllowedOrigin) << 101;
    QTest::newRow("upgrade from another site") << upgradeRequest("http://evil.example") << 403;
    QTest::newRow("upgrade from another port") << upgradeRequest("http://127.0.0.1:1") << 403;
    QTest::newRow("upgrade from a null origin") << upgradeRequest("null") << 403;
    QTest::newRow("WebSocket path without upgrade") << QByteArray(get).replace("%1", "/ws") << 426;

    // Only a name the relay is reached by: a page whose name was made to point at the
    // relay sends its own name, and must not draw in the room nor read it.
    const QByteArray upgrade = upgradeRequest("%ORIGIN%");
    const auto upgradeAs = [&](const QByteArray &host, const QByteArray &origin) {
        return QByteArray(upgrade).replace("%HOST%", host).replace("%ORIGIN%", origin);
    };
    QTest::newRow("upgrade from a rebound name")
        << upgradeAs("evil.example:%PORT%", "http://evil.example:%PORT%") << 421;
    QTest::newRow("upgrade from a rebound name on port 80") << upgradeAs("evil.example", "http://evil.example") << 421;
    QTest::newRow("picture by a rebound name")
        << QByteArray("GET /room.png HTTP/1.1\r\nHost: evil.example:%PORT%\r\n\r\n") << 421;
    QTest::newRow("page without a Host") << QByteArray("GET / HTTP/1.1\r\n\r\n") << 400;
    QTest::newRow("page by localhost") << QByteArray("GET / HTTP/1.1\r\nHost: localhost:%PORT%\r\n\r\n") << 200;
    QTest::newRow("page by the allowed origin's host")
        << QByteArray("GET / HTTP/1.1\r\nHost: sketch.lan:8080\r\n\r\n") << 200;
    QTest::newRow("upgrade from the page at localhost")
        << upgradeAs("localhost:%PORT%", "http://localhost:%PORT%") << 101;
    QTest::newRow("upgrade from localhost's page to the address")
        << upgradeAs("%HOST%", "http://localhost:%PORT%") << 101;
    QTest::newRow("upgrade from the address with another Host") << upgradeAs("%HOST%", "http://localhost:1") << 403;
    QTest::newRow("upgrade through the allowed origin's host") << upgradeAs("sketch.lan:8080", kAllowedOrigin) << 101;
    QTest::newRow("upgrade without a key")
        << QByteArray(upgradeRequest(QByteArray())).replace("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "") << 400;
    QTest::newRow("upgrade with a short key")
        << QByteArray(upgradeRequest(QByteArray())).replace("dGhlIHNhbXBsZSBub25jZQ==", "c2hvcnQ=") << 400;
    QTest::newRow("upgrade of another version")
        << QByteArray(upgradeRequest(QByteArray())).replace("Version: 13", "Version: 8") << 426;
    QTest::newRow("upgrade without Connection: Upgrade")
        << QByteArray(upgradeRequest(QByteArray())).replace("Connection: Upgrade", "Connection: keep-alive") << 400;
    // Two readers of one head must not disagree on its headers.
    QTest::newRow("space before a colon") << QByteArray("GET / HTTP/1.1\r\nHost: %HOST%\r\nUpgrade : x\r\n\r\n") << 400;
    QTest::newRow("tab before a colon") << QByteArray("GET / HTTP/1.1\r\nHost\t: %HOST%\r\n\r\n") << 400;
    QTest::newRow("upgrade with a space before a colon")
        << QByteArray(upgradeRequest(QByteArray())).replace("Upgrade: websocket", "Upgrade : websocket") << 400;
    QTest::newRow("folded header line")
        << QByteArray("GET / HTTP/1.1\r\nHost: %HOST%\r\nX-A: 1\r\n continued: 2\r\n\r\n") << 400;
    QTest::newRow("two Hosts") << QByteArray("GET / HTTP/1.1\r\nHost: %HOST%\r\nHost: evil.example\r\n\r\n") << 400;
    QTest::newRow("two Hosts, the same") << QByteArray("GET / HTTP/1.1\r\nHost: %HOST%\r\nhost: %HOST%\r\n\r\n")
                                         << 400;
    QTest::newRow("NUL in a value")
        << QByteArray("GET / HTTP/1.1\r\nHost: %HOST%\r\nX-A: a@b\r\n\r\n").replace('@', QByteArray(1, '\0')) << 400;
    QTest::newRow("NUL in the Host") << QByteArray("GET / HTTP/1.1\r\nHost: %HOST%@\r\n\r\n").replace('@', QByteArray(1, '\0'))
                                     << 400;
    QTest::newRow("escape in a value") << QByteArray("GET / HTTP/1.1\r\nHost: %HOST%\r\nX-A: a\x1b[0m\r\n\r\n") << 400;
    QTest::newRow("DEL in a value") << QByteArray("GET / HTTP/1.1\r\nHost: %HOST%\r\nX-A: a\x7f\r\n\r\n") << 400;
    QTest::newRow("bare CR in a value") << QByteArray("GET / HTTP/1.1\r\nHost: %HOST%\r\nX-A: a\rb\r\n\r\n") << 400;
    QTest::newRow("tab in a value") << QByteArray("GET / HTTP/1.1\r\nHost: %HOST%\r\nX-A: a\tb\r\n\r\n") << 200;
    QTest::newRow("UTF-8 in a value") << QByteArray("GET / HTTP/1.1\r\nHost: %HOST%\r\nX-A: \xc3\xa9\r\n\r\n") << 200;
    QTest::newRow("two WebSocket keys")
        << QByteArray(upgradeRequest(QByteArray())).replace("Sec-WebSocket-Version", "Sec-WebSocket-Key: c2hvcnRzaG9ydHNob3J0cw==\r\nSec-WebSocket-Version")
        << 400;
    QTest::newRow("Upgrade as a list")
        << QByteArray(upgradeRequest(QByteArray())).replace("Upgrade: websocket", "Upgrade: websocket, h2c") << 101;
    QTest::newRow("Upgrade as a list, websocket last")
        << QByteArray(upgradeRequest(QByteArray())).replace("Upgrade: websocket", "Upgrade: h2c,WebSocket") << 101;
    QTest::newRow("Upgrade in two lines")
        << QByteArray(upgradeRequest(QByteArray())).replace("Upgrade: websocket", "Upgrade: h2c\r\nUpgrade: websocket")
        << 101;
    QTest::newRow("Upgrade list without websocket")
        << QByteArray(upgradeRequest(QByteArray())).replace("Upgrade: websocket", "Upgrade: h2c, websocketx") << 426;
    QTest::newRow("an empty line before the request line") << QByteArray("\r\nGET / HTTP/1.1\r\nHost: %HOST%\r\n\r\n")
                                                           << 200;
    QTest::newRow("two empty lines before the request line")
        << QByteArray("\r\n\r\nGET / HTTP/1.1\r\nHost: %HOST%\r\n\r\n") << 400;
    // Answered at once, not at the head's deadline.
    QTest::newRow("bare LF line ends") << QByteArray("GET / HTTP/1.1\nHost: %HOST%\n\n") << 200;
    QTest::newRow("bare LF after an empty line") << QByteArray("\nGET /metrics HTTP/1.1\nHost: %HOST%\n\n") << 200;
    QTest::newRow("bare LF upgrade") << QByteArray(upgradeRequest(QByteArray())).replace("\r\n", "\n") << 101;
    QTest::newRow("bare LF, Host missing") << QByteArray("GET / HTTP/1.1\nX-A: 1\n\n") << 400;

    // The machine's own names, as a browser on it sends them.
    QTest::newRow("page by the host name") << QByteArray("GET / HTTP/1.1\r\nHost: %NAME%:%PORT%\r\n\r\n") << 200;
    QTest::newRow("page by 0.0.0.0") << QByteArray("GET / HTTP/1.1\r\nHost: 0.0.0.0:%PORT%\r\n\r\n") << 200;
    QTest::newRow("page by 0.0.0.0 on another port") << QByteArray("GET / HTTP/1.1\r\nHost: 0.0.0.0:1\r\n\r\n") << 421;
    QTest::newRow("upgrade from the page at the host name")
        << upgradeAs("%NAME%:%PORT%", "http://%NAME%:%PORT%") << 101;
    QTest::newRow("upgrade from the page at 0.0.0.0") << upgradeAs("0.0.0.0:%PORT%", "http://0.0.0.0:%PORT%") << 101;
    QTest::newRow("upgrade from a page named after the host")
        << upgradeAs("%NAME%.evil.example:%PORT%", "http://%NAME%.evil.example:%PORT%") << 421;
}

void TestWebFront::answers()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    WebRoom room;
    room.web->setAllowedOrigin(kAllowedOrigin);
    // The Host header a browser would send.
    const QByteArray port = QByteArray::number(room.webPort());
    const QByteArray host = "127.0.0.1:" + port;
    const QByteArray name = QHostInfo::localHostName().toLatin1();
    QVERIFY(!name.isEmpty());
    QCOMPARE(statusOf(room.webPort(),
                      QByteArray(request).replace("%HOST%", host).replace("%PORT%", port).replace("%NAME%", name)),
             status);
}

void TestWebFront::noPictureWithoutHistory()
{
    WebRoom room;
    room.web->replayRecords = nullptr;
    int status = 0;
    fetchPng(room, &status);
    QCOMPARE(status, 404);
}

void TestWebFront::pictureIsTheWindowsPad()
{
    WebRoom room;
    // Dots inside, across every edge and corner, and far outside in both directions.
    const QList<QPoint> dots = {{10, 10},  {0, 0},     {320, 208}, {-4, 100}, {324, 50},
                                {160, -4}, {160, 212}, {-6, -6},   {100, 150}, {std::numeric_limits<qint32>::min(), 5},
                                {5, std::numeric_limits<qint32>::max()}};
    TcpPeer peer(room.tcpPort());
    QVERIFY(peer.waitConnected());
    peer.socket.write(records(dots));
    QVERIFY(room.recorded(dots.size()));

    SketchPad pad;
    pad.resize(kPadSize);
    for (const QPoint &dot : dots)
        pad.drawDot(dot.x(), dot.y());
    int status = 0;
    const QImage picture = fetchPng(room, &status);
    QCOMPARE(status, 200);
    QCOMPARE(picture, pad.image());
}

void TestWebFront::recordsCrossBetweenKinds()
{
    WebRoom room;
    WebClient browser(room.webPort());
    QVERIFY(browser.waitConnected());
    TcpPeer peer(room.tcpPort());
    QVERIFY(peer.waitConnected());

    // Messages cut records anywhere, as the bytes of a TCP stream may be cut.
    const QByteArray fromBrowser = records({{1, 2}, {-3, 4}, {5, 600}, {7, 8}});
    for (const auto &[from, size] : {std::pair{0, 3}, {3, 13}, {16, 8}, {24, 1}, {25, 7}}) {
        browser.socket().sendBinaryMessage(fromBrowser.mid(from, size));
        QTest::qWait(20);
    }
    QVERIFY(room.recorded(4));
    const QByteArray fromPeer = records({{100, 101}, {102, 103}});
    peer.socket.write(fromPeer);
    QVERIFY(room.recorded(6));

    const QByteArray everything = fromBrowser + fromPeer;
    QCOMPARE(room.recorder->received, everything);
    QVERIFY(QTest::qWaitFor([&] { return browser.received.size() >= everything.size(); }, kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return peer.received.size() >= everything.size(); }, kWaitMs));
    QCOMPARE(browser.received, everything);
    QCOMPARE(peer.received, everything);
}

// A browser or a TCP peer that sends the clear record clears nothing: the record is
// dropped and counted, the rest of what it sent passes. The room's own clear reaches
// both, in order, and leaves /room.png blank.
void TestWebFront::onlyTheRoomClears()
{
    WebRoom room(WebRoom::Memory::Room);
    WebClient browser(room.webPort());
    QVERIFY(browser.waitConnected());
    TcpPeer peer(room.tcpPort());
    QVERIFY(peer.waitConnected());
    const QPoint clear(kClearPoint.X, kClearPoint.Y);

    browser.socket().sendBinaryMessage(records({{10, 10}, clear, {20, 20}}));
    QVERIFY(room.recorded(2));
    peer.socket.write(records({clear, {30, 30}}));
    QVERIFY(room.recorded(3));
    const QByteArray drawn = records({{10, 10}, {20, 20}, {30, 30}});
    QCOMPARE(room.recorder->received, drawn);
    QMap<QString, double> counted = metrics(room);
    QCOMPARE(counted.value(QStringLiteral("sketchpad_dropped_records_total{reason=\"forged_clear\"}")), 2.0);
    int status = 0;
    QCOMPARE(fetchPng(room, &status), paintRoom(drawn));

    room.relay.room().clear();
    const QByteArray everything = drawn + records({clear});
    QVERIFY(room.recorded(4));
    QVERIFY(QTest::qWaitFor([&] { return browser.received == everything && peer.received == everything; }, kWaitMs));
    QImage blank(kPadSize, QImage::Format_RGB32);
    blank.fill(Qt::white);
    QCOMPARE(fetchPng(room, &status), blank);
    QCOMPARE(status, 200);
}

void TestWebFront::misbehavingBrowserIsClosedAlone_data()
{
    QTest::addColumn<bool>("text");
    QTest::addColumn<QByteArray>("binary");
    QTest::addColumn<int>("closeCode");
    QTest::addColumn<QString>("cutOff");

    QTest::newRow("text message") << true << QByteArray() << 1003 << "text_message";
    QTest::newRow("frame over 1 MiB") << false << QByteArray(1024 * 1024 + 8, '\0') << 1009 << "message_too_big";
}

void TestWebFront::misbehavingBrowserIsClosedAlone()
{
    QFETCH(bool, text);
    QFETCH(QByteArray, binary);
    QFETCH(int, closeCode);
    QFETCH(QString, cutOff);
    WebRoom room;
    WebClient culprit(room.webPort());
    WebClient bystander(room.webPort());
    QVERIFY(culprit.waitConnected());
    QVERIFY(bystander.waitConnected());
    // Data is passed on as it arrives, so a message cut into frames reaches the room up
    // to the frame that breaks the limit; one frame is refused from its header.
    culprit.socket().setOutgoingFrameSize(2 * 1024 * 1024);

    const QByteArray before = records({{1, 1}});
    culprit.socket().sendBinaryMessage(before);
    QVERIFY(room.recorded(1));
    if (text)
        culprit.socket().sendTextMessage(QStringLiteral("12345678"));
    else
        culprit.socket().sendBinaryMessage(binary);
    QVERIFY(QTest::qWaitFor([&] { return culprit.closed; }, kWaitMs));
    QCOMPARE(int(culprit.socket().closeCode()), closeCode);

    // Nothing of what it sent after its first record reached the room; the others go on.
    const QByteArray after = records({{2, 2}});
    bystander.socket().sendBinaryMessage(after);
    QVERIFY(room.recorded(2));
    QCOMPARE(room.recorder->received, before + after);
    QVERIFY(QTest::qWaitFor([&] { return bystander.received == before + after; }, kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return room.web->webParticipants() == 1; }, kWaitMs));
    QCOMPARE(metrics(room).value(QStringLiteral("sketchpad_cutoffs_total{reason=\"%1\"}").arg(cutOff)), 1.0);
}

void TestWebFront::badFrameIsRefused_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("closeCode");
    QTest::addColumn<QString>("cutOff");

    const QByteArray record = records({{9, 9}});
    QTest::newRow("unmasked binary frame") << clientFrame(0x82, record, false) << 1002 << "protocol_error";
    QTest::newRow("reserved bit") << clientFrame(0xC2, record) << 1002 << "protocol_error";
    QTest::newRow("unknown opcode") << clientFrame(0x83, record) << 1002 << "protocol_error";
    QTest::newRow("unknown control opcode") << clientFrame(0x8B, QByteArray()) << 1002 << "protocol_error";
    QTest::newRow("fragmented ping") << clientFrame(0x09, "x") << 1002 << "protocol_error";
    QTest::newRow("ping over 125 bytes") << clientFrame(0x89, QByteArray(126, 'p')) << 1002 << "protocol_error";
    QTest::newRow("continuation without a start") << clientFrame(0x80, record) << 1002 << "protocol_error";
    QTest::newRow("binary inside a fragmented message")
        << clientFrame(0x02, record.left(3)) + clientFrame(0x82, record) << 1002 << "protocol_error";
    QTest::newRow("close of one byte") << clientFrame(0x88, "x") << 1002 << "protocol_error";
    // Close codes: those that may be sent are answered in order and count nowhere.
    const auto closeWith = [](quint16 code, const QByteArray &reason) {
        const quint16 big = qToBigEndian(code);
        return clientFrame(0x88, QByteArray(reinterpret_cast<const char *>(&big), 2) + reason);
    };
    QTest::newRow("close without a code") << clientFrame(0x88, QByteArray()) << 1000 << QString();
    for (const quint16 code : {1000, 1001, 1003, 1007, 1011, 1012, 1014, 3000, 4999})
        QTest::addRow("close %d", int(code)) << closeWith(code, "bye") << 1000 << QString();
    for (const quint16 code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535})
        QTest::addRow("close %d", int(code)) << closeWith(code, QByteArray()) << 1002 << "protocol_error";
    QTest::newRow("close with a reason in UTF-8") << closeWith(1000, "gr\xC3\xBC\xC3\x9F \xF0\x9F\x96\x8C") << 1000
                                                  << QString();
    QTest::newRow("close with a stray continuation byte") << closeWith(1000, "a\x80") << 1007 << "protocol_error";
    QTest::newRow("close with a cut sequence") << closeWith(1000, "a\xC3") << 1007 << "protocol_error";
    QTest::newRow("close with an overlong form") << closeWith(1000, "\xC0\xAF") << 1007 << "protocol_error";
    QTest::newRow("close with a surrogate") << closeWith(1000, "\xED\xA0\x80") << 1007 << "protocol_error";
    QTest::newRow("close past U+10FFFF") << closeWith(1000, "\xF4\x90\x80\x80") << 1007 << "protocol_error";
    QTest::newRow("text frame") << clientFrame(0x81, "12345678") << 1003 << "text_message";
    QTest::newRow("unmasked text frame") << clientFrame(0x81, "12345678", false) << 1002 << "protocol_error";
}

void TestWebFront::badFrameIsRefused()
{
    QFETCH(QByteArray, frame);
    QFETCH(int, closeCode);
    QFETCH(QString, cutOff);
    WebRoom room;
    RawPeer culprit(room.webPort());
    QVERIFY(culprit.upgrade(room.webPort()));
    const QByteArray before = records({{1, 1}});
    QVERIFY(culprit.send(clientFrame(0x82, before)));
    QVERIFY(room.recorded(1));

    QVERIFY(culprit.send(frame));
    QList<ServerFrame> frames;
    QVERIFY(culprit.readUntil([&](const QByteArray &) {
        QByteArray bytes = culprit.received;
        frames = takeFrames(bytes);
        return !frames.isEmpty() && frames.back().opcode == 0x8;
    }));
    QVERIFY(frames.back().payload.size() >= 2);
    QCOMPARE(int(qFromBigEndian<quint16>(frames.back().payload.constData())), closeCode);
    culprit.close();
    QVERIFY(QTest::qWaitFor([&] { return room.web->webParticipants() == 0; }, kWaitMs));
    QCOMPARE(room.recorder->received, before);
    if (cutOff.isEmpty())
        QCOMPARE(metrics(room).value(QStringLiteral("sketchpad_cutoffs_total{reason=\"protocol_error\"}")), 0.0);
    else
        QCOMPARE(metrics(room).value(QStringLiteral("sketchpad_cutoffs_total{reason=\"%1\"}").arg(cutOff)), 1.0);
}

void TestWebFront::headCountPace_data()
{
    // Events at milliseconds: "change T D", a change at T told at D; "told T".
    QTest::addColumn<QStringList>("events");
    QTest::newRow("first change told at once") << QStringList{"change 0 0"};
    QTest::newRow("changes within the interval wait for its end")
        << QStringList{"change 0 0", "told 0", "change 10 1000", "change 999 1000", "told 1000", "change 1001 2000"};
    QTest::newRow("a change after a quiet interval is told at once")
        << QStringList{"change 0 0", "told 0", "change 1000 1000", "told 1000", "change 5000 5000"};
    QTest::newRow("a late telling moves the next") << QStringList{"change 0 0", "told 300", "change 400 1300"};
}

void TestWebFront::headCountPace()
{
    QFETCH(QStringList, events);
    const HeadCount::Clock::time_point start{};
    HeadCount::Pace pace;
    for (const QString &event : events) {
        const QStringList words = event.split(QLatin1Char(' '));
        const auto at = start + std::chrono::milliseconds(words[1].toInt());
        if (words[0] == QLatin1String("told")) {
            pace.told(at);
            continue;
        }
        const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(pace.due(at) - start).count();
        QVERIFY2(due == words[2].toInt(), qPrintable(event + QStringLiteral(": ") + QString::number(due)));
    }
}

// Every browser is told how many are in the room, windows included, as it joins and as
// that changes: in text messages that leave the binary record stream as it is, and that
// a crowd joining at once turns into one or two.
void TestWebFront::browsersAreToldTheHeadCount()
{
    WebRoom room;
    // The recorder is a member too.
    RawPeer first(room.webPort());
    QVERIFY(first.upgrade(room.webPort()));
    Heard heardByFirst;
    QVERIFY(heardByFirst.waitFor(first, 2));
    QCOMPARE(heardByFirst.counts, QList<int>{2});

    TcpPeer window(room.tcpPort());
    QVERIFY(window.waitConnected());
    QVERIFY(heardByFirst.waitFor(first, 3));
    RawPeer second(room.webPort());
    QVERIFY(second.upgrade(room.webPort()));
    Heard heardBySecond;
    QVERIFY(heardBySecond.waitFor(second, 4));
    QVERIFY(heardByFirst.waitFor(first, 4));

    const QByteArray drawn = records({{1, 2}, {3, 4}, {5, 6}});
    window.socket.write(drawn);
    QVERIFY(first.readUntil([&](const QByteArray &) {
        heardByFirst.take(first);
        return heardByFirst.binary.size() >= drawn.size();
    }));
    QCOMPARE(heardByFirst.binary, drawn);
    QVERIFY(room.recorded(3));
    QCOMPARE(room.recorder->received, drawn);
    // A window gets the records alone.
    QVERIFY(QTest::qWaitFor([&] { return window.received.size() >= drawn.size(); }, kWaitMs));
    QCOMPARE(window.received, drawn);

    second.close();
    QVERIFY(heardByFirst.waitFor(first, 3));

    // Ten windows join at once, then leave at once.
    constexpr int kCrowd = 10;
    heardByFirst.counts.clear();
    {
        std::vector<std::unique_ptr<TcpPeer>> crowd;
        for (int i = 0; i < kCrowd; ++i)
            crowd.push_back(std::make_unique<TcpPeer>(room.tcpPort()));
        QVERIFY(heardByFirst.waitFor(first, 3 + kCrowd));
        QVERIFY2(heardByFirst.counts.size() <= 2, qPrintable(QString::number(heardByFirst.counts.size())));
        heardByFirst.counts.clear();
    }
    QVERIFY(heardByFirst.waitFor(first, 3));
    QVERIFY2(heardByFirst.counts.size() <= 2, qPrintable(QString::number(heardByFirst.counts.size())));
    QVERIFY(!heardByFirst.other && !heardBySecond.other);
    QCOMPARE(heardByFirst.binary, drawn);
}

void TestWebFront::laggingBrowserIsCutOff()
{
    WebRoom room;
    // A browser that joins and never reads: a raw socket after a good handshake.
    QTcpSocket stalled;
    stalled.setReadBufferSize(1);
    stalled.connectToHost(QHostAddress::LocalHost, room.webPort());
    QVERIFY(stalled.waitForConnected(kWaitMs));
    stalled.write(upgradeRequest(QByteArray()).replace("%HOST%", "127.0.0.1:" + QByteArray::number(room.webPort())));
    QVERIFY(QTest::qWaitFor([&] { return room.web->webParticipants() == 1; }, kWaitMs));

    // Far more than the room lets anyone fall behind, from a TCP peer that reads.
    constexpr int kRecords = (16 << 20) / int(kRecordSize);
    QList<QPoint> flood;
    for (int i = 0; i < kRecords; ++i)
        flood.append(QPoint(i, -i));
    const QByteArray bytes = records(flood);
    TcpPeer sender(room.tcpPort());
    QVERIFY(sender.waitConnected());
    sender.socket.write(bytes);
    QVERIFY(QTest::qWaitFor([&] { return room.recorder->received.size() >= bytes.size(); }, 60000));
    QCOMPARE(room.recorder->received, bytes);
    QVERIFY(QTest::qWaitFor([&] { return room.web->webParticipants() == 0; }, kWaitMs));
    QCOMPARE(metrics(room).value(QStringLiteral("sketchpad_cutoffs_total{reason=\"behind\"}")), 1.0);
}

void TestWebFront::metricsMove()
{
    WebRoom room;
    const QMap<QString, double> empty = metrics(room);
    const QStringList expected = {
        QStringLiteral("sketchpad_participants{kind=\"tcp\"}"),
        QStringLiteral("sketchpad_participants{kind=\"web\"}"),
        QStringLiteral("sketchpad_records_in_total"),
        QStringLiteral("sketchpad_records_out_total"),
        QStringLiteral("sketchpad_bytes_in_total"),
        QStringLiteral("sketchpad_bytes_out_total"),
        QStringLiteral("sketchpad_records_replayed_total"),
        QStringLiteral("sketchpad_bytes_replayed_total"),
        QStringLiteral("sketchpad_cutoffs_total{reason=\"behind\"}"),
        QStringLiteral("sketchpad_cutoffs_total{reason=\"text_message\"}"),
        QStringLiteral("sketchpad_cutoffs_total{reason=\"message_too_big\"}"),
        QStringLiteral("sketchpad_cutoffs_total{reason=\"protocol_error\"}"),
        QStringLiteral("sketchpad_cutoffs_total{reason=\"no_pong\"}"),
        QStringLiteral("sketchpad_flow_control_pauses_total"),
        QStringLiteral("sketchpad_dropped_records_total{reason=\"forged_clear\"}"),
        QStringLiteral("sketchpad_web_connections{stage=\"reading_head\"}"),
        QStringLiteral("sketchpad_web_connections{stage=\"answered\"}"),
        QStringLiteral("sketchpad_web_admission_refusals_total{reason=\"per_address\"}"),
        QStringLiteral("sketchpad_web_admission_refusals_total{reason=\"total\"}"),
        QStringLiteral("sketchpad_web_operator_refusals_total"),
        QStringLiteral("sketchpad_web_accept_pauses_total"),
        QStringLiteral("sketchpad_dropped_records_total{reason=\"viewer\"}"),
        QStringLiteral("sketchpad_dropped_records_total{reason=\"denied_address\"}"),
        QStringLiteral("sketchpad_access_refusals_total{reason=\"bad_key\"}"),
        QStringLiteral("sketchpad_access_refusals_total{reason=\"not_moderator\"}"),
        QStringLiteral("sketchpad_access_refusals_total{reason=\"denied_address\",port=\"web\"}"),
    };
    QCOMPARE(empty.keys(), [&] { QStringList sorted = expected; sorted.sort(); return sorted; }());
    for (const QString &name : expected)
        QCOMPARE(empty.value(name), 0.0);

    WebClient browser(room.webPort());
    QVERIFY(browser.waitConnected());
    TcpPeer peer(room.tcpPort());
    QVERIFY(peer.waitConnected());
    browser.socket().sendBinaryMessage(records({{1, 1}, {2, 2}, {3, 3}}));
    QVERIFY(room.recorded(3));
    peer.socket.write(records({{4, 4}, {5, 5}}));
    QVERIFY(room.recorded(5));
    QVERIFY(QTest::qWaitFor([&] { return browser.received.size() == 40 && peer.received.size() == 40; }, kWaitMs));
    statusOf(room.webPort(), "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(room.webPort()) + "\r\n\r\n");

    const QMap<QString, double> after = metrics(room);
    QCOMPARE(after.value(QStringLiteral("sketchpad_participants{kind=\"tcp\"}")), 1.0);
    QCOMPARE(after.value(QStringLiteral("sketchpad_participants{kind=\"web\"}")), 1.0);
    QCOMPARE(after.value(QStringLiteral("sketchpad_records_in_total")), 5.0);
    QCOMPARE(after.value(QStringLiteral("sketchpad_bytes_in_total")), 40.0);
    // Three members took every record: the recorder, the peer and the browser.
    QCOMPARE(after.value(QStringLiteral("sketchpad_records_out_total")), 15.0);
    QCOMPARE(after.value(QStringLiteral("sketchpad_bytes_out_total")), 120.0);
    QCOMPARE(after.value(QStringLiteral("sketchpad_web_refusals_total{status=\"404\"}")), 1.0);
}

// The room's picture that members get as they join is counted apart from the records
// relayed live: each joiner's copy once, and never as live traffic.
void TestWebFront::metricsCountTheReplayApart()
{
    WebRoom room(WebRoom::Memory::Room);
    // 150 records, of which 15 draw again where an earlier one did: the picture redraws
    // with the 135 last ones.
    QList<QPoint> drawing;
    for (int i = 0; i < 135; ++i)
        drawing.append(QPoint(i * 2 % 300, i / 3));
    for (int i = 0; i < 15; ++i)
        drawing.append(drawing[i * 7]);
    TcpPeer artist(room.tcpPort());
    QVERIFY(artist.waitConnected());
    artist.socket.write(records(drawing));
    QVERIFY(room.recorded(drawing.size()));
    QVERIFY(QTest::qWaitFor([&] { return artist.received.size() == records(drawing).size(); }, kWaitMs));
    const QByteArray picture = room.memory.replay();
    QCOMPARE(picture.size(), 135 * qsizetype(kRecordSize));
    const QMap<QString, double> before = metrics(room);
    QCOMPARE(before.value(QStringLiteral("sketchpad_records_in_total")), 150.0);
    // The recorder and the artist joined an empty room.
    QCOMPARE(before.value(QStringLiteral("sketchpad_records_out_total")), 300.0);
    QCOMPARE(before.value(QStringLiteral("sketchpad_records_replayed_total")), 0.0);

    // Three join: two TCP peers and a browser.
    TcpPeer first(room.tcpPort());
    TcpPeer second(room.tcpPort());
    WebClient browser(room.webPort());
    QVERIFY(first.waitConnected() && second.waitConnected() && browser.waitConnected());
    QVERIFY(QTest::qWaitFor([&] {
        return first.received.size() == picture.size() && second.received.size() == picture.size()
            && browser.received.size() == picture.size();
    }, kWaitMs));
    QCOMPARE(first.received, picture);
    QCOMPARE(browser.received, picture);
    const QMap<QString, double> joined = metrics(room);
    QCOMPARE(joined.value(QStringLiteral("sketchpad_records_replayed_total")), 3 * 135.0);
    QCOMPARE(joined.value(QStringLiteral("sketchpad_bytes_replayed_total")), 3 * 135.0 * kRecordSize);
    QCOMPARE(joined.value(QStringLiteral("sketchpad_records_in_total")), 150.0);
    QCOMPARE(joined.value(QStringLiteral("sketchpad_records_out_total")), 300.0);
    QCOMPARE(joined.value(QStringLiteral("sketchpad_bytes_out_total")), 300.0 * kRecordSize);

    // A live record reaches all five members, and the replay stays as it was.
    browser.socket().sendBinaryMessage(records({{7, 7}}));
    QVERIFY(QTest::qWaitFor([&] { return first.received.size() == picture.size() + qsizetype(kRecordSize); }, kWaitMs));
    QVERIFY(room.recorded(drawing.size() + 1));
    const QMap<QString, double> live = metrics(room);
    QCOMPARE(live.value(QStringLiteral("sketchpad_records_out_total")), 305.0);
    QCOMPARE(live.value(QStringLiteral("sketchpad_records_replayed_total")), 3 * 135.0);
}

// At the participants' limit, the operator's routes keep a reserve of their own, and
// the participants' requests that come in over it are refused: each refusal counted
// once, by whom it was for.
void TestWebFront::metricsAnswerOverTheLimit()
{
    Admission admission(Admission::kUnlimited, 2);
    WebRoom room(WebRoom::Memory::Recorder, &admission);
    const quint16 port = room.webPort();
    const auto get = [&](const QByteArray &path) {
        return statusOf(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n");
    };
    WebClient first(port);
    WebClient second(port);
    QVERIFY(first.waitConnected() && second.waitConnected());
    QCOMPARE(admission.counters().open, 2);

    QCOMPARE(get("/metrics"), 200);
    QCOMPARE(get("/"), 503);
    QCOMPARE(get("/room.png"), 503);
    QCOMPARE(statusOf(port, QByteArray(upgradeRequest(QByteArray())).replace("%HOST%", "127.0.0.1:" + QByteArray::number(port))),
             503);
    // Refused by the router before the limit matters.
    QCOMPARE(get("/nowhere"), 404);

    // Connections that never send a head hold the whole reserve: the next is refused
    // before a word of it is read.
    QVERIFY(QTest::qWaitFor([&] { return room.web->findChildren<WebConnection *>().isEmpty(); }, kWaitMs));
    std::vector<std::unique_ptr<RawPeer>> idle;
    for (int i = 0; i < WebFront::kOperatorReserve; ++i)
        idle.push_back(std::make_unique<RawPeer>(port));
    QVERIFY(QTest::qWaitFor([&] {
        return room.web->findChildren<WebConnection *>().size() == WebFront::kOperatorReserve;
    }, kWaitMs));
    RawPeer late(port);
    QVERIFY(late.readUntil([](const QByteArray &) { return false; }) || late.ended);
    QVERIFY2(late.received.startsWith("HTTP/1.1 503 "), late.received.constData());
    idle.clear();
    QVERIFY(QTest::qWaitFor([&] { return room.web->findChildren<WebConnection *>().isEmpty(); }, kWaitMs));

    const QMap<QString, double> figures = metrics(room);
    QCOMPARE(figures.value(QStringLiteral("sketchpad_participants{kind=\"web\"}")), 2.0);
    QCOMPARE(figures.value(QStringLiteral("sketchpad_web_admission_refusals_total{reason=\"total\"}")), 3.0);
    QCOMPARE(figures.value(QStringLiteral("sketchpad_web_admission_refusals_total{reason=\"per_address\"}")), 0.0);
    QCOMPARE(figures.value(QStringLiteral("sketchpad_web_operator_refusals_total")), 1.0);
    QCOMPARE(figures.value(QStringLiteral("sketchpad_web_refusals_total{status=\"503\"}")), 3.0);

    // A participant's place given back is a participant's again.
    second.socket().abort();
    QVERIFY(QTest::qWaitFor([&] { return admission.counters().open == 1; }, kWaitMs));
    QCOMPARE(get("/"), 200);
}

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    TestWebFront test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_webfront.moc"
