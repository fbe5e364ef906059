// Fuzz target: the benchmark driver's WebSocket client, which reads whatever a relay
// under test sends: the answer to the upgrade, then frames. The same bytes read whole,
// byte by byte and in the pieces that the input's first byte says must hand on the
// same payload and the same pings, and end open or failed alike; a ping's payload is
// never longer than a control frame's, and the payload never longer than the input.
//
// Input: one byte (piece size - 1, modulo 64), then the relay's bytes.

#include "bench/websocketclient.h"
#include "fuzz/check.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

struct Seen
{
    std::string payload;
    std::string pings;
    bool open = false;
    std::string failure;
};

Seen readInPieces(const char *data, std::size_t size, std::size_t piece)
{
    bench::WebSocketClient client;
    Seen seen;
    bool going = true;
    for (std::size_t at = 0; at < size && going; at += piece) {
        going = client.take(
            data + at, std::min(piece, size - at),
            [&](const char *bytes, std::size_t length) {
                FUZZ_CHECK(length > 0, "handed on an empty run of payload");
                seen.payload.append(bytes, length);
            },
            [&](const char *bytes, std::size_t length) {
                FUZZ_CHECK(length <= bench::WebSocketClient::kMaxControl, "a ping longer than a control frame");
                seen.pings.append(bytes, length);
                seen.pings += '|';
            });
        FUZZ_CHECK(going == client.failure().empty(), "take() and failure() disagree");
    }
    seen.open = client.open();
    seen.failure = client.failure();
    return seen;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = data[0] % 64 + 1;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    --size;
    const Seen whole = readInPieces(bytes, size, std::max<std::size_t>(size, 1));
    const Seen single = readInPieces(bytes, size, 1);
    const Seen cut = readInPieces(bytes, size, piece);
    for (const Seen *other : {&single, &cut}) {
        FUZZ_CHECK(other->payload == whole.payload, "the payload depends on how the bytes were cut");
        FUZZ_CHECK(other->pings == whole.pings, "the pings depend on how the bytes were cut");
        FUZZ_CHECK(other->open == whole.open && other->failure == whole.failure,
                   "the outcome depends on how the bytes were cut");
    }
    FUZZ_CHECK(whole.payload.size() <= size, "more payload than bytes read");
    return 0;
}
