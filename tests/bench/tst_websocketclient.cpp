// The benchmark driver's WebSocket client: what a relay sends after the upgrade comes
// out as the binary messages' payload and the pings to answer, however the bytes are cut
// into reads, and everything a server must not send ends the stream with its reason.

#include "bench/websocketclient.h"

#include <QtTest>

#include <string>

namespace {

const std::string kAccepted = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kZGzhZRbK+xOo=\r\n\r\n";

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (const int value : values)
        out += char(value);
    return out;
}

struct Seen
{
    std::string payload;
    std::string pings;
    bool open = false;
    std::string failure;
};

Seen readInPieces(const std::string &stream, std::size_t piece)
{
    bench::WebSocketClient client;
    Seen seen;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const bool going = client.take(
            stream.data() + at, std::min(piece, stream.size() - at),
            [&](const char *data, std::size_t size) { seen.payload.append(data, size); },
            [&](const char *data, std::size_t size) { seen.pings.append(data, size) += '|'; });
        if (!going)
            break;
    }
    seen.open = client.open();
    seen.failure = client.failure();
    return seen;
}

} // namespace

class TestWebSocketClient : public QObject
{
    Q_OBJECT

private slots:
    void readsWhatARelaySends_data()
    {
        QTest::addColumn<std::string>("stream");
        QTest::addColumn<std::string>("payload");
        QTest::addColumn<std::string>("pings");
        QTest::addColumn<bool>("open");
        QTest::addColumn<std::string>("failure"); // a part of the reason; empty: none

        const std::string record = "ABCDEFGH";
        const std::string many(256, 'r');
        QTest::newRow("a record") << kAccepted + bytes({0x82, 8}) + record << record << std::string() << true
                                  << std::string();
        QTest::newRow("a 16-bit length") << kAccepted + bytes({0x82, 126, 1, 0}) + many << many << std::string()
                                         << true << std::string();
        QTest::newRow("a 64-bit length") << kAccepted + bytes({0x82, 127, 0, 0, 0, 0, 0, 0, 0, 8}) + record << record
                                         << std::string() << true << std::string();
        QTest::newRow("fragments with a ping between")
            << kAccepted + bytes({0x02, 4}) + "abcd" + bytes({0x89, 3}) + "png" + bytes({0x80, 4}) + "efgh"
            << std::string("abcdefgh") << std::string("png|") << true << std::string();
        QTest::newRow("an empty ping") << kAccepted + bytes({0x89, 0}) + bytes({0x82, 8}) + record << record
                                       << std::string("|") << true << std::string();
        // The relay waits for the answer: a ping is handed on as soon as it is whole,
        // not when the next bytes come.
        QTest::newRow("an empty ping, last") << kAccepted + bytes({0x89, 0}) << std::string() << std::string("|")
                                             << true << std::string();
        QTest::newRow("a pong is no payload") << kAccepted + bytes({0x8A, 2}) + "hi" << std::string() << std::string()
                                              << true << std::string();
        QTest::newRow("half a head") << kAccepted.substr(0, 20) << std::string() << std::string() << false
                                               << std::string();

        QTest::newRow("the upgrade refused")
            << std::string("HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n\r\n") << std::string()
            << std::string() << false << std::string("refused the upgrade: HTTP/1.1 426");
        QTest::newRow("a head without end") << "HTTP/1.1 101 " + std::string(5000, 'x') << std::string()
                                            << std::string() << false << std::string("no end within 4096 bytes");
        QTest::newRow("a masked frame") << kAccepted + bytes({0x82, 0x88, 0, 0, 0, 0}) + record << std::string()
                                        << std::string() << true << std::string("masked");
        QTest::newRow("a text message is skipped")
            << kAccepted + bytes({0x81, 2}) + "hi" + bytes({0x82, 8}) + record + bytes({0x81, 0}) + bytes({0x89, 1}) + "p"
            << record << std::string("p|") << true << std::string();
        QTest::newRow("a fragmented text message") << kAccepted + bytes({0x01, 2}) + "hi" << std::string()
                                                   << std::string() << true << std::string("fragmented text");
        QTest::newRow("a reserved bit") << kAccepted + bytes({0xC2, 0}) << std::string() << std::string() << true
                                        << std::string("reserved bit");
        QTest::newRow("an unknown opcode") << kAccepted + bytes({0x83, 0}) << std::string() << std::string() << true
                                           << std::string("unknown opcode 3");
        QTest::newRow("a long ping") << kAccepted + bytes({0x89, 126, 0, 126}) + std::string(126, 'p')
                                     << std::string() << std::string() << true << std::string("longer than 125");
        QTest::newRow("a fragmented ping") << kAccepted + bytes({0x09, 1}) + "p" << std::string() << std::string()
                                           << true << std::string("fragmented");
        QTest::newRow("a close, after data") << kAccepted + bytes({0x82, 8}) + record + bytes({0x88, 2, 3, 0xE8})
                                             << record << std::string() << true << std::string("closed");
    }

    void readsWhatARelaySends()
    {
        QFETCH(std::string, stream);
        QFETCH(std::string, payload);
        QFETCH(std::string, pings);
        QFETCH(bool, open);
        QFETCH(std::string, failure);
        for (const std::size_t piece : {stream.size(), std::size_t(1), std::size_t(3), std::size_t(64)}) {
            const Seen seen = readInPieces(stream, piece);
            const QByteArray cut = "in pieces of " + QByteArray::number(qulonglong(piece));
            QVERIFY2(seen.payload == payload, cut);
            QVERIFY2(seen.pings == pings, cut);
            QVERIFY2(seen.open == open, cut);
            if (failure.empty())
                QVERIFY2(seen.failure.empty(), (cut + ": " + seen.failure.c_str()).constData());
            else
                QVERIFY2(seen.failure.find(failure) != std::string::npos, (cut + ": " + seen.failure.c_str()).constData());
        }
    }

    // What a drawer sends: a masked binary frame (a zero key leaves the record as it is),
    // and a pong carrying the ping's payload.
    void framesWhatADrawerSends()
    {
        char frame[bench::WebSocketClient::kRecordFrameSize];
        bench::WebSocketClient::recordFrame(frame, "ABCDEFGH");
        QCOMPARE(std::string(frame, sizeof frame), bytes({0x82, 0x88, 0, 0, 0, 0}) + "ABCDEFGH");
        char pong[6 + bench::WebSocketClient::kMaxControl];
        const std::size_t size = bench::WebSocketClient::pongFrame(pong, "png", 3);
        QCOMPARE(std::string(pong, size), bytes({0x8A, 0x83, 0, 0, 0, 0}) + "png");
    }

    void asksForTheUpgrade()
    {
        const std::string request = bench::WebSocketClient::request("127.0.0.1", 8080);
        QVERIFY(request.rfind("GET /ws HTTP/1.1\r\n", 0) == 0);
        QVERIFY(request.find("\r\nHost: 127.0.0.1:8080\r\n") != std::string::npos);
        QVERIFY(request.find("\r\nSec-WebSocket-Version: 13\r\n") != std::string::npos);
        QVERIFY(request.size() >= 4 && request.compare(request.size() - 4, 4, "\r\n\r\n") == 0);
        const std::string room = bench::WebSocketClient::request("127.0.0.1", 8080, "/r/attic/ws");
        QVERIFY(room.rfind("GET /r/attic/ws HTTP/1.1\r\n", 0) == 0);
    }
};

QTEST_APPLESS_MAIN(TestWebSocketClient)
#include "tst_websocketclient.moc"
