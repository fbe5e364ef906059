// Fuzz target: what a browser's side sends to the web port. The first byte chooses:
// - even: the rest is an HTTP request head. Parsing must stay within the head's limit,
//   a complete head must parse the same from its own bytes alone, and no value read
//   from it may hold a control character; its path then goes through a router with
//   the web port's routes and a room's, and its Host and Origin through the host policy
//   (of a machine with a made-up name and addresses), which must allow only names made
//   of a host's characters, and its query through the rooms' keys, which must give a
//   role only for a role's exact key;
// - odd: the rest is a client's WebSocket stream. It is read once whole and once fed
//   in pieces of a size taken from the second byte, with data taken at most so many
//   bytes at a time (the third byte), as the relay reads it when the room holds it
//   back. Both readings must see the same events, the same data in the same order,
//   and end the same way; no event may take more bytes than it was given. As in a
//   browser's participant, what waits to be parsed is held in a ByteQueue, and the data
//   goes through a RecordFramer, which must hand on exactly its whole records.

#include "fuzz/check.h"
#include "net/bytequeue.h"
#include "net/recordframer.h"
#include "web/accesskeys.h"
#include "web/hostpolicy.h"
#include "web/httprequest.h"
#include "net/roomname.h"
#include "web/router.h"
#include "web/websocketframes.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kMaxStream = std::size_t(256) << 10;
constexpr quint64 kMaxMessage = 4096;

using Transcript = std::vector<std::pair<int, std::string>>;

Transcript read(const char *data, std::size_t size, std::size_t piece, qsizetype maxData)
{
    WebSocketReader reader(kMaxMessage);
    Transcript transcript;
    ByteQueue buffer;
    std::size_t fed = 0;
    std::string allData;
    RecordFramer framer;
    std::string records;
    for (;;) {
        qsizetype used = 0;
        const qsizetype given = qsizetype(buffer.size());
        const WebSocketReader::Event event = reader.next(buffer.data(), given, &used, maxData);
        FUZZ_CHECK(used >= 0 && used <= given, "an event took more than it was given");
        buffer.consume(std::size_t(used));
        if (event == WebSocketReader::Event::NeedMore) {
            if (fed == size)
                break;
            const std::size_t more = std::min(piece, size - fed);
            buffer.appendInPlace(more, [&](char *into, std::size_t room) {
                std::memcpy(into, data + fed, room);
                return room;
            });
            fed += more;
            continue;
        }
        const QByteArray &payload = reader.payload();
        if (event == WebSocketReader::Event::Data) {
            FUZZ_CHECK(!payload.isEmpty() && payload.size() <= maxData, "data outside its bounds");
            allData.append(payload.constData(), std::size_t(payload.size()));
            framer.take(payload.constData(), std::size_t(payload.size()), [&](const char *whole, std::size_t length) {
                FUZZ_CHECK(length > 0 && length % kRecordSize == 0, "handed on something other than whole records");
                records.append(whole, length);
            });
            FUZZ_CHECK(records.size() == allData.size() - allData.size() % kRecordSize
                           && records.compare(0, records.size(), allData, 0, records.size()) == 0
                           && framer.pending() == allData.size() % kRecordSize,
                       "the data's whole records were not handed on as they came");
            if (!transcript.empty() && transcript.back().first == int(event)) {
                transcript.back().second.append(payload.constData(), std::size_t(payload.size()));
                continue;
            }
        } else {
            FUZZ_CHECK(payload.size() <= WebSocketReader::kMaxControl, "a control payload over its limit");
        }
        std::string text(payload.constData(), std::size_t(payload.size()));
        if (event == WebSocketReader::Event::Failed)
            text = std::to_string(reader.failure());
        transcript.emplace_back(int(event), text);
        if (event == WebSocketReader::Event::Close || event == WebSocketReader::Event::Failed) {
            FUZZ_CHECK(reader.finished(), "an end that is not final");
            break;
        }
    }
    return transcript;
}

void route(const HttpRequest &request);

void readHead(const char *data, std::size_t size)
{
    const QByteArray bytes(data, qsizetype(size));
    HttpRequest request;
    if (request.parse(bytes) != HttpRequest::Parse::Complete)
        return;
    FUZZ_CHECK(request.headSize() <= bytes.size() && request.headSize() <= HttpRequest::kMaxHead,
               "a head larger than what was read");
    HttpRequest alone;
    FUZZ_CHECK(alone.parse(bytes.left(request.headSize())) == HttpRequest::Parse::Complete,
               "a head that needs what follows it");
    FUZZ_CHECK(alone.method() == request.method() && alone.path() == request.path()
                   && alone.header("Host") == request.header("Host")
                   && alone.listHas("Upgrade", "websocket") == request.listHas("Upgrade", "websocket"),
               "a head read differently from its own bytes");
    for (const char *name : {"Host", "Origin", "Upgrade", "Sec-WebSocket-Key"}) {
        const QByteArray value = request.header(name);
        FUZZ_CHECK(std::none_of(value.cbegin(), value.cend(), [](char c) { return c >= 0 && c < 0x20 && c != '\t'; }),
                   "a control character in a value");
    }
    route(request);
}

void route(const HttpRequest &request)
{
    Router router;
    const Router::Handler none = [](const Router::Exchange &) {};
    for (const char *pattern : {"/", "/ws", "/room.png", "/metrics", "/r/{room}/ws"})
        router.add({"GET", pattern, Router::Access::Participant, none});
    router.add({"PUT", "/r/{room}/key", Router::Access::Operator, none});
    const Router::Match match = router.match(request.method(), request.path());
    FUZZ_CHECK((match.route != nullptr) == (match.status == 0), "a route and a refusal at once");
    FUZZ_CHECK(match.route || match.status == 404 || (match.status == 405 && !match.allow.isEmpty()),
               "a refusal other than 404, or 405 with what is allowed");
    FUZZ_CHECK(match.room.isEmpty() || roomname::isValid(match.room), "a room's name outside its alphabet");

    // The query's key: a role only for the exact key of a role, else a refusal that says why.
    const AccessKeys keys(QByteArray(AccessKeys::kSecretSize, 's'), AccessKeys::Role::View);
    const AccessKeys::Verdict verdict = keys.roleFor(match.room, request.query());
    FUZZ_CHECK(verdict.role.has_value() == verdict.reason.isEmpty(), "a role and a refusal at once");
    if (verdict.role && !request.query().isEmpty())
        FUZZ_CHECK(request.query() == "key=" + keys.key(match.room, *verdict.role), "a role for another key");

    const HostPolicy hosts([] { return QStringLiteral("sketchbox"); }, [] {
        return QList<QHostAddress>{QHostAddress(QStringLiteral("192.168.1.20")), QHostAddress(QStringLiteral("fe80::1"))};
    });
    const HostPolicy::Reached reached{QHostAddress(QHostAddress::LocalHost), 8080, QHostAddress(QHostAddress::AnyIPv4)};
    const QByteArray host = request.header("Host");
    if (hosts.hostAllowed(host, reached)) {
        FUZZ_CHECK(std::all_of(host.cbegin(), host.cend(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || QByteArrayView(".-_:[]").contains(c);
                   }),
                   "a Host allowed that is no host");
    }
    (void)hosts.originAllowed(request.header("Origin"), reached);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3 || size > kMaxStream)
        return 0;
    const char *bytes = reinterpret_cast<const char *>(data);
    if ((data[0] & 1) == 0) {
        readHead(bytes + 1, size - 1);
        return 0;
    }
    const std::size_t piece = std::size_t(data[1]) + 1;
    const qsizetype maxData = qsizetype(data[2]) + 1;
    const Transcript whole = read(bytes + 3, size - 3, size, WebSocketReader::kUnbounded);
    const Transcript pieces = read(bytes + 3, size - 3, piece, maxData);
    FUZZ_CHECK(whole == pieces, "the stream read differently in pieces");
    return 0;
}
